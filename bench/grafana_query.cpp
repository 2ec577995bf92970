// Grafana's JSON data source of the daemon of this build (`BenchDaemon`, one worker): a POST of
// "/metrics/grafana/query" over the last 24 hours of one worker series, which the range sends to
// its minute companion (1 440 samples), on one kept-alive HTTPS connection with the
// administrator's session; beside the bare read of the same samples from the same Redis
// (TS.RANGE with the same aggregation on the module, ZRANGEBYSCORE on the plain path) on one
// kept connection. Prints both and the ratio; the aim is at least 0.3 of the bare read. The
// connection test over the same connection and session shows what a request costs by itself.
//
//   VOZARERID_REDIS_INTERNAL_URL=redis://... VOZARERID_MYSQL_INTERNAL_URL=mysql://... bench_grafana_query
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "bench/bench_daemon.hpp"
#include "bench/ratio_reporter.hpp"
#include "server/redis/client.hpp"
#include "server/redis/redis_access.hpp"
#include "server/redis/time_series.hpp"

namespace {

namespace asio = boost::asio;
using namespace vozarerid;

constexpr std::int64_t kMinuteMs = 60 * 1000;
constexpr std::int64_t kDayMs = 24 * 60 * kMinuteMs;
constexpr const char* kUserAgent = "vozarerid bench grafana";

struct Setup {
  std::unique_ptr<bench::BenchDaemon> daemon;
  std::optional<redis::RedisAccess> redis;
  std::optional<redis::RedisClient> client;
  std::string key;
  std::string body;
  std::int64_t from = 0;
  std::int64_t to = 0;
  bool module = false;
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  std::string answer;
  std::string failure;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::string iso(std::int64_t ms) {
  const std::time_t seconds = ms / 1000;
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &tm));
}

Setup& setup() {
  static Setup s = [] {
    Setup made;
    made.daemon = std::make_unique<bench::BenchDaemon>("grafana_query");
    if (!made.daemon->ready()) {
      made.failure = made.daemon->failure();
      return made;
    }
    redis::RedisSettings settings;
    settings.internal_url = made.daemon->redis_url();
    settings.prefix = made.daemon->redis_prefix();
    made.redis.emplace(settings);
    made.client.emplace(made.redis->client());
    // One worker series: its minute companion holds the last day.
    const std::string raw = made.redis->key("stats") + ":worker:avg_cpu_percent:bench:1";
    made.key = raw + ":minute";
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    made.to = now / kMinuteMs * kMinuteMs;
    made.from = made.to - kDayMs + kMinuteMs;
    std::vector<redis::TimeSeriesWrite> writes;
    for (std::int64_t at = made.from; at <= made.to; at += kMinuteMs) {
      writes.push_back({made.key, at, static_cast<double>((at / kMinuteMs) % 97) / 3.0, 0, {}, {}});
    }
    asio::io_context loop;
    auto done = asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<bool> {
          auto client = co_await made.redis->async_client();
          (void)co_await redis::time_series_add_all(client, writes);
          co_return co_await redis::time_series_module_loaded(client);
        },
        asio::use_future);
    loop.run();
    made.module = done.get();
    made.body = fmt::format(
        R"({{"app":"dashboard","range":{{"from":"{}","to":"{}","raw":{{"from":"now-24h","to":"now"}}}},)"
        R"("intervalMs":60000,"timezone":"browser","targets":[{{"type":"timeserie","target":"{}","refId":"A"}}]}})",
        iso(made.from), iso(made.to), raw);
    made.curl = curl_easy_init();
    made.headers = curl_slist_append(nullptr, "Content-Type: application/json");
    made.headers = curl_slist_append(made.headers, ("Cookie: " + made.daemon->log_in(kUserAgent)).c_str());
    curl_easy_setopt(made.curl, CURLOPT_URL, (made.daemon->url() + "/metrics/grafana/query").c_str());
    curl_easy_setopt(made.curl, CURLOPT_CAINFO, made.daemon->ca_file().c_str());
    curl_easy_setopt(made.curl, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(made.curl, CURLOPT_HTTPHEADER, made.headers);
    curl_easy_setopt(made.curl, CURLOPT_WRITEFUNCTION, &collect);
    return made;
  }();
  return s;
}

// One query; the number of datapoints of the answer.
std::size_t query(Setup& s) {
  s.answer.clear();
  curl_easy_setopt(s.curl, CURLOPT_POSTFIELDS, s.body.c_str());
  curl_easy_setopt(s.curl, CURLOPT_WRITEDATA, &s.answer);
  if (curl_easy_perform(s.curl) != CURLE_OK) throw std::runtime_error("the query failed");
  long status = 0;
  curl_easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) throw std::runtime_error(fmt::format("the query answered {}: {}", status, s.answer));
  std::size_t points = 0;
  for (std::size_t at = 0; (at = s.answer.find("],[", at)) != std::string::npos; ++at) ++points;
  return points + 1;
}

std::size_t bare_read(Setup& s) {
  const redis::Reply reply = s.module ? s.client->command("TS.RANGE", s.key, s.from, s.to, "AGGREGATION", "avg", kMinuteMs)
                                      : s.client->command("ZRANGEBYSCORE", s.key, s.from, s.to);
  return reply.elements.size();
}

void BM_GrafanaQuery(benchmark::State& state) {
  Setup& s = setup();
  if (!s.failure.empty()) {
    state.SkipWithError(s.failure.c_str());
    return;
  }
  std::size_t points = 0;
  for (auto _ : state) points = query(s);
  state.counters["points"] = static_cast<double>(points);
}

// The same connection and session asking for the connection test: what the request costs
// without the series.
void BM_GrafanaIndex(benchmark::State& state) {
  Setup& s = setup();
  if (!s.failure.empty()) {
    state.SkipWithError(s.failure.c_str());
    return;
  }
  CURL* index = curl_easy_duphandle(s.curl);
  curl_easy_setopt(index, CURLOPT_URL, (s.daemon->url() + "/metrics/grafana/").c_str());
  curl_easy_setopt(index, CURLOPT_HTTPGET, 1L);
  std::string answer;
  curl_easy_setopt(index, CURLOPT_WRITEDATA, &answer);
  for (auto _ : state) {
    answer.clear();
    if (curl_easy_perform(index) != CURLE_OK || answer != "null") {
      state.SkipWithError("the connection test failed");
      break;
    }
  }
  curl_easy_cleanup(index);
}

void BM_BareRange(benchmark::State& state) {
  Setup& s = setup();
  if (!s.failure.empty()) {
    state.SkipWithError(s.failure.c_str());
    return;
  }
  std::size_t points = 0;
  for (auto _ : state) points = bare_read(s);
  state.counters["points"] = static_cast<double>(points);
}

BENCHMARK(BM_GrafanaQuery)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_GrafanaIndex)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_BareRange)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  reporter.compare("grafana_query_24h", "BM_GrafanaQuery", "BM_BareRange", 0.3);
  reporter.run_rounds();
  Setup& s = setup();
  if (s.curl != nullptr) curl_easy_cleanup(s.curl);
  curl_slist_free_all(s.headers);
  s.daemon.reset();
  benchmark::Shutdown();
  return 0;
}
