#pragma once
// Console output of Google Benchmark followed by one "ratio" line per pair of benchmarks: our
// code's speed as a multiple of its baseline measured in the same run (above 1: ours is faster).
// Times are the best per-iteration real time across repetitions.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace vozarerid::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // `aim`: the smallest ratio we accept, shown beside the measured one.
  void compare(std::string label, std::string ours, std::string baseline, double aim) {
    pairs_.push_back({std::move(label), std::move(ours), std::move(baseline), aim});
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      const double per_iteration = run.real_accumulated_time / static_cast<double>(run.iterations);
      auto [it, fresh] = seconds_.emplace(run.run_name.function_name, per_iteration);
      if (!fresh) it->second = std::min(it->second, per_iteration);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const Pair& p : pairs_) {
      const auto ours = seconds_.find(p.ours);
      const auto base = seconds_.find(p.baseline);
      if (ours == seconds_.end() || base == seconds_.end()) continue;  // filtered out
      const double ratio = base->second / ours->second;
      std::printf("ratio %-22s %6.2f  (aim >= %.2f%s)  ours %.3f ms, baseline %.3f ms\n", p.label.c_str(), ratio,
                  p.aim, ratio >= p.aim ? "" : ", MISSED", ours->second * 1e3, base->second * 1e3);
    }
    std::fflush(stdout);
  }

 private:
  struct Pair {
    std::string label;
    std::string ours;
    std::string baseline;
    double aim;
  };
  std::vector<Pair> pairs_;
  std::map<std::string, double> seconds_;
};

// Keeps every allocation on glibc's heap and the heap's pages with the process. By default glibc
// serves large blocks with fresh mappings and hands free heap top back to the kernel, both
// depending on allocation sizes and order; two codecs that each build and free a large document
// would then differ by page faults (expensive on virtual machines) rather than by their own work.
// A long-running daemon's heap is warm; so is the benchmarks'.
inline void keep_heap_warm() {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

// The median of measurements of several rounds (0 for none).
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The one word a comparison ends with.
inline const char* verdict(bool met) { return met ? "MET" : "MISSED"; }

// The body of a benchmark program's main().
inline int run_benchmarks(int argc, char** argv, RatioReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace vozarerid::bench
