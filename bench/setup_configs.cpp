// The setup run's default-config step when nothing is left to change: its second setup_configs
// on a database with the 50 default configs and 2 000 clients (one depot, each client's depot
// set), through the method registry of an unprotected backend, beside the bare prepared SELECTs
// of the same config, config-value and host rows through Connector/C on one connection opened
// beforehand, each row written as JSON by hand. Same server, same run; both work in a database
// of their own, dropped at the end.
//
//   VOZARERID_MYSQL_INTERNAL_URL=mysql://user:password@127.0.0.1:13306/db bench_setup_configs
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "bench/bench_mysql.hpp"
#include "bench/ratio_reporter.hpp"
#include "server/backend/core/backend.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/setup/default_configs.hpp"

namespace {

using namespace vozarerid::backend;

constexpr int kClients = 2000;

vozarerid::setup::ConfigsContext configs_context(std::shared_ptr<Backend> backend) {
  vozarerid::setup::ConfigsContext context;
  context.backend = std::move(backend);
  context.server_role = "configserver";
  context.server_id = "config.example.org";
  context.external_url = "https://config.example.org:4447";
  context.depot_user = "wexfold";
  context.windows_domain = [] { return std::optional<std::string>(); };
  return context;
}

std::unique_ptr<mysql::MySQLSettings> make_setup_configs_database() {
  auto settings = vozarerid::bench::make_bench_database("vozarerid_bench_setup_configs");
  if (!settings) return settings;
  {
    mysql::MySQLConnection connection(*settings);
    connection.connect(false);
    auto scope = connection.session();
    for (const char* table : {"CONFIG_STATE", "CONFIG_VALUE", "CONFIG", "HOST"}) {
      scope->execute(fmt::format("DELETE FROM `{}`", table));
    }
    scope->execute("INSERT INTO `HOST` (`hostId`, `type`, `isMasterDepot`) VALUES ('config.example.org', 'KelmConfigserver', 1)");
    std::string hosts;
    std::string states;
    for (int c = 0; c < kClients; ++c) {
      hosts += fmt::format("{}('client-{:05}.example.org', 'KelmClient')", c == 0 ? "" : ", ", c);
      states += fmt::format("{}('clientconfig.depot.id', 'client-{:05}.example.org', '[\"config.example.org\"]')",
                            c == 0 ? "" : ", ", c);
    }
    scope->execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES " + hosts);
    scope->execute("INSERT INTO `CONFIG_STATE` (`configId`, `objectId`, `values`) VALUES " + states);
    scope.close();
  }
  // The first run creates the defaults; the benchmark measures the runs after it.
  auto context = configs_context(vozarerid::bench::make_bench_backend(*settings));
  vozarerid::setup::setup_configs(context);
  return settings;
}

const mysql::MySQLSettings* bench_settings() {
  static const auto settings = make_setup_configs_database();
  return settings.get();
}

void BM_SetupConfigsSecondRun(benchmark::State& state) {
  if (bench_settings() == nullptr) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL is not set");
    return;
  }
  auto context = configs_context(vozarerid::bench::make_bench_backend(*bench_settings()));
  for (auto _ : state) vozarerid::setup::setup_configs(context);
}

void BM_BareConfigAndHostRows(benchmark::State& state) {
  if (bench_settings() == nullptr) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL is not set");
    return;
  }
  vozarerid::bench::BareSelect configs(*bench_settings(), "SELECT `configId`, `type`, `description`, `editable`, "
                                                          "`multiValue` FROM `CONFIG`");
  vozarerid::bench::BareSelect values(*bench_settings(), "SELECT `configId`, `value`, `isDefault` FROM `CONFIG_VALUE`");
  vozarerid::bench::BareSelect hosts(*bench_settings(), "SELECT `hostId`, `type` FROM `HOST`");
  for (auto _ : state) {
    std::string json = "[";
    int rows = 0;
    for (vozarerid::bench::BareSelect* select : {&configs, &values, &hosts}) {
      rows += select->run([&] {
        if (json.size() > 1) json += ',';
        select->append_row_json(json);
      });
    }
    json += ']';
    if (rows < kClients + 50) throw std::runtime_error("rows missing");
    benchmark::DoNotOptimize(json);
  }
}

BENCHMARK(BM_SetupConfigsSecondRun)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BareConfigAndHostRows)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  vozarerid::bench::keep_heap_warm();
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("second setup_configs, 50 configs, 2 000 hosts", "BM_SetupConfigsSecondRun", "BM_BareConfigAndHostRows",
                   0.2);
  const int rc = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  vozarerid::bench::drop_bench_database(bench_settings());
  return rc;
}
