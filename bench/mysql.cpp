// Prepared point SELECTs of one HOST row by its id through our Session (pool checkout, parameter
// binding, the connection's cached statement, rows converted to Value maps, end of the session)
// beside the same SELECTs through bare Connector/C on one connection opened beforehand, with the
// statement prepared once and the columns fetched as text. Same server, same run; both work in a
// database of their own, dropped at the end.
//
//   VOZARERID_MYSQL_INTERNAL_URL=mysql://user:password@127.0.0.1:13306/db bench_mysql
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_mysql.hpp"
#include "bench/ratio_reporter.hpp"
#include "server/backend/mysql/connection.hpp"

namespace {

using namespace vozarerid::backend::mysql;
using vozarerid::bench::kBenchHostId;

constexpr int kSelects = 5000;

const MySQLSettings* bench_settings() {
  static const auto settings = vozarerid::bench::make_bench_database("vozarerid_bench_mysql");
  return settings.get();
}

void BM_SessionSelect(benchmark::State& state) {
  if (bench_settings() == nullptr) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL is not set");
    return;
  }
  MySQLConnection mysql(*bench_settings());
  mysql.connect(false);
  const kelm::types::Map params{{"id", kBenchHostId}};
  for (auto _ : state) {
    for (int i = 0; i < kSelects; ++i) {
      auto scope = mysql.session();
      auto row = scope->query_one("SELECT * FROM `HOST` WHERE `hostId` = :id", params);
      if (!row) throw std::runtime_error("row missing");
      benchmark::DoNotOptimize(row);
    }
  }
  state.SetItemsProcessed(state.iterations() * kSelects);
}

void BM_BareSelect(benchmark::State& state) {
  if (bench_settings() == nullptr) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL is not set");
    return;
  }
  vozarerid::bench::BareHostSelect select(*bench_settings());
  for (auto _ : state) {
    for (int i = 0; i < kSelects; ++i) {
      if (select.run([] {}) != 1) throw std::runtime_error("row missing");
    }
  }
  state.SetItemsProcessed(state.iterations() * kSelects);
}

BENCHMARK(BM_SessionSelect)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BareSelect)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("point SELECT", "BM_SessionSelect", "BM_BareSelect", 0.8);
  // The repetitions of both sides take turns, so that a change in the machine's load meets both
  // alike; flags given on the command line still come last and win.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  const int rc = vozarerid::bench::run_benchmarks(count, args.data(), reporter);
  vozarerid::bench::drop_bench_database(bench_settings());
  return rc;
}
