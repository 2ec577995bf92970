// The monitoring task "checkShortProductStatus" over 10 000 clients with 20 products each, asked
// by POST /monitoring of a running daemon (one worker, an administrator's session cookie, one
// kept-alive connection), beside the bare prepared SELECT of the same product-on-client rows
// (the 10 000 states of that product) through Connector/C on one connection opened beforehand.
// Same database server, same run.
//
//   VOZARERID_REDIS_INTERNAL_URL=redis://... VOZARERID_MYSQL_INTERNAL_URL=mysql://... bench_monitoring_clients
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_daemon.hpp"
#include "bench/bench_mysql.hpp"
#include "bench/ratio_reporter.hpp"
#include "server/backend/mysql/connection.hpp"

namespace {

constexpr int kClients = 10000;
constexpr int kProducts = 20;
constexpr int kRowsPerInsert = 2000;
constexpr const char* kUserAgent = "bench-monitoring-clients";
constexpr const char* kProduct = "product07";

std::string product_id(int n) { return fmt::format("product{:02}", n); }
std::string client_id(int n) { return fmt::format("client{:05}.bench.local", n); }

// The configuration server holds every product in version 1.0-1; each client has every product,
// mostly current and successful, some with an older version, a request or a failure.
void prepare(vozarerid::backend::mysql::MySQLSettings& settings) {
  vozarerid::backend::mysql::MySQLConnection mysql(settings);
  mysql.connect(false);
  auto scope = mysql.session();
  scope->execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('cs.bench.local', 'KelmConfigserver')");
  std::string products = "INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`) VALUES ";
  std::string on_depot = "INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, `depotId`, "
                         "`productType`, `locked`) VALUES ";
  for (int p = 0; p < kProducts; ++p) {
    products += fmt::format("{}('{}', '1.0', '1', 'LocalbootProduct')", p == 0 ? "" : ", ", product_id(p));
    on_depot += fmt::format("{}('{}', '1.0', '1', 'cs.bench.local', 'LocalbootProduct', 0)", p == 0 ? "" : ", ", product_id(p));
  }
  scope->execute(products);
  scope->execute(on_depot);
  for (int first = 0; first < kClients; first += kRowsPerInsert) {
    std::string hosts = "INSERT INTO `HOST` (`hostId`, `type`, `lastSeen`) VALUES ";
    for (int c = first; c < first + kRowsPerInsert && c < kClients; ++c) {
      hosts += fmt::format("{}('{}', 'KelmClient', NOW())", c == first ? "" : ", ", client_id(c));
    }
    scope->execute(hosts);
  }
  const std::string head =
      "INSERT INTO `PRODUCT_ON_CLIENT` (`productId`, `clientId`, `productType`, `installationStatus`, `actionRequest`, "
      "`actionResult`, `lastAction`, `productVersion`, `packageVersion`) VALUES ";
  std::string rows = head;
  int in_statement = 0;
  for (int c = 0; c < kClients; ++c) {
    for (int p = 0; p < kProducts; ++p) {
      const int kind = (c + p) % 50;
      const char* request = kind == 1 ? "setup" : "none";
      const char* result = kind == 2 ? "failed" : "successful";
      const char* version = kind == 3 ? "0.9" : "1.0";
      rows += fmt::format("{}('{}', '{}', 'LocalbootProduct', 'installed', '{}', '{}', 'setup', '{}', '1')",
                          in_statement == 0 ? "" : ", ", product_id(p), client_id(c), request, result, version);
      if (++in_statement == kRowsPerInsert) {
        scope->execute(rows);
        rows = head;
        in_statement = 0;
      }
    }
  }
  if (in_statement > 0) scope->execute(rows);
  scope.close();
}

// Started by main before the benchmarks run.
vozarerid::bench::BenchDaemon* g_daemon = nullptr;
vozarerid::bench::BenchDaemon& daemon() { return *g_daemon; }

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void BM_MonitoringShortProductStatus(benchmark::State& state) {
  if (!daemon().ready()) {
    state.SkipWithError(daemon().failure().c_str());
    return;
  }
  const std::string cookie = "Cookie: " + daemon().log_in(kUserAgent);
  const std::string url = daemon().url() + "/monitoring";
  const std::string body = fmt::format(R"({{"task":"checkShortProductStatus","param":{{"productId":"{}"}}}})", kProduct);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  curl_slist* headers = curl_slist_append(nullptr, cookie.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  std::string answer;
  const std::string ca = daemon().ca_file();
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl.get(), CURLOPT_TCP_NODELAY, 1L);
  const auto ask = [&] {
    answer.clear();
    const CURLcode code = curl_easy_perform(curl.get());
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK || status != 200 || answer.find("ProductStates for product") == std::string::npos) {
      throw std::runtime_error(fmt::format("/monitoring answered {} {}: {}", static_cast<int>(code), status, answer));
    }
  };
  ask();
  std::printf("answer: %s\n", answer.c_str());
  for (auto _ : state) {
    ask();
    benchmark::DoNotOptimize(answer);
  }
  curl_slist_free_all(headers);
  state.SetItemsProcessed(state.iterations() * kClients);
}

void BM_BareProductStates(benchmark::State& state) {
  if (!daemon().ready()) {
    state.SkipWithError(daemon().failure().c_str());
    return;
  }
  vozarerid::bench::BareSelect select(daemon().database(), "SELECT * FROM `PRODUCT_ON_CLIENT` WHERE `productId` = ?",
                                      {kProduct});
  for (auto _ : state) {
    std::size_t bytes = 0;
    const int rows = select.run([&] {
      for (unsigned c = 0; c < select.columns(); ++c) bytes += select.text(c).size();
    });
    if (rows != kClients) throw std::runtime_error(fmt::format("{} product states instead of {}", rows, kClients));
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kClients);
}

BENCHMARK(BM_MonitoringShortProductStatus)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareProductStates)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  vozarerid::bench::BenchDaemon instance("bench_monitoring_clients", &prepare);
  g_daemon = &instance;
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("checkShortProductStatus", "BM_MonitoringShortProductStatus", "BM_BareProductStates", 0.3);
  return vozarerid::bench::run_benchmarks(argc, argv, reporter);
}
