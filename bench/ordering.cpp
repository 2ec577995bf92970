// getProductOrdering for a depot with 2 000 localboot products and 3 000 dependencies in chains of
// up to five products, through the method registry of an unprotected backend with the result
// cache cleared before each run, beside the bare SELECTs of the same product, product-on-depot and
// dependency rows through Connector/C. Same servers, same run; the data live in a database of
// their own, dropped at the end.
//
//   VOZARERID_MYSQL_INTERNAL_URL=mysql://user:password@127.0.0.1:13306/db
//   VOZARERID_REDIS_INTERNAL_URL=redis://127.0.0.1:16379/0 bench_ordering
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/bench_mysql.hpp"
#include "bench/ratio_reporter.hpp"
#include "server/redis/redis_access.hpp"
#include "server/backend/core/backend.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/redis/keys.hpp"
#include "server/redis/settings.hpp"

namespace {

using namespace vozarerid::backend;
using kelm::types::List;
using kelm::types::Value;

constexpr int kProducts = 2000;
constexpr int kChain = 5;
constexpr int kDependencies = 3000;
constexpr const char* kDepot = "depot.example.org";

std::string product_name(int p) { return fmt::format("bench-product-{:04}", p); }

// Within each chain of five: every product needs the next one, then the one after next, then
// the chain's first product needs its fourth, until there are kDependencies.
std::vector<std::pair<int, int>> dependency_pairs() {
  std::vector<std::pair<int, int>> pairs;
  for (int step = 1; step < kChain && static_cast<int>(pairs.size()) < kDependencies; ++step) {
    for (int first = 0; first < kProducts && static_cast<int>(pairs.size()) < kDependencies; first += kChain) {
      for (int i = first; i + step < first + kChain && static_cast<int>(pairs.size()) < kDependencies; ++i) {
        if (step == 3 && i != first) continue;
        pairs.emplace_back(i, i + step);
      }
    }
  }
  return pairs;
}

std::unique_ptr<mysql::MySQLSettings> make_ordering_database() {
  auto settings = vozarerid::bench::make_bench_database("vozarerid_bench_ordering");
  if (!settings) return settings;
  mysql::MySQLConnection connection(*settings);
  connection.connect(false);
  auto scope = connection.session();
  for (const char* table : {"PRODUCT_DEPENDENCY", "PRODUCT_ON_DEPOT", "PRODUCT"}) {
    scope->execute(fmt::format("DELETE FROM `{}`", table));
  }
  scope->execute(fmt::format("REPLACE INTO `HOST` (`hostId`, `type`) VALUES ('config.example.org', 'KelmConfigserver'), "
                             "('{}', 'KelmDepotserver')",
                             kDepot));
  std::string products =
      "INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`, `setupScript`, `priority`) VALUES ";
  std::string on_depot =
      "INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, `depotId`, `productType`) VALUES ";
  for (int p = 0; p < kProducts; ++p) {
    products += fmt::format("{}('{}', '1.0', '1', 'LocalbootProduct', 'setup.py', {})", p == 0 ? "" : ", ",
                            product_name(p), p % 7 - 3);
    on_depot += fmt::format("{}('{}', '1.0', '1', '{}', 'LocalbootProduct')", p == 0 ? "" : ", ", product_name(p), kDepot);
  }
  scope->execute(products);
  scope->execute(on_depot);
  std::string dependencies =
      "INSERT INTO `PRODUCT_DEPENDENCY` (`productId`, `productVersion`, `packageVersion`, `productAction`, "
      "`requiredProductId`, `requiredInstallationStatus`, `requirementType`) VALUES ";
  bool first = true;
  for (const auto& [from, to] : dependency_pairs()) {
    dependencies += fmt::format("{}('{}', '1.0', '1', 'setup', '{}', 'installed', 'before')", first ? "" : ", ",
                                product_name(from), product_name(to));
    first = false;
  }
  scope->execute(dependencies);
  scope.close();
  return settings;
}

const mysql::MySQLSettings* ordering_settings() {
  static const auto settings = [] {
    const char* redis_url = std::getenv("VOZARERID_REDIS_INTERNAL_URL");
    if (redis_url == nullptr || *redis_url == '\0') return std::unique_ptr<mysql::MySQLSettings>();
    vozarerid::redis::RedisSettings redis;
    redis.internal_url = redis_url;
    redis.prefix = "vozarerid-bench-ordering";
    vozarerid::redis::set_redis_settings(redis);
    return make_ordering_database();
  }();
  return settings.get();
}

void BM_GetProductOrdering(benchmark::State& state) {
  if (ordering_settings() == nullptr) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL or VOZARERID_REDIS_INTERNAL_URL is not set");
    return;
  }
  const auto backend = vozarerid::bench::make_bench_backend(*ordering_settings());
  for (auto _ : state) {
    state.PauseTiming();
    backend->registry().cache().clear("product_ordering");
    state.ResumeTiming();
    const Value result = kelm::objects::to_value(backend->registry().call(vozarerid::backend::acl::CallContext::internal(), "getProductOrdering", List{kDepot}));
    if (result.as_map().find("sorted")->as_list().size() != static_cast<std::size_t>(kProducts)) {
      throw std::runtime_error("products missing from the ordering");
    }
  }
  backend->registry().cache().clear("product_ordering");
}

void BM_BareReads(benchmark::State& state) {
  const mysql::MySQLSettings* settings = ordering_settings();
  if (settings == nullptr) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL or VOZARERID_REDIS_INTERNAL_URL is not set");
    return;
  }
  vozarerid::bench::BareSelect products(*settings, "SELECT * FROM `PRODUCT` WHERE `type` = 'LocalbootProduct'");
  vozarerid::bench::BareSelect on_depot(*settings, "SELECT * FROM `PRODUCT_ON_DEPOT` WHERE `depotId` = ?", {kDepot});
  vozarerid::bench::BareSelect dependencies(*settings, "SELECT * FROM `PRODUCT_DEPENDENCY`");
  for (auto _ : state) {
    const int rows = products.run([] {}) + on_depot.run([] {}) + dependencies.run([] {});
    if (rows != 2 * kProducts + kDependencies) throw std::runtime_error("rows missing");
  }
}

BENCHMARK(BM_GetProductOrdering)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareReads)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("getProductOrdering of 2 000 products", "BM_GetProductOrdering", "BM_BareReads", 0.4);
  const int rc = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  vozarerid::bench::drop_bench_database(ordering_settings());
  if (ordering_settings() != nullptr) {
    auto client = vozarerid::redis::RedisAccess(*vozarerid::redis::redis_settings()).client();
    vozarerid::redis::delete_recursively(client, "vozarerid-bench-ordering");
  }
  return rc;
}
