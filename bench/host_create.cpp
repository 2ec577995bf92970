// `host_createObjects` of 1 000 and of 50 000 clients, each with its own hardware address and
// system UUID, through the method registry of an unprotected backend on a database brought to
// the current schema. The time shown is per host; the ratio line compares the large write's cost
// per host with the small one's (1.0: the same, below: the large write pays more per host). The
// HOST table is emptied, untimed, before every run.
//
//   VOZARERID_MYSQL_INTERNAL_URL=mysql://user:password@127.0.0.1:13306/db bench_host_create
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench/bench_mysql.hpp"
#include "bench/ratio_reporter.hpp"
#include "server/backend/core/backend.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/migration.hpp"

namespace {

using namespace vozarerid::backend;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

const mysql::MySQLSettings* host_settings() {
  static const auto settings = [] {
    auto made = vozarerid::bench::make_bench_database("vozarerid_bench_host_create");
    if (made != nullptr) {
      mysql::MySQLConnection mysql(*made);
      mysql.connect();
      // Host writes touch no hardware inventory tables.
      mysql::update_database(mysql, Map{}, true);
    }
    return made;
  }();
  return settings.get();
}

List clients(int count) {
  List hosts;
  hosts.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    hosts.emplace_back(Map{{"type", "KelmClient"},
                           {"id", fmt::format("client-{:05}.bench.example", i)},
                           {"hardwareAddress", fmt::format("02:00:00:{:02x}:{:02x}:{:02x}", i >> 16, (i >> 8) & 0xff, i & 0xff)},
                           {"systemUUID", fmt::format("00000000-0000-4000-8000-{:012x}", i)}});
  }
  return hosts;
}

void BM_HostCreateObjects(benchmark::State& state) {
  if (host_settings() == nullptr) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL is not set");
    return;
  }
  const int count = static_cast<int>(state.range(0));
  const auto backend = vozarerid::bench::make_bench_backend(*host_settings());
  const List hosts = clients(count);
  for (auto _ : state) {
    {
      auto scope = backend->mysql().session();
      scope->execute("DELETE FROM `HOST`");
      scope.close();
    }
    List args{Value(hosts)};
    const auto start = std::chrono::steady_clock::now();
    (void)backend->registry().call(acl::CallContext::internal(), "host_createObjects", std::move(args));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count() / count);
  }
}

BENCHMARK(BM_HostCreateObjects)->Name("BM_HostCreate1000")->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond)
    ->Iterations(1);
BENCHMARK(BM_HostCreateObjects)->Name("BM_HostCreate50000")->Arg(50000)->UseManualTime()->Unit(benchmark::kMicrosecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("host_createObjects per host, 50 000 vs 1 000", "BM_HostCreate50000", "BM_HostCreate1000", 1.0);
  const int rc = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  vozarerid::bench::drop_bench_database(host_settings());
  return rc;
}
