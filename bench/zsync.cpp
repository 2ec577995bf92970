// Writing the zsync control file of a large file: create_zsync_file beside Debian's zsyncmake on
// the same file, in the same run. The file size in MB comes from VOZARERID_BENCH_ZSYNC_MB
// (default 256); the file is made once in TMPDIR and read from the page cache by both.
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
#include "rangepatch/zsync.hpp"

namespace {

namespace fs = std::filesystem;

struct BenchFile {
  fs::path dir;
  fs::path data;
};

BenchFile& bench_file() {
  static BenchFile file = [] {
    const char* megabytes_text = std::getenv("VOZARERID_BENCH_ZSYNC_MB");
    const std::uint64_t megabytes = megabytes_text != nullptr ? std::strtoull(megabytes_text, nullptr, 10) : 256;
    BenchFile made;
    made.dir = fs::temp_directory_path() / fmt::format("bench-zsync-{}", ::getpid());
    fs::create_directories(made.dir);
    made.data = made.dir / "package.kelm";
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

void create_zsync_file_ours(benchmark::State& state) {
  const BenchFile& file = bench_file();
  for (auto _ : state) kelm::rangepatch::create_zsync_file(file.data, file.dir / "ours.zsync");
  set_bytes(state);
}

void zsyncmake(benchmark::State& state) {
  const BenchFile& file = bench_file();
  const char* path = std::getenv("PATH");
  if (!kelm::system::find_program("zsyncmake", path != nullptr ? path : "")) {
    state.SkipWithError("zsyncmake is not installed");
    return;
  }
  for (auto _ : state) {
    kelm::system::execute({"zsyncmake", "-o", (file.dir / "zsyncmake.zsync").string(), file.data.string()});
  }
  set_bytes(state);
}

}  // namespace

int main(int argc, char** argv) {
  bench_file();  // made before any timing, and read once so that both find it cached
  kelm::rangepatch::create_zsync_file(bench_file().data, bench_file().dir / "ours.zsync");
  benchmark::RegisterBenchmark("create_zsync_file/ours", create_zsync_file_ours)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(2);
  benchmark::RegisterBenchmark("create_zsync_file/zsyncmake", zsyncmake)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(2);
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("create_zsync_file", "create_zsync_file/ours", "create_zsync_file/zsyncmake", 1.0);
  const int result = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  std::error_code ignored;
  fs::remove_all(bench_file().dir, ignored);
  return result;
}
