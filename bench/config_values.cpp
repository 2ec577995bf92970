// configState_getValues() for 5 000 clients on 3 depots and 50 configs as a caller over /rpc pays
// for it: through the method registry of an unprotected backend for a caller that encodes results
// itself (wrapper, host and config reads, the state reads, inheritance in memory), the answer
// record written as JSON by the endpoint's encoder and freed, beside the bare prepared SELECTs of
// the same host, config-value and state rows through Connector/C on one connection opened
// beforehand, each row written as JSON by hand. Same server, same run; both work in a database of
// their own, dropped at the end.
//
//   VOZARERID_MYSQL_INTERNAL_URL=mysql://user:password@127.0.0.1:13306/db bench_config_values
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_mysql.hpp"
#include "bench/ratio_reporter.hpp"
#include "common/objects/transport.hpp"
#include "server/backend/core/backend.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/jsonrpc/jsonrpc_records.hpp"

namespace {

using namespace vozarerid::backend;

constexpr int kClients = 5000;
constexpr int kDepots = 3;
constexpr int kConfigs = 50;
// Configs that each depot sets and that each client sets itself.
constexpr int kDepotStates = 10;
constexpr int kClientStates = 3;
constexpr const char* kConfigserver = "config.example.org";

// Runs the statement in batches of rows.
class BatchInsert {
 public:
  BatchInsert(mysql::Session& session, std::string head) : session_(session), head_(std::move(head)) {}
  ~BatchInsert() { flush(); }
  void add(const std::string& row) {
    if (!sql_.empty()) sql_ += ", ";
    sql_ += row;
    if (++rows_ == 500) flush();
  }
  void flush() {
    if (rows_ > 0) session_.execute(head_ + sql_);
    sql_.clear();
    rows_ = 0;
  }

 private:
  mysql::Session& session_;
  std::string head_;
  std::string sql_;
  int rows_ = 0;
};

std::unique_ptr<mysql::MySQLSettings> make_config_values_database() {
  auto settings = vozarerid::bench::make_bench_database("vozarerid_bench_config_values");
  if (!settings) return settings;
  mysql::MySQLConnection connection(*settings);
  connection.connect(false);
  auto scope = connection.session();
  mysql::Session& session = scope.session();
  for (const char* table : {"CONFIG_STATE", "CONFIG_VALUE", "CONFIG", "HOST"}) {
    session.execute(fmt::format("DELETE FROM `{}`", table));
  }
  {
    BatchInsert hosts(session, "INSERT INTO `HOST` (`hostId`, `type`) VALUES ");
    hosts.add(fmt::format("('{}', 'KelmConfigserver')", kConfigserver));
    for (int d = 0; d < kDepots; ++d) hosts.add(fmt::format("('depot-{}.example.org', 'KelmDepotserver')", d));
    for (int c = 0; c < kClients; ++c) hosts.add(fmt::format("('client-{:05}.example.org', 'KelmClient')", c));
  }
  {
    BatchInsert configs(session, "INSERT INTO `CONFIG` (`configId`, `type`, `description`) VALUES ");
    configs.add("('clientconfig.depot.id', 'UnicodeConfig', 'depot')");
    for (int k = 1; k < kConfigs; ++k) {
      configs.add(fmt::format("('bench.config.{:02}', 'UnicodeConfig', 'config {}')", k, k));
    }
  }
  {
    BatchInsert values(session, "INSERT INTO `CONFIG_VALUE` (`configId`, `value`, `isDefault`) VALUES ");
    values.add(fmt::format("('clientconfig.depot.id', '{}', 1)", kConfigserver));
    for (int k = 1; k < kConfigs; ++k) {
      values.add(fmt::format("('bench.config.{:02}', 'default', 1)", k));
      values.add(fmt::format("('bench.config.{:02}', 'other', 0)", k));
    }
  }
  {
    BatchInsert states(session, "INSERT INTO `CONFIG_STATE` (`configId`, `objectId`, `values`) VALUES ");
    for (int d = 0; d < kDepots; ++d) {
      for (int k = 1; k <= kDepotStates; ++k) {
        states.add(fmt::format("('bench.config.{:02}', 'depot-{}.example.org', '[\"depot {}\"]')", k, d, d));
      }
    }
    for (int c = 0; c < kClients; ++c) {
      states.add(fmt::format("('clientconfig.depot.id', 'client-{:05}.example.org', '[\"depot-{}.example.org\"]')", c,
                             c % kDepots));
      for (int k = 1; k <= kClientStates; ++k) {
        states.add(fmt::format("('bench.config.{:02}', 'client-{:05}.example.org', '[\"own\"]')", 20 + k, c));
      }
    }
  }
  scope.close();
  return settings;
}

const mysql::MySQLSettings* bench_settings() {
  static const auto settings = make_config_values_database();
  return settings.get();
}

void BM_RegistryConfigValues(benchmark::State& state) {
  if (bench_settings() == nullptr) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL is not set");
    return;
  }
  const auto backend = vozarerid::bench::make_bench_backend(*bench_settings());
  const auto context = acl::CallContext::internal().pulling_results();
  for (auto _ : state) {
    kelm::objects::ObjectValue result = backend->registry().call(context, "configState_getValues");
    // The answer record as the endpoint makes it: a source goes to the encoder, a value is taken.
    std::vector<vozarerid::jsonrpc::JsonRpcResponse> responses(1);
    responses.front().id = 1;
    responses.front().jsonrpc20 = true;
    if (result.is_source()) {
      responses.front().rows = result.source();
    } else {
      responses.front().result = kelm::objects::to_value(std::move(result));
    }
    std::string json;
    vozarerid::jsonrpc::encode_responses(responses, "json", json);
    if (json.size() < static_cast<std::size_t>(kClients) * kConfigs * 20) throw std::runtime_error("values missing");
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations() * kClients);
}

void BM_BareConfigValueRows(benchmark::State& state) {
  if (bench_settings() == nullptr) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL is not set");
    return;
  }
  vozarerid::bench::BareSelect hosts(*bench_settings(), "SELECT `hostId`, `type` FROM `HOST`");
  vozarerid::bench::BareSelect values(*bench_settings(),
                                      "SELECT `configId`, `value`, `isDefault` FROM `CONFIG_VALUE`");
  vozarerid::bench::BareSelect states(*bench_settings(), "SELECT `configId`, `objectId`, `values` FROM `CONFIG_STATE`");
  for (auto _ : state) {
    std::string json = "[";
    int rows = 0;
    for (vozarerid::bench::BareSelect* select : {&hosts, &values, &states}) {
      rows += select->run([&] {
        if (json.size() > 1) json += ',';
        select->append_row_json(json);
      });
    }
    json += ']';
    if (rows < kClients * (1 + kClientStates)) throw std::runtime_error("rows missing");
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations() * kClients);
}

BENCHMARK(BM_RegistryConfigValues)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BareConfigValueRows)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  vozarerid::bench::keep_heap_warm();
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("configState_getValues of 5 000 clients, 3 depots, 50 configs", "BM_RegistryConfigValues",
                   "BM_BareConfigValueRows", 0.5);
  const int rc = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  vozarerid::bench::drop_bench_database(bench_settings());
  return rc;
}
