#pragma once
// Console output of Google Benchmark followed by one "ratio" line per pair of benchmarks: our
// code's speed as a multiple of its baseline measured in the same run (above 1: ours is faster).
// The two sides of a pair run in interleaved rounds whose order flips each round (`run_rounds`),
// so a machine that slows down or warms up during the run weighs on both alike; each round gives
// one ratio, and the line shows their median with the lowest and highest round. The aim is judged
// on the median, never on the best round.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vozarerid::bench {

// The median of measurements of several rounds (0 for none).
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The one word a comparison ends with.
inline const char* verdict(bool met) { return met ? "MET" : "MISSED"; }

// Rounds of an interleaved comparison: VOZARERID_BENCH_ROUNDS, at least 5 (fewer medians are noise).
inline int bench_rounds() {
  const char* text = std::getenv("VOZARERID_BENCH_ROUNDS");
  const int asked = text != nullptr ? std::atoi(text) : 0;
  return std::max(asked, 5);
}

// "load average 1.02 0.98 0.71": printed beside medians so a busy machine shows in the figures.
inline std::string load_average_text() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) return "load average unknown";
  char text[64];
  std::snprintf(text, sizeof text, "load average %.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

// Round by round quotients of two sides measured in the same rounds (rates: ours / theirs); a
// round in which either side failed is left out.
inline std::vector<double> round_ratios(const std::vector<double>& ours, const std::vector<double>& theirs) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i) {
    if (ours[i] > 0 && theirs[i] > 0) ratios.push_back(ours[i] / theirs[i]);
  }
  return ratios;
}

// The rates of two loads measured in `bench_rounds()` rounds, `ours` first in even rounds and
// `peer` first in odd ones; the rounds end at the first in which either load failed.
struct InterleavedRates {
  std::vector<double> ours;
  std::vector<double> peer;
};
template <typename Ours, typename Peer>
InterleavedRates interleaved_rates(Ours ours, Peer peer) {
  InterleavedRates rates;
  for (int round = 0; round < bench_rounds(); ++round) {
    std::optional<double> ours_rate;
    std::optional<double> peer_rate;
    if (round % 2 == 0) {
      ours_rate = ours();
      peer_rate = peer();
    } else {
      peer_rate = peer();
      ours_rate = ours();
    }
    if (!ours_rate || !peer_rate) break;
    rates.ours.push_back(*ours_rate);
    rates.peer.push_back(*peer_rate);
  }
  return rates;
}

// "0.81..1.20": the lowest and highest of several rounds.
inline std::string range_text(const std::vector<double>& values) {
  if (values.empty()) return "no rounds";
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.2f..%.2f", *low, *high);
  return text;
}

// One ratio line from the ratios of every round: median, then min..max.
inline void print_ratio(const std::string& label, const std::vector<double>& ratios, double aim,
                        const std::string& detail = "") {
  if (ratios.empty()) return;
  const double mid = median(ratios);
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("ratio %-22s %6.2f  (%.2f..%.2f over %zu rounds; aim >= %.2f, %s)%s%s\n", label.c_str(), mid, *low,
              *high, ratios.size(), aim, verdict(mid >= aim), detail.empty() ? "" : "  ", detail.c_str());
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // `aim`: the smallest ratio we accept, shown beside the measured one.
  void compare(std::string label, std::string ours, std::string baseline, double aim) {
    pairs_.push_back({std::move(label), std::move(ours), std::move(baseline), aim});
  }

  // Runs every benchmark outside the pairs once, then the pairs in `bench_rounds()` rounds with
  // ours first in even rounds and the baseline first in odd ones. A --benchmark_filter narrows
  // both to the benchmarks it matches.
  void run_rounds() {
    const std::string filter = benchmark::GetBenchmarkFilter();
    std::set<std::string> paired;
    for (const Pair& p : pairs_) paired.insert({p.ours, p.baseline});
    if (paired.empty()) {
      benchmark::RunSpecifiedBenchmarks(this, filter);
      return;
    }
    round_ = -1;
    std::string alternatives;
    for (const std::string& name : paired) alternatives += (alternatives.empty() ? "" : "|") + escaped(name);
    const std::string paired_pattern = "^(" + alternatives + ")(/|$)";
    // Benchmarks that belong to no pair: once, as asked.
    if (filter.empty() || filter == "." || filter == "all") {
      benchmark::RunSpecifiedBenchmarks(this, "-" + paired_pattern);
    }
    const int rounds = bench_rounds();
    for (round_ = 0; round_ < rounds; ++round_) {
      std::set<std::string> done;
      for (const Pair& p : pairs_) {
        const bool flip = round_ % 2 == 1;
        for (const std::string* name : {flip ? &p.baseline : &p.ours, flip ? &p.ours : &p.baseline}) {
          if (!done.insert(*name).second || !selected(*name, filter)) continue;
          benchmark::RunSpecifiedBenchmarks(this, "^" + escaped(*name) + "(/|$)");
        }
      }
    }
    print_ratios();
  }

  // One run of the library prints its context once, however many calls the rounds make.
  bool ReportContext(const Context& context) override {
    if (context_printed_) return true;
    context_printed_ = true;
    return ConsoleReporter::ReportContext(context);
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      const double per_iteration = run.real_accumulated_time / static_cast<double>(run.iterations);
      // Several runs within one round (--benchmark_repetitions) count as that round's median.
      rounds_[run.run_name.function_name][round_].push_back(per_iteration);
    }
  }

  // Each call of the library ends with Finalize; the ratios are printed once, after the last round.
  void Finalize() override { std::fflush(stdout); }

 private:
  void print_ratios() {
    std::printf("\nmedians of interleaved rounds, %s\n", load_average_text().c_str());
    for (const Pair& p : pairs_) {
      const auto ours = rounds_.find(p.ours);
      const auto base = rounds_.find(p.baseline);
      if (ours == rounds_.end() || base == rounds_.end()) continue;  // filtered out
      std::vector<double> ratios;
      std::vector<double> ours_seconds;
      std::vector<double> base_seconds;
      for (const auto& [round, ours_runs] : ours->second) {
        const auto other = base->second.find(round);
        if (other == base->second.end()) continue;
        ours_seconds.push_back(median(ours_runs));
        base_seconds.push_back(median(other->second));
        ratios.push_back(base_seconds.back() / ours_seconds.back());
      }
      char detail[96];
      std::snprintf(detail, sizeof detail, "ours %.3f ms, baseline %.3f ms", median(ours_seconds) * 1e3,
                    median(base_seconds) * 1e3);
      print_ratio(p.label, ratios, p.aim, detail);
    }
    std::fflush(stdout);
  }

  struct Pair {
    std::string label;
    std::string ours;
    std::string baseline;
    double aim;
  };

  static std::string escaped(const std::string& name) {
    std::string out;
    for (const char c : name) {
      if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    return out;
  }

  // Whether the user's filter asks for `name` (any filter but the default one is matched as a
  // substring or a plain prefix: pairs are narrowed by label-like names, not by regular expressions).
  static bool selected(const std::string& name, const std::string& filter) {
    if (filter.empty() || filter == "." || filter == "all") return true;
    return name.find(filter) != std::string::npos;
  }

  std::vector<Pair> pairs_;
  bool context_printed_ = false;
  int round_ = 0;
  // Per benchmark, per round: the per-iteration seconds of its runs in that round.
  std::map<std::string, std::map<int, std::vector<double>>> rounds_;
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

// The body of a benchmark program's main().
inline int run_benchmarks(int argc, char** argv, RatioReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  reporter.run_rounds();
  benchmark::Shutdown();
  return 0;
}

}  // namespace vozarerid::bench
