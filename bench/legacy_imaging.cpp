// Saving a partition image through the older library's `Harddisk.saveImage`: a 256 MiB ext4
// partition image holding 128 MiB of files, cloned by `partclone.ext4` with its progress parsed,
// beside the same `partclone.ext4` command run directly and read to its end, in the same run.
// Both are timed up to the tool's success line; the fixed 3 s pause that saveImage keeps after
// that line is taken off its time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "legacy/system/posix/harddisk.hpp"
#include "legacy/system/posix/posix.hpp"
#include "legacy/util/subjects.hpp"

namespace {

namespace fs = std::filesystem;
using kelm::legacy::system::Harddisk;
using kelm::legacy::system::System;
using Clock = std::chrono::steady_clock;

// The pause saveImage keeps after the success line before it closes the tool's output.
constexpr double kClosingPause = 3.0;

// A disk image with one partition whose node is a 256 MiB ext4 image; `modprobe` and
// `partprobe` are no-op programs first on PATH, so the host's kernel is never touched.
struct Fixture {
  Fixture() {
    char pattern[] = "/tmp/bench-imaging-XXXXXX";
    dir = ::mkdtemp(pattern);
    fs::create_directories(dir + "/bin");
    for (const char* program : {"modprobe", "partprobe"}) {
      std::ofstream(dir + "/bin/" + program) << "#!/bin/sh\nexit 0\n";
      fs::permissions(dir + "/bin/" + program, fs::perms::owner_all);
    }
    ::setenv("PATH", (dir + "/bin:" + std::getenv("PATH")).c_str(), 1);
    disk = dir + "/disk.img";
    node = disk + "1";
    fs::create_directories(dir + "/content");
    for (int i = 0; i < 4; ++i) {
      kelm::system::execute({"sh", "-c", "head -c 33554432 /dev/urandom > " + dir + "/content/f" + std::to_string(i)});
    }
    kelm::system::execute({"truncate", "-s", "300M", disk});
    kelm::system::execute({"sh", "-c", "printf '2048,524288,83\\n' | sfdisk -q --no-reread " + disk});
    kelm::system::execute({"truncate", "-s", "256M", node});
    kelm::system::execute({"mkfs.ext4", "-q", "-F", "-d", dir + "/content", node});
  }
  ~Fixture() { fs::remove_all(dir); }
  std::string dir;
  std::string disk;
  std::string node;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void save_image_ours(benchmark::State& state) {
  Fixture& f = fixture();
  const System layer("linux", kelm::legacy::system::posix_operations(), kelm::legacy::system::posix_hooks());
  Harddisk disk(layer, f.disk);
  kelm::legacy::util::ProgressSubject subject("imaging");
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(disk.saveImage(1, f.dir + "/ours.pc", &subject));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count() - kClosingPause;
    state.SetIterationTime(seconds);
    if (subject.getState() != 100) state.SkipWithError("progress did not reach 100");
  }
}

void save_image_direct(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string partclone = *kelm::system::find_program("partclone.ext4", std::getenv("PATH"));
  for (auto _ : state) {
    const auto start = Clock::now();
    kelm::system::ProcessOptions options;
    options.args = {partclone, "--rescue", "--clone", "--force", "--source", f.node, "--overwrite", f.dir + "/direct.pc"};
    options.stdout_mode = kelm::system::Stdio::pipe;
    options.stderr_mode = kelm::system::Stdio::to_stdout;
    kelm::system::Popen tool(std::move(options));
    std::string output;
    char buffer[4096];
    bool done = false;
    while (!done) {
      const ssize_t n = ::read(tool.stdout_fd(), buffer, sizeof buffer);
      if (n <= 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
      done = output.find("Partclone successfully") != std::string::npos;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    tool.wait();
    if (!done) state.SkipWithError("no success line");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("legacy_imaging/saveImage", save_image_ours)
      ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
  benchmark::RegisterBenchmark("legacy_imaging/partclone", save_image_direct)
      ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("legacy_imaging", "legacy_imaging/saveImage", "legacy_imaging/partclone", 0.9);
  return vozarerid::bench::run_benchmarks(argc, argv, reporter);
}
