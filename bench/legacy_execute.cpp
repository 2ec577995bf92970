// Running outside programs through the older library's `execute`: 2 000 runs of /bin/true, each an
// argument vector with its output captured, beside `xargs -n1 /bin/true` starting the same 2 000
// processes in the same run.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "common/system/execute.hpp"
#include "legacy/system/posix/posix.hpp"

namespace {

using kelm::legacy::system::ExecuteOptions;
using kelm::legacy::system::System;

constexpr int kRuns = 2000;

void execute_ours(benchmark::State& state) {
  const System layer("linux", kelm::legacy::system::posix_operations(), kelm::legacy::system::posix_hooks());
  ExecuteOptions options;
  options.shell = false;
  const std::vector<std::string> command = {"/bin/true"};
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) benchmark::DoNotOptimize(layer.execute(command, options));
  }
}

void execute_xargs(benchmark::State& state) {
  std::string arguments;
  for (int i = 0; i < kRuns; ++i) arguments += "x\n";
  for (auto _ : state) kelm::system::execute({"xargs", "-n1", "/bin/true"}, {}, std::nullopt, arguments);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("legacy_execute/ours", execute_ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  benchmark::RegisterBenchmark("legacy_execute/xargs", execute_xargs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("legacy_execute", "legacy_execute/ours", "legacy_execute/xargs", 0.8);
  return vozarerid::bench::run_benchmarks(argc, argv, reporter);
}
