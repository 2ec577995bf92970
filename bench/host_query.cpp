// host_getObjects of one host by its id through the method registry of an unprotected backend
// (wrapper, access entries, query builder, prepared statement, objects, JSON text of the result)
// beside the bare prepared SELECT of that row through Connector/C on one connection opened
// beforehand, the row written as JSON by hand. Same server, same run; both work in a database of
// their own, dropped at the end.
//
//   VOZARERID_MYSQL_INTERNAL_URL=mysql://user:password@127.0.0.1:13306/db bench_host_query
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_mysql.hpp"
#include "bench/ratio_reporter.hpp"
#include "common/types/json.hpp"
#include "server/backend/core/backend.hpp"
#include "server/backend/mysql/connection.hpp"

namespace {

using namespace vozarerid::backend;
using kelm::types::Map;
using kelm::types::Value;

constexpr int kCalls = 5000;

const mysql::MySQLSettings* bench_settings() {
  static const auto settings = vozarerid::bench::make_bench_database("vozarerid_bench_host_query");
  return settings.get();
}

void BM_RegistryHostQuery(benchmark::State& state) {
  if (bench_settings() == nullptr) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL is not set");
    return;
  }
  const auto backend = vozarerid::bench::make_bench_backend(*bench_settings());
  const Map kwargs{{"id", vozarerid::bench::kBenchHostId}};
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      std::string json = kelm::objects::to_json(backend->registry().call(vozarerid::backend::acl::CallContext::internal(), "host_getObjects", {}, kwargs));
      if (json.size() < 10) throw std::runtime_error("row missing");
      benchmark::DoNotOptimize(json);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}

void BM_BareHostQuery(benchmark::State& state) {
  if (bench_settings() == nullptr) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL is not set");
    return;
  }
  vozarerid::bench::BareHostSelect select(*bench_settings());
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      std::string json = "[";
      const int rows = select.run([&] { select.append_row_json(json); });
      json += ']';
      if (rows != 1) throw std::runtime_error("row missing");
      benchmark::DoNotOptimize(json);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}

BENCHMARK(BM_RegistryHostQuery)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BareHostQuery)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("host_getObjects by id", "BM_RegistryHostQuery", "BM_BareHostQuery", 0.4);
  const int rc = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  vozarerid::bench::drop_bench_database(bench_settings());
  return rc;
}
