// setupWhereNotInstalled for one product on 5 000 clients through the method registry of an
// unprotected backend, beside what the helper needs done at least: the bare SELECTs of the same
// client, product-on-client and product-on-depot rows and one multi-row INSERT of the requests, run
// by the `mariadb` client from a file. Same server, same run; both start from a client table
// without records of the product, in a database of their own dropped at the end.
//
//   VOZARERID_MYSQL_INTERNAL_URL=mysql://user:password@127.0.0.1:13306/db bench_legacy_bulk
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_mysql.hpp"
#include "bench/ratio_reporter.hpp"
#include "common/system/execute.hpp"
#include "server/backend/core/backend.hpp"
#include "server/backend/mysql/connection.hpp"

namespace {

using namespace vozarerid::backend;
using kelm::types::List;
using kelm::types::Value;

constexpr int kClients = 5000;
constexpr const char* kDepot = "depot.example.org";

std::string bulk_client(int c) { return fmt::format("client-{:05}.example.org", c); }

std::unique_ptr<mysql::MySQLSettings> make_bulk_database() {
  auto settings = vozarerid::bench::make_bench_database("vozarerid_bench_legacy_bulk");
  if (!settings) return settings;
  mysql::MySQLConnection connection(*settings);
  connection.connect(false);
  auto scope = connection.session();
  for (const char* table : {"PRODUCT_ON_CLIENT", "PRODUCT_ON_DEPOT", "PRODUCT", "CONFIG_STATE", "HOST"}) {
    scope->execute(fmt::format("DELETE FROM `{}`", table));
  }
  std::string hosts = fmt::format(
      "INSERT INTO `HOST` (`hostId`, `type`) VALUES ('config.example.org', 'KelmConfigserver'), ('{}', "
      "'KelmDepotserver')",
      kDepot);
  std::string states = "INSERT INTO `CONFIG_STATE` (`configId`, `objectId`, `values`) VALUES ";
  for (int c = 0; c < kClients; ++c) {
    hosts += fmt::format(", ('{}', 'KelmClient')", bulk_client(c));
    states += fmt::format("{}('clientconfig.depot.id', '{}', '[\"{}\"]')", c == 0 ? "" : ", ", bulk_client(c), kDepot);
  }
  scope->execute(hosts);
  scope->execute(states);
  scope->execute("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`, `setupScript`) "
                 "VALUES ('bench-product', '1.0', '1', 'LocalbootProduct', 'setup.py')");
  scope->execute(fmt::format("INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, "
                             "`depotId`, `productType`) VALUES ('bench-product', '1.0', '1', '{}', 'LocalbootProduct')",
                             kDepot));
  scope.close();
  return settings;
}

const mysql::MySQLSettings* bulk_settings() {
  static const auto settings = make_bulk_database();
  return settings.get();
}

void empty_product_on_client(mysql::MySQLConnection& connection) {
  auto scope = connection.session();
  scope->execute("DELETE FROM `PRODUCT_ON_CLIENT`");
  scope.close();
}

void BM_RegistrySetupWhereNotInstalled(benchmark::State& state) {
  if (bulk_settings() == nullptr) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL is not set");
    return;
  }
  const auto backend = vozarerid::bench::make_bench_backend(*bulk_settings());
  for (auto _ : state) {
    state.PauseTiming();
    empty_product_on_client(backend->mysql());
    state.ResumeTiming();
    const Value chosen = kelm::objects::to_value(backend->registry().call(
        vozarerid::backend::acl::CallContext::internal(), "setupWhereNotInstalled", List{"bench-product"}));
    if (chosen.as_list().size() != static_cast<std::size_t>(kClients)) throw std::runtime_error("clients missing");
  }
  state.SetItemsProcessed(state.iterations() * kClients);
}

std::string bulk_script() {
  std::string sql = fmt::format(
      "SELECT `HOST`.`hostId`, `CONFIG_STATE`.`values` FROM `HOST` LEFT JOIN `CONFIG_STATE` ON "
      "`CONFIG_STATE`.`objectId` = `HOST`.`hostId` AND `CONFIG_STATE`.`configId` = 'clientconfig.depot.id' "
      "WHERE `HOST`.`type` = 'KelmClient';\n"
      "SELECT * FROM `PRODUCT` WHERE `productId` = 'bench-product';\n"
      "SELECT * FROM `PRODUCT_ON_DEPOT` WHERE `productId` = 'bench-product';\n"
      "SELECT * FROM `PRODUCT_ON_CLIENT` WHERE `productId` = 'bench-product';\n"
      "INSERT INTO `PRODUCT_ON_CLIENT` (`productId`, `productType`, `clientId`, `actionRequest`, `actionProgress`, "
      "`actionResult`) VALUES ");
  for (int c = 0; c < kClients; ++c) {
    sql += fmt::format("{}('bench-product', 'LocalbootProduct', '{}', 'setup', '', 'none')", c == 0 ? "" : ", ",
                       bulk_client(c));
  }
  return sql + ";\n";
}

void BM_MariadbSelectsAndInsert(benchmark::State& state) {
  const mysql::MySQLSettings* settings = bulk_settings();
  if (settings == nullptr) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL is not set");
    return;
  }
  mysql::MySQLConnection connection(*settings);
  connection.connect(false);
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("bench-legacy-bulk-{}", ::getpid());
  const std::vector<std::string> command = vozarerid::bench::mariadb_script_command(*settings, dir, bulk_script());
  for (auto _ : state) {
    state.PauseTiming();
    empty_product_on_client(connection);
    state.ResumeTiming();
    kelm::system::execute(command);
  }
  state.SetItemsProcessed(state.iterations() * kClients);
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_RegistrySetupWhereNotInstalled)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MariadbSelectsAndInsert)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("setupWhereNotInstalled on 5 000 clients", "BM_RegistrySetupWhereNotInstalled",
                   "BM_MariadbSelectsAndInsert", 0.3);
  const int rc = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  vozarerid::bench::drop_bench_database(bulk_settings());
  return rc;
}
