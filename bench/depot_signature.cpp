// The librsync signature of a large file as a depot answers it: depot_librsyncSignature through
// the method registry beside `rdiff -H md4 -R rollsum -b 2048 -S 8 signature` on the same file,
// in the same run. The file size in MB comes from VOZARERID_BENCH_SIGNATURE_MB (default 1024); it
// is made once below a scratch fixed-path root and read from the page cache by both.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "common/system/execute.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/depot/depot_group.hpp"

namespace {

namespace fs = std::filesystem;

struct BenchFile {
  fs::path root;
  fs::path data;
};

BenchFile& bench_file() {
  static BenchFile file = [] {
    const char* megabytes_text = std::getenv("VOZARERID_BENCH_SIGNATURE_MB");
    const std::uint64_t megabytes = megabytes_text != nullptr ? std::strtoull(megabytes_text, nullptr, 10) : 1024;
    BenchFile made;
    made.root = fs::temp_directory_path() / fmt::format("bench-signature-{}", ::getpid());
    fs::create_directories(made.root / "var/lib/kelm/depot");
    made.data = made.root / "var/lib/kelm/depot/package.kelm";
    std::ofstream out(made.data, std::ios::binary);
    std::mt19937_64 engine(42);
    std::vector<std::uint64_t> chunk(1 << 17);  // 1 MiB
    for (std::uint64_t i = 0; i < megabytes; ++i) {
      for (auto& word : chunk) word = engine();
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
    }
    return made;
  }();
  return file;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fs::file_size(bench_file().data)));
}

void signature_method(benchmark::State& state) {
  vozarerid::backend::mysql::MySQLConnection mysql{vozarerid::backend::mysql::MySQLSettings{}};
  vozarerid::backend::rpc::testing::TestBackend backend{mysql};
  vozarerid::backend::depot::kDepotserverGroup.register_methods(backend, backend.registry());
  const std::string path = bench_file().data.string();
  for (auto _ : state) {
    benchmark::DoNotOptimize(backend.call("depot_librsyncSignature", {path}));
  }
  set_bytes(state);
}

void rdiff(benchmark::State& state) {
  const char* path = std::getenv("PATH");
  if (!kelm::system::find_program("rdiff", path != nullptr ? path : "")) {
    state.SkipWithError("rdiff is not installed");
    return;
  }
  const std::string data = bench_file().data.string();
  const std::string signature = (bench_file().root / "rdiff.sig").string();
  for (auto _ : state) {
    kelm::system::execute({"rdiff", "-H", "md4", "-R", "rollsum", "-b", "2048", "-S", "8", "-f", "signature", data,
                           signature});
  }
  set_bytes(state);
}

}  // namespace

int main(int argc, char** argv) {
  kelm::utils::set_fixed_path_root(bench_file().root.string());
  // Read once so that both find the file cached.
  {
    std::ifstream in(bench_file().data, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
    }
  }
  benchmark::RegisterBenchmark("depot_librsyncSignature/registry", signature_method)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
  benchmark::RegisterBenchmark("depot_librsyncSignature/rdiff", rdiff)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("depot_librsyncSignature", "depot_librsyncSignature/registry", "depot_librsyncSignature/rdiff", 0.9);
  const int result = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  std::error_code ignored;
  fs::remove_all(bench_file().root, ignored);
  return result;
}
