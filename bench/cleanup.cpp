// `cleanup_database` on a database of 200 000 rows, 20 000 of them orphans of the kinds it
// removes, beside the same statements run in one transaction by the `mariadb` client from a
// file. Same server, same run; the orphans are put back, untimed, before every run.
//
//   VOZARERID_MYSQL_INTERNAL_URL=mysql://user:password@127.0.0.1:13306/db bench_cleanup
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench/bench_mysql.hpp"
#include "bench/ratio_reporter.hpp"
#include "common/system/execute.hpp"
#include "server/backend/mysql/cleanup.hpp"
#include "server/backend/mysql/connection.hpp"

namespace {

using namespace vozarerid::backend::mysql;

constexpr int kHosts = 10000;
constexpr int kOrphansPerKind = 5000;

// 10 000 hosts, 60 000 products on clients, 50 000 memberships, 50 000 config states and 10 000
// property states that belong; then the orphans (see `add_orphans`) make it 200 000.
void fill(Session& session) {
  session.execute(fmt::format(
      "INSERT INTO `HOST` (`hostId`, `type`, `created`, `lastSeen`) "
      "SELECT CONCAT('client-', seq, '.bench.example'), 'KelmClient', NOW(), NOW() FROM seq_1_to_{}",
      kHosts));
  session.execute(
      "INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`) "
      "SELECT CONCAT('product', seq), '1.0', '1', 'LocalbootProduct' FROM seq_1_to_6");
  session.execute("INSERT INTO `CONFIG` (`configId`, `type`) SELECT CONCAT('config.', seq), 'UnicodeConfig' FROM seq_1_to_5");
  session.execute("INSERT INTO `GROUP` (`type`, `groupId`) SELECT 'HostGroup', CONCAT('group', seq) FROM seq_1_to_5");
  session.execute(
      "INSERT INTO `PRODUCT_ON_CLIENT` (`productId`, `clientId`, `productType`, `installationStatus`, "
      "`productVersion`, `packageVersion`) SELECT p.`productId`, h.`hostId`, 'LocalbootProduct', 'installed', "
      "'1.0', '1' FROM `PRODUCT` AS p JOIN `HOST` AS h");
  session.execute(
      "INSERT INTO `OBJECT_TO_GROUP` (`groupType`, `groupId`, `objectId`) "
      "SELECT 'HostGroup', g.`groupId`, h.`hostId` FROM `GROUP` AS g JOIN `HOST` AS h");
  session.execute(
      "INSERT INTO `CONFIG_STATE` (`configId`, `objectId`, `values`) "
      "SELECT c.`configId`, h.`hostId`, '[\"x\"]' FROM `CONFIG` AS c JOIN `HOST` AS h");
  session.execute(
      "INSERT INTO `PRODUCT_PROPERTY_STATE` (`productId`, `propertyId`, `objectId`, `values`) "
      "SELECT 'product1', 'prop', `hostId`, '[\"x\"]' FROM `HOST`");
}

// 5 000 each of: products on clients of a missing product, memberships and config states of a
// missing host, property states of a missing host.
void add_orphans(Session& session) {
  session.execute(fmt::format(
      "INSERT INTO `PRODUCT_ON_CLIENT` (`productId`, `clientId`, `productType`) "
      "SELECT CONCAT('gone', s.seq), h.`hostId`, 'LocalbootProduct' FROM seq_1_to_{} AS s "
      "JOIN `HOST` AS h ON h.`hostId` = CONCAT('client-', s.seq, '.bench.example')",
      kOrphansPerKind));
  session.execute(fmt::format(
      "INSERT INTO `OBJECT_TO_GROUP` (`groupType`, `groupId`, `objectId`) "
      "SELECT 'HostGroup', 'group1', CONCAT('gone-', seq) FROM seq_1_to_{}",
      kOrphansPerKind));
  session.execute(fmt::format(
      "INSERT INTO `CONFIG_STATE` (`configId`, `objectId`, `values`) "
      "SELECT 'config.1', CONCAT('gone-', seq), '[\"x\"]' FROM seq_1_to_{}",
      kOrphansPerKind));
  session.execute(fmt::format(
      "INSERT INTO `PRODUCT_PROPERTY_STATE` (`productId`, `propertyId`, `objectId`, `values`) "
      "SELECT 'product1', 'prop', CONCAT('gone-', seq), '[\"x\"]' FROM seq_1_to_{}",
      kOrphansPerKind));
}

const MySQLSettings* bench_settings() {
  static const auto settings = [] {
    auto made = vozarerid::bench::make_bench_database("vozarerid_bench_cleanup");
    if (made != nullptr) {
      MySQLConnection mysql(*made);
      mysql.connect(false);
      auto scope = mysql.session();
      for (const char* table : {"PRODUCT_ON_CLIENT", "OBJECT_TO_GROUP", "CONFIG_STATE", "PRODUCT_PROPERTY_STATE",
                                "GROUP", "CONFIG", "PRODUCT", "HOST"}) {
        scope->execute(fmt::format("DELETE FROM `{}`", table));
      }
      fill(scope.session());
      scope.close();
    }
    return made;
  }();
  return settings.get();
}

void reseed(MySQLConnection& mysql) {
  auto scope = mysql.session();
  add_orphans(scope.session());
  scope.close();
}

void BM_CleanupDatabase(benchmark::State& state) {
  if (bench_settings() == nullptr) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL is not set");
    return;
  }
  MySQLConnection mysql(*bench_settings());
  mysql.connect(false);
  for (auto _ : state) {
    state.PauseTiming();
    reseed(mysql);
    state.ResumeTiming();
    cleanup_database(mysql);
  }
}

// The statements of `cleanup_database` with the hardware ones spelled out per class, as one
// transaction for the client.
std::string cleanup_script(MySQLConnection& mysql) {
  std::string script = "START TRANSACTION;\n";
  const auto tables = mysql.tables();
  for (const auto& statement : cleanup_statements()) {
    if (!statement.per_hardware_class) {
      script += fmt::format("{};\n", statement.statement);
      continue;
    }
    for (const auto& [name, info] : *tables) {
      if (!name.starts_with(kHardwareDevicePrefix)) continue;
      const std::string config = std::string(kHardwareConfigPrefix) + name.substr(kHardwareDevicePrefix.size());
      script += fmt::format(fmt::runtime(statement.statement), fmt::arg("device", quote_identifier(name)),
                            fmt::arg("config", quote_identifier(config)));
      script += ";\n";
    }
  }
  return script + "COMMIT;\n";
}

void BM_MariadbClient(benchmark::State& state) {
  const MySQLSettings* settings = bench_settings();
  if (settings == nullptr) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL is not set");
    return;
  }
  MySQLConnection mysql(*settings);
  mysql.connect(false);
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("bench-cleanup-{}", ::getpid());
  const std::vector<std::string> command = vozarerid::bench::mariadb_script_command(*settings, dir, cleanup_script(mysql));
  for (auto _ : state) {
    state.PauseTiming();
    reseed(mysql);
    state.ResumeTiming();
    kelm::system::execute(command);
  }
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_CleanupDatabase)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MariadbClient)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("cleanup_database", "BM_CleanupDatabase", "BM_MariadbClient", 0.8);
  const int rc = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  vozarerid::bench::drop_bench_database(bench_settings());
  return rc;
}
