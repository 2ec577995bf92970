// Packing a tree into "tar.zstd" with the internal archive engine beside `tar -cf - . | zstd -3`,
// and extracting it beside `zstd -dc | tar -xf -`, on the same tree of mixed file sizes.
// The tree's size in megabytes comes from VOZARERID_BENCH_ARCHIVE_MB (default 300).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/file_content.hpp"
#include "bench/ratio_reporter.hpp"
#include "common/package/archive.hpp"
#include "common/package/archive_internal.hpp"
#include "common/system/process.hpp"

namespace {

namespace fs = std::filesystem;
using kelm::package::ArchiveFile;

// `root` holds the tree and, beside it, the archives and the extracted copy, so no output lands in
// the tree being packed. `bytes` adds up file contents only, without tar headers.
struct BenchTree {
  fs::path root;
  fs::path tree;
  std::vector<ArchiveFile> files;
  std::int64_t bytes = 0;
};

// Mixed contents, so that zstd has both kinds of work.
std::string file_content(std::mt19937_64& random, std::size_t size) {
  return vozarerid::bench::mixed_file_content(random, size, "package archive client data depot product version setup ");
}

// Made once on first use and shared by all four benchmarks. The fixed seed 42 gives the generator
// the same sequence in each run.
const BenchTree& bench_tree() {
  static const BenchTree tree = [] {
    const char* megabytes_text = std::getenv("VOZARERID_BENCH_ARCHIVE_MB");
    // Megabytes are decimal here: 300 means 300,000,000 bytes.
    const std::int64_t target = (megabytes_text != nullptr ? std::atoll(megabytes_text) : 300) * 1000 * 1000;
    BenchTree made;
    // mkdtemp writes the final name over the X characters, so it needs this changeable string.
    std::string pattern = (fs::temp_directory_path() / "bench-archive-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    made.root = pattern;
    made.tree = made.root / "tree";
    std::mt19937_64 random(42);
    // Mixed sizes: many small files, some medium ones, a few large ones (by bytes about a third each).
    const std::size_t sizes[] = {4 << 10, 16 << 10, 256 << 10, 1 << 20, 16 << 20};
    // Files per pass for the size at the same index. A full pass makes 70 files with 21,987,328
    // bytes, so the default target ends after 14 passes with 980 files and 307,822,592 bytes.
    const int weights[] = {40, 20, 6, 3, 1};
    int n = 0;
    while (made.bytes < target) {
      // The target is tested before each file, so the total exceeds it by less than one file.
      for (std::size_t k = 0; k < 5 && made.bytes < target; ++k) {
        for (int w = 0; w < weights[k] && made.bytes < target; ++w, ++n) {
          // `n` runs on across passes, so names never repeat: file 40 goes to dir3/file40, since
          // 40 % 37 is 3.
          const fs::path file = made.tree / ("dir" + std::to_string(n % 37)) / ("file" + std::to_string(n));
          fs::create_directories(file.parent_path());
          std::ofstream(file, std::ios::binary) << file_content(random, sizes[k]);
          made.bytes += static_cast<std::int64_t>(sizes[k]);
        }
      }
    }
    // The list is gathered here, once, so pack_ours doesn't time the walk through the tree.
    made.files = kelm::package::get_archive_files(made.tree);
    return made;
  }();
  return tree;
}

// Runs the line in `cwd`; a nonzero exit status of the shell aborts the whole program.
void run_shell(const std::string& line, const fs::path& cwd) {
  kelm::system::ProcessOptions options;
  options.args = {"sh", "-c", line};
  options.cwd = cwd.string();
  kelm::system::Popen child(std::move(options));
  if (child.wait() != 0) std::abort();
}

// Throughput counts the unpacked size for packing and extracting alike, so the compression ratio
// doesn't affect it.
void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bench_tree().bytes);
}

void pack_ours(benchmark::State& state) {
  const auto& tree = bench_tree();
  for (auto _ : state) {
    kelm::package::create_archive_internal(tree.root / "ours.tar.zstd", tree.files, {.compression = "zstd"});
  }
  set_bytes(state);
}

void pack_baseline(benchmark::State& state) {
  const auto& tree = bench_tree();
  for (auto _ : state) {
    // Runs inside the tree, which makes the member names relative, and writes to the folder above
    // so that tar doesn't meet its own output.
    run_shell("tar -cf - . | zstd -3 -q -f -o ../baseline.tar.zstd", tree.tree);
  }
  set_bytes(state);
}

// The archive both extractions read, made by ours.
const fs::path& packed_tree() {
  static const fs::path archive = [] {
    const auto& tree = bench_tree();
    kelm::package::create_archive_internal(tree.root / "packed.tar.zstd", tree.files, {.compression = "zstd"});
    return tree.root / "packed.tar.zstd";
  }();
  return archive;
}

void extract_ours(benchmark::State& state) {
  const auto& tree = bench_tree();
  // Fetched before the loop, because the first call packs the tree and that must not count as
  // extraction.
  const fs::path& archive = packed_tree();
  for (auto _ : state) {
    // Removing the previous output is kept out of the measured time.
    state.PauseTiming();
    fs::remove_all(tree.root / "out");
    state.ResumeTiming();
    kelm::package::extract_archive_internal(archive, tree.root / "out");
  }
  set_bytes(state);
}

void extract_baseline(benchmark::State& state) {
  const auto& tree = bench_tree();
  const fs::path& archive = packed_tree();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(tree.root / "out");
    // The folder has to exist before the shell starts, as it is the shell's working directory.
    fs::create_directories(tree.root / "out");
    state.ResumeTiming();
    run_shell("zstd -dc " + archive.string() + " | tar -xf -", tree.root / "out");
  }
  set_bytes(state);
}

}  // namespace

int main(int argc, char** argv) {
  vozarerid::bench::keep_heap_warm();
  const auto reg = [](const char* name, auto fn) {
    // A single iteration per run, as each one handles the whole tree.
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->Iterations(1);
  };
  reg("archive_pack/ours", pack_ours);
  reg("archive_pack/tar_zstd", pack_baseline);
  reg("archive_extract/ours", extract_ours);
  reg("archive_extract/zstd_tar", extract_baseline);

  vozarerid::bench::RatioReporter reporter;
  // The arguments are our benchmark, the peer and the aim; the names must match the registered
  // ones.
  reporter.compare("pack tar.zstd", "archive_pack/ours", "archive_pack/tar_zstd", 1.0);
  reporter.compare("extract tar.zstd", "archive_extract/ours", "archive_extract/zstd_tar", 0.8);
  const int rc = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  std::error_code ignored;
  // Runs after the last benchmark, since all of them read or write below this folder. Errors are
  // ignored and the benchmarks' result is returned.
  if (!bench_tree().root.empty()) fs::remove_all(bench_tree().root, ignored);
  return rc;
}
