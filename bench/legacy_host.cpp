// getHost_hash of the older API for one client, 10 000 calls through the method registry of an
// unprotected backend, beside host_getObjects of the same id through the same registry: what the
// legacy layer adds to the object method it calls (one call and the conversion of the host).
//
//   VOZARERID_MYSQL_INTERNAL_URL=mysql://user:password@127.0.0.1:13306/db bench_legacy_host
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "bench/bench_mysql.hpp"
#include "bench/ratio_reporter.hpp"
#include "server/backend/core/backend.hpp"
#include "server/backend/mysql/connection.hpp"

namespace {

using namespace vozarerid::backend;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

constexpr int kCalls = 10000;
constexpr const char* kClient = "client-00001.example.org";

std::unique_ptr<mysql::MySQLSettings> make_host_database() {
  auto settings = vozarerid::bench::make_bench_database("vozarerid_bench_legacy_host");
  if (!settings) return settings;
  mysql::MySQLConnection connection(*settings);
  connection.connect(false);
  auto scope = connection.session();
  scope->execute("DELETE FROM `HOST`");
  scope->execute(fmt::format(
      "INSERT INTO `HOST` (`hostId`, `type`, `description`, `hardwareAddress`, `created`, `lastSeen`) VALUES "
      "('config.example.org', 'KelmConfigserver', NULL, NULL, NULL, NULL), "
      "('{}', 'KelmClient', 'bench client', '00:11:22:33:44:55', '2024-01-02 03:04:05', '2024-05-06 07:08:09')",
      kClient));
  scope.close();
  return settings;
}

const mysql::MySQLSettings* host_settings() {
  static const auto settings = make_host_database();
  return settings.get();
}

void run_calls(benchmark::State& state, const char* method, List args, Map kwargs) {
  if (host_settings() == nullptr) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL is not set");
    return;
  }
  const auto backend = vozarerid::bench::make_bench_backend(*host_settings());
  const acl::CallContext context = acl::CallContext::internal();
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      const Value result = kelm::objects::to_value(backend->registry().call(context, method, args, kwargs));
      if (result.is_null()) throw std::runtime_error("no host");
      benchmark::DoNotOptimize(result);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}

void BM_GetHostHash(benchmark::State& state) { run_calls(state, "getHost_hash", List{kClient}, {}); }

void BM_HostGetObjects(benchmark::State& state) {
  run_calls(state, "host_getObjects", List{}, Map{{"id", kClient}});
}

BENCHMARK(BM_GetHostHash)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HostGetObjects)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("getHost_hash, 10 000 calls", "BM_GetHostHash", "BM_HostGetObjects", 0.8);
  const int rc = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  vozarerid::bench::drop_bench_database(host_settings());
  return rc;
}
