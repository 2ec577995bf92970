// Verifying a gzip-compressed backup archive of the older library (every stored file read and its
// SHA-1 digest compared) beside `tar -xzOf <archive> | sha1sum`, which decompresses and digests the
// same bytes in three processes. The archive's content size in megabytes comes from
// VOZARERID_BENCH_BACKUP_MB (default 256).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/file_content.hpp"
#include "bench/ratio_reporter.hpp"
#include "common/system/process.hpp"
#include "legacy/system/posix/posix.hpp"
#include "legacy/tools/backup_archive.hpp"

namespace {

namespace fs = std::filesystem;
namespace tools = kelm::legacy::tools;

const kelm::legacy::system::System& layer() {
  static const kelm::legacy::system::System posix("posix", kelm::legacy::system::posix_operations(),
                                                  kelm::legacy::system::posix_hooks());
  return posix;
}

// Mixed contents, as configuration files beside database dumps.
std::string file_content(std::mt19937_64& random, std::size_t size) {
  return vozarerid::bench::mixed_file_content(random, size, "[depot] client product version setup property host key = value ");
}

struct BenchArchive {
  fs::path root;
  fs::path archive;
  tools::BackupLocations where;
  std::int64_t bytes = 0;
};

// Where the archive was made, once it is; removed at the end.
fs::path made_root;

const BenchArchive& bench_archive() {
  static const BenchArchive made = [] {
    const char* megabytes_text = std::getenv("VOZARERID_BENCH_BACKUP_MB");
    const std::int64_t target = (megabytes_text != nullptr ? std::atoll(megabytes_text) : 256) << 20;
    BenchArchive bench;
    std::string pattern = (fs::temp_directory_path() / "bench-backup-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    bench.root = pattern;
    made_root = bench.root;
    bench.where = {bench.root / "etc", bench.root / "etc/backends", bench.root / "etc/dispatch.conf"};
    fs::create_directories(bench.where.backend_config_dir);
    std::ofstream(bench.where.dispatch_file).flush();
    std::mt19937_64 random(7);
    // Many small files, some large ones (a database dump's size).
    const std::size_t sizes[] = {2 << 10, 64 << 10, 4 << 20, 32 << 20};
    const int weights[] = {200, 20, 4, 1};
    for (int n = 0; bench.bytes < target;) {
      for (std::size_t k = 0; k < 4 && bench.bytes < target; ++k) {
        for (int w = 0; w < weights[k] && bench.bytes < target; ++w, ++n) {
          const fs::path file = bench.where.configuration_dir / ("dir" + std::to_string(n % 23)) / ("f" + std::to_string(n));
          fs::create_directories(file.parent_path());
          std::ofstream(file, std::ios::binary) << file_content(random, sizes[k]);
          bench.bytes += static_cast<std::int64_t>(sizes[k]);
        }
      }
    }
    bench.archive = bench.root / "backup.tar.gz";
    tools::BackupArchiveOptions options;
    options.name = bench.archive.string();
    options.mode = "w:gz";
    options.tempdir = bench.root;
    options.locations = bench.where;
    tools::KelmBackupArchive archive(layer(), options);
    archive.backupConfiguration();
    archive.close();
    return bench;
  }();
  return made;
}

tools::BackupArchiveOptions reading_options() {
  tools::BackupArchiveOptions options;
  options.name = bench_archive().archive.string();
  options.mode = "r";
  options.tempdir = bench_archive().root;
  options.locations = bench_archive().where;
  return options;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bench_archive().bytes);
}

void verify_ours(benchmark::State& state) {
  tools::KelmBackupArchive archive(layer(), reading_options());
  for (auto _ : state) {
    if (!archive.verify()) state.SkipWithError("not verified");
  }
  set_bytes(state);
}

// Opening reads the archive once for its control members, then `verify` reads it again.
void open_and_verify_ours(benchmark::State& state) {
  for (auto _ : state) {
    tools::KelmBackupArchive archive(layer(), reading_options());
    if (!archive.verify()) state.SkipWithError("not verified");
  }
  set_bytes(state);
}

void verify_baseline(benchmark::State& state) {
  const std::string line = "tar -xzOf '" + bench_archive().archive.string() + "' | sha1sum";
  for (auto _ : state) {
    kelm::system::ProcessOptions options;
    options.args = {"sh", "-c", line};
    options.stdout_mode = kelm::system::Stdio::null;
    kelm::system::Popen child(std::move(options));
    if (child.wait() != 0) state.SkipWithError("tar or sha1sum failed");
  }
  set_bytes(state);
}

}  // namespace

int main(int argc, char** argv) {
  vozarerid::bench::keep_heap_warm();
  // The system facts of a new archive need a fully qualified host name.
  ::setenv("KELM_HOST_ID", "bench.example.org", 0);
  const auto reg = [](const char* name, auto fn) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->Iterations(1);
  };
  reg("backup_verify/ours", verify_ours);
  reg("backup_verify/open_and_verify", open_and_verify_ours);
  reg("backup_verify/tar_sha1sum", verify_baseline);
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("backup_verify", "backup_verify/ours", "backup_verify/tar_sha1sum", 0.8);
  reporter.compare("backup_open_and_verify", "backup_verify/open_and_verify", "backup_verify/tar_sha1sum", 0.8);
  const int status = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  std::error_code ignored;
  if (!made_root.empty()) fs::remove_all(made_root, ignored);
  return status;
}
