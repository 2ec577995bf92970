// host_getObjects() of a table of 10 000 clients through the method registry of an unprotected
// backend (wrapper, access entries, query builder, prepared statement, objects, JSON text of the
// result) beside the bare prepared SELECT of the same rows through Connector/C on one connection
// opened beforehand, each row written as JSON by hand. Same server, same run; both work in a
// database of their own, dropped at the end.
//
//   VOZARERID_MYSQL_INTERNAL_URL=mysql://user:password@127.0.0.1:13306/db bench_host_list
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "bench/bench_mysql.hpp"
#include "bench/ratio_reporter.hpp"
#include "common/objects/transport.hpp"
#include "common/types/json.hpp"
#include "server/backend/core/backend.hpp"
#include "server/backend/mysql/connection.hpp"

namespace {

using namespace vozarerid::backend;

constexpr int kClients = 10000;

// The bench database with the bench row and kClients - 1 further clients.
std::unique_ptr<mysql::MySQLSettings> make_host_list_database() {
  auto settings = vozarerid::bench::make_bench_database("vozarerid_bench_host_list");
  if (!settings) return settings;
  mysql::MySQLConnection connection(*settings);
  connection.connect(false);
  auto scope = connection.session();
  constexpr int kBatch = 500;
  for (int first = 1; first < kClients; first += kBatch) {
    std::string sql =
        "REPLACE INTO `HOST` (`hostId`, `type`, `description`, `notes`, `hardwareAddress`, `ipAddress`, "
        "`inventoryNumber`, `created`, `lastSeen`, `kelmHostKey`) VALUES ";
    for (int i = first; i < first + kBatch && i < kClients; ++i) {
      if (i > first) sql += ", ";
      sql += fmt::format(
          "('client-{0:05}.bench.example.org', 'KelmClient', 'bench client {0}', '', '00:11:22:{1:02x}:{2:02x}:{3:02x}', "
          "'10.{1}.{2}.{3}', '', NOW(), NOW(), '{4:032x}')",
          i, (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff, i);
    }
    scope->execute(sql);
  }
  scope.close();
  return settings;
}

const mysql::MySQLSettings* bench_settings() {
  static const auto settings = make_host_list_database();
  return settings.get();
}

void BM_RegistryHostList(benchmark::State& state) {
  if (bench_settings() == nullptr) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL is not set");
    return;
  }
  const auto backend = vozarerid::bench::make_bench_backend(*bench_settings());
  for (auto _ : state) {
    std::string json = kelm::objects::to_json(backend->registry().call(vozarerid::backend::acl::CallContext::internal(), "host_getObjects"));
    if (json.size() < kClients * 100) throw std::runtime_error("rows missing");
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations() * kClients);
}

void BM_BareHostList(benchmark::State& state) {
  if (bench_settings() == nullptr) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL is not set");
    return;
  }
  vozarerid::bench::BareSelect select(*bench_settings(), "SELECT * FROM `HOST`");
  for (auto _ : state) {
    std::string json = "[";
    const int rows = select.run([&] {
      if (json.size() > 1) json += ',';
      select.append_row_json(json);
    });
    json += ']';
    if (rows != kClients) throw std::runtime_error("rows missing");
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations() * kClients);
}

BENCHMARK(BM_RegistryHostList)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BareHostList)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  vozarerid::bench::keep_heap_warm();
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("host_getObjects of 10 000 clients", "BM_RegistryHostList", "BM_BareHostList", 0.5);
  const int rc = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  vozarerid::bench::drop_bench_database(bench_settings());
  return rc;
}
