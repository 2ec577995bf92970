// getClients() of 10 000 clients, each assigned to one of ten depots and holding three product
// states, through the method registry of an unprotected backend (the depot assignment and the
// client hosts read once each, the flat maps built, the JSON text of the result) beside the bare
// prepared SELECTs of the same rows through Connector/C on one connection opened beforehand: the
// client hosts and the depot config states (what the list shows), and, as the longer baseline,
// those and the product-on-client rows as well. Same server, same run; both work in a database of
// their own, dropped at the end.
//
//   VOZARERID_MYSQL_INTERNAL_URL=mysql://user:password@127.0.0.1:13306/db bench_client_list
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
constexpr int kDepots = 10;
constexpr int kProducts = 3;

constexpr const char* kHostRows = "SELECT * FROM `HOST` WHERE `type` = 'KelmClient'";
constexpr const char* kDepotRows = "SELECT * FROM `CONFIG_STATE` WHERE `configId` = 'clientconfig.depot.id'";
constexpr const char* kProductRows = "SELECT * FROM `PRODUCT_ON_CLIENT`";

std::string client_id(int i) {
  return i == 0 ? std::string(vozarerid::bench::kBenchHostId) : fmt::format("client-{:05}.bench.example.org", i);
}

// The bench database with the configuration server, the depots, kClients clients (the bench row
// among them), their depot assignment and their product states.
std::unique_ptr<mysql::MySQLSettings> make_client_list_database() {
  auto settings = vozarerid::bench::make_bench_database("vozarerid_bench_client_list");
  if (!settings) return settings;
  mysql::MySQLConnection connection(*settings);
  connection.connect(false);
  auto scope = connection.session();
  scope->execute("REPLACE INTO `HOST` (`hostId`, `type`) VALUES ('config.example.org', 'KelmConfigserver')");
  for (int depot = 0; depot < kDepots; ++depot) {
    scope->execute(fmt::format("REPLACE INTO `HOST` (`hostId`, `type`) VALUES ('depot-{}.bench.example.org', "
                               "'KelmDepotserver')",
                               depot));
  }
  scope->execute("REPLACE INTO `CONFIG` (`configId`, `type`) VALUES ('clientconfig.depot.id', 'UnicodeConfig')");
  constexpr int kBatch = 500;
  for (int first = 0; first < kClients; first += kBatch) {
    std::string hosts =
        "REPLACE INTO `HOST` (`hostId`, `type`, `description`, `notes`, `hardwareAddress`, `ipAddress`, "
        "`inventoryNumber`, `created`, `lastSeen`, `kelmHostKey`) VALUES ";
    std::string states = "REPLACE INTO `CONFIG_STATE` (`configId`, `objectId`, `values`) VALUES ";
    std::string products =
        "REPLACE INTO `PRODUCT_ON_CLIENT` (`productId`, `productType`, `clientId`, `installationStatus`, "
        "`actionRequest`, `productVersion`, `packageVersion`) VALUES ";
    for (int i = first; i < first + kBatch && i < kClients; ++i) {
      const std::string sep = i > first ? ", " : "";
      hosts += sep + fmt::format(
                         "('{0}', 'KelmClient', 'bench client {1}', '', '00:11:22:{2:02x}:{3:02x}:{4:02x}', "
                         "'10.{2}.{3}.{4}', '', NOW(), NOW(), '{1:032x}')",
                         client_id(i), i, (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
      states += sep + fmt::format("('clientconfig.depot.id', '{}', '[\"depot-{}.bench.example.org\"]')", client_id(i),
                                  i % kDepots);
      for (int product = 0; product < kProducts; ++product) {
        products += (i > first || product > 0 ? ", " : "") +
                    fmt::format("('product-{}', 'LocalbootProduct', '{}', 'installed', 'none', '1.0', '1')", product,
                                client_id(i));
      }
    }
    scope->execute(hosts);
    scope->execute(states);
    scope->execute(products);
  }
  scope.close();
  return settings;
}

const mysql::MySQLSettings* bench_settings() {
  static const auto settings = make_client_list_database();
  return settings.get();
}

void BM_RegistryClientList(benchmark::State& state) {
  if (bench_settings() == nullptr) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL is not set");
    return;
  }
  const auto backend = vozarerid::bench::make_bench_backend(*bench_settings());
  for (auto _ : state) {
    std::string json = kelm::objects::to_json(
        backend->registry().call(vozarerid::backend::acl::CallContext::internal(), "getClients"));
    if (json.size() < kClients * 100 || json.find("depot-9.bench.example.org") == std::string::npos) {
      throw std::runtime_error("rows missing");
    }
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations() * kClients);
}

// The rows of the queries, each written as JSON by hand.
void bare_rows(benchmark::State& state, std::initializer_list<const char*> queries, int expected_rows) {
  if (bench_settings() == nullptr) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL is not set");
    return;
  }
  std::vector<std::unique_ptr<vozarerid::bench::BareSelect>> selects;
  for (const char* sql : queries) selects.push_back(std::make_unique<vozarerid::bench::BareSelect>(*bench_settings(), sql));
  for (auto _ : state) {
    std::string json = "[";
    int rows = 0;
    for (auto& select : selects) {
      rows += select->run([&] {
        if (json.size() > 1) json += ',';
        select->append_row_json(json);
      });
    }
    json += ']';
    if (rows != expected_rows) throw std::runtime_error("rows missing");
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations() * kClients);
}

void BM_BareClientAndDepotRows(benchmark::State& state) { bare_rows(state, {kHostRows, kDepotRows}, 2 * kClients); }

void BM_BareClientDepotAndProductRows(benchmark::State& state) {
  bare_rows(state, {kHostRows, kDepotRows, kProductRows}, (2 + kProducts) * kClients);
}

BENCHMARK(BM_RegistryClientList)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BareClientAndDepotRows)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BareClientDepotAndProductRows)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  vozarerid::bench::keep_heap_warm();
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("getClients, hosts+depots", "BM_RegistryClientList", "BM_BareClientAndDepotRows", 0.3);
  reporter.compare("getClients, +product rows", "BM_RegistryClientList", "BM_BareClientDepotAndProductRows", 0.3);
  const int rc = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  vozarerid::bench::drop_bench_database(bench_settings());
  return rc;
}
