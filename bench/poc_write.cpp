// productOnClient_createObjects of 10 000 records (500 clients x 20 products) through the method
// registry of an unprotected backend, change events on into a sink that keeps them, beside one
// multi-row INSERT of the same rows run by the `mariadb` client from a file. Same server, same
// run; both work in a database of their own, dropped at the end, and start from an empty table.
//
//   VOZARERID_MYSQL_INTERNAL_URL=mysql://user:password@127.0.0.1:13306/db bench_poc_write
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
using kelm::types::Map;
using kelm::types::Value;

constexpr int kPocClients = 500;
constexpr int kPocProducts = 20;

std::string poc_client(int c) { return fmt::format("client-{:04}.example.org", c); }
std::string poc_product(int p) { return fmt::format("bench-product-{:02}", p); }

std::unique_ptr<mysql::MySQLSettings> make_poc_database() {
  auto settings = vozarerid::bench::make_bench_database("vozarerid_bench_poc_write");
  if (!settings) return settings;
  mysql::MySQLConnection connection(*settings);
  connection.connect(false);
  auto scope = connection.session();
  for (const char* table : {"PRODUCT_ON_CLIENT", "PRODUCT", "HOST"}) scope->execute(fmt::format("DELETE FROM `{}`", table));
  std::string hosts = "INSERT INTO `HOST` (`hostId`, `type`) VALUES ('config.example.org', 'KelmConfigserver')";
  for (int c = 0; c < kPocClients; ++c) hosts += fmt::format(", ('{}', 'KelmClient')", poc_client(c));
  scope->execute(hosts);
  std::string products = "INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`) VALUES ";
  for (int p = 0; p < kPocProducts; ++p) {
    products += fmt::format("{}('{}', '1.0', '1', 'LocalbootProduct')", p == 0 ? "" : ", ", poc_product(p));
  }
  scope->execute(products);
  scope.close();
  return settings;
}

const mysql::MySQLSettings* poc_settings() {
  static const auto settings = make_poc_database();
  return settings.get();
}

void empty_product_on_client(mysql::MySQLConnection& connection) {
  auto scope = connection.session();
  scope->execute("DELETE FROM `PRODUCT_ON_CLIENT`");
  scope.close();
}

// Keeps every event, as a message-bus writer would hold them before sending.
class KeepingEventSink : public EventSink {
 public:
  void send(const kelm::messagebus::Message& message) override { messages.push_back(message); }
  std::vector<kelm::messagebus::Message> messages;
};

List poc_records() {
  List records;
  records.reserve(static_cast<std::size_t>(kPocClients) * kPocProducts);
  for (int c = 0; c < kPocClients; ++c) {
    for (int p = 0; p < kPocProducts; ++p) {
      records.emplace_back(Map{{"type", "ProductOnClient"},
                               {"productId", poc_product(p)},
                               {"productType", "LocalbootProduct"},
                               {"clientId", poc_client(c)},
                               {"installationStatus", "installed"},
                               {"actionRequest", "none"},
                               {"actionResult", "successful"},
                               {"productVersion", "1.0"},
                               {"packageVersion", "1"}});
    }
  }
  return records;
}

void BM_RegistryPocCreate(benchmark::State& state) {
  if (poc_settings() == nullptr) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL is not set");
    return;
  }
  // Events leave as those of a worker.
  auto events = std::make_shared<KeepingEventSink>();
  const auto backend = vozarerid::bench::make_bench_backend(*poc_settings(), events, "bench:1");
  const List records = poc_records();
  for (auto _ : state) {
    state.PauseTiming();
    empty_product_on_client(backend->mysql());
    events->messages.clear();
    List args{Value(records)};
    state.ResumeTiming();
    (void)backend->registry().call(vozarerid::backend::acl::CallContext::internal(), "productOnClient_createObjects", std::move(args));
    if (events->messages.size() != records.size()) throw std::runtime_error("events missing");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(records.size()));
}

std::string poc_insert_script() {
  std::string sql =
      "INSERT INTO `PRODUCT_ON_CLIENT` (`productId`, `productType`, `clientId`, `installationStatus`, "
      "`actionRequest`, `actionResult`, `productVersion`, `packageVersion`) VALUES ";
  for (int c = 0; c < kPocClients; ++c) {
    for (int p = 0; p < kPocProducts; ++p) {
      sql += fmt::format("{}('{}', 'LocalbootProduct', '{}', 'installed', 'none', 'successful', '1.0', '1')",
                         c == 0 && p == 0 ? "" : ", ", poc_product(p), poc_client(c));
    }
  }
  return sql + ";\n";
}

void BM_MariadbBulkInsert(benchmark::State& state) {
  const mysql::MySQLSettings* settings = poc_settings();
  if (settings == nullptr) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL is not set");
    return;
  }
  mysql::MySQLConnection connection(*settings);
  connection.connect(false);
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("bench-poc-write-{}", ::getpid());
  const std::vector<std::string> command = vozarerid::bench::mariadb_script_command(*settings, dir, poc_insert_script());
  for (auto _ : state) {
    state.PauseTiming();
    empty_product_on_client(connection);
    state.ResumeTiming();
    kelm::system::execute(command);
  }
  state.SetItemsProcessed(state.iterations() * kPocClients * kPocProducts);
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_RegistryPocCreate)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MariadbBulkInsert)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("productOnClient_createObjects of 10 000 records", "BM_RegistryPocCreate", "BM_MariadbBulkInsert",
                   0.5);
  const int rc = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  vozarerid::bench::drop_bench_database(poc_settings());
  return rc;
}
