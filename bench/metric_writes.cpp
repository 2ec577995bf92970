// One write cycle of a node's metrics: 8 worker collectors (14 samples each) and the node
// collector (8) through the time-series layer without the module (one script run per collector
// for all its samples), beside the same samples written as bare pipelined ZADD and HSET
// commands through the same client, in one run. Prints both and the ratio (aim: at least 0.5).
//
//   VOZARERID_REDIS_INTERNAL_URL=redis://127.0.0.1:16379/0 bench_metric_writes
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "bench/ratio_reporter.hpp"
#include "server/metrics/collectors.hpp"
#include "server/metrics/metrics_registry.hpp"
#include "server/redis/client.hpp"
#include "server/redis/redis_access.hpp"
#include "server/redis/time_series.hpp"

namespace {

namespace asio = boost::asio;
using namespace vozarerid;

// Times one metrics write cycle through the collectors and the same number of samples sent as bare
// commands, then reports the ratio. Both benchmarks take their settings from access(), draw
// timestamps from one shared counter and drive their coroutines to the end on the calling thread
// through run(). The collector side has to add its values before it writes the cycle with the same
// timestamp. After the runs the main function deletes the keys under the benchmark's prefix.
constexpr int kWorkers = 8;

// The cycle's time: it goes on across repetitions, so that no sample lands on a timestamp that a
// series has already (collectors never write one twice).
std::int64_t next_cycle_time() {
  // Shared by both benchmarks: the first call returns 1700000005000, the next 1700000010000. Each
  // process begins at the same value again, so series left by an earlier run would already hold
  // these timestamps.
  static std::int64_t at = 1700000000000;
  return at += 5000;
}

// Empty when the variable is unset or blank; the benchmarks then skip and the cleanup does
// nothing. The prefix has to agree with the key pattern that the main function scans for.
std::optional<redis::RedisAccess> access() {
  const char* url = std::getenv("VOZARERID_REDIS_INTERNAL_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  redis::RedisSettings settings;
  settings.internal_url = url;
  settings.prefix = "bench-metric-writes";
  return redis::RedisAccess(settings);
}

// Runs one coroutine to completion and returns its result; an exception thrown in it comes out of
// get(). An io_context that has run out of work stays stopped, so without restart() the second
// call's run() would return at once and get() would wait forever.
template <class T>
T run(asio::io_context& loop, asio::awaitable<T> operation) {
  auto done = asio::co_spawn(loop, std::move(operation), asio::use_future);
  loop.restart();
  loop.run();
  return done.get();
}

// The registry is set in the initializer list because the constructor body hands it to every
// collector through the settings. The workers are numbered from 1 to 8, as on the bare side.
struct Node {
  explicit Node(const redis::RedisAccess& redis) : registry(std::make_shared<const metrics::MetricsRegistry>(redis.key("stats"))) {
    const metrics::CollectorSettings settings{redis, registry, true};
    node = std::make_unique<metrics::NodeMetricsCollector>(settings, "bench-node");
    for (int worker = 1; worker <= kWorkers; ++worker) {
      workers.push_back(std::make_unique<metrics::WorkerMetricsCollector>(settings, "bench-node", worker,
                                                                          metrics::WorkerMetricsCollector::Sources{}));
    }
  }
  // One value of every metric each collector holds, stamped `at`.
  void add_values(std::int64_t at) {
    for (const auto& metric : registry->get_metrics({metrics::MetricKind::node})) node->add_value(metric->id(), 1.5, at);
    for (auto& worker : workers) {
      for (const auto& metric : registry->get_metrics({metrics::MetricKind::worker})) worker->add_value(metric->id(), 2.5, at);
    }
  }
  std::shared_ptr<const metrics::MetricsRegistry> registry;
  std::unique_ptr<metrics::NodeMetricsCollector> node;
  std::vector<std::unique_ptr<metrics::WorkerMetricsCollector>> workers;
};

void BM_CollectorCycle(benchmark::State& state) {
  const auto redis = access();
  if (!redis) {
    state.SkipWithError("VOZARERID_REDIS_INTERNAL_URL is not set");
    return;
  }
  // Set before the collectors are built, so that their writes go through the layer in this mode.
  redis::set_time_series_mode(redis::TimeSeriesMode::plain);
  Node node(*redis);
  asio::io_context loop(1);
  for (auto _ : state) {
    const std::int64_t at = next_cycle_time();
    node.add_values(at);
    // The closure is a temporary that lives until the end of this statement, and the coroutine
    // reaches its captures through it. That holds only because run() does not return before the
    // coroutine has finished.
    run(loop, [&]() -> asio::awaitable<void> {
      co_await node.node->write_cycle(at);
      for (auto& worker : node.workers) co_await worker->write_cycle(at);
    }());
  }
  // 8 node samples plus 8 x 14 worker samples make 120 per cycle. The 8 and the 14 are written by
  // hand, so a change to the registry's metrics has to be carried over here and in the bare
  // benchmark, or the item rates are off.
  state.SetItemsProcessed(state.iterations() * (8 + kWorkers * 14));
}

void BM_BareCommands(benchmark::State& state) {
  const auto redis = access();
  if (!redis) {
    state.SkipWithError("VOZARERID_REDIS_INTERNAL_URL is not set");
    return;
  }
  // The suffix gives the bare commands keys of their own, apart from the series of the collectors.
  const metrics::MetricsRegistry registry(redis->key("stats") + ":bare");
  const auto node_metrics = registry.get_metrics({metrics::MetricKind::node});
  const auto worker_metrics = registry.get_metrics({metrics::MetricKind::worker});
  asio::io_context loop(1);
  for (auto _ : state) {
    const std::int64_t at = next_cycle_time();
    run(loop, [&]() -> asio::awaitable<void> {
      auto client = co_await redis->async_client();
      const auto write = [&](auto& pipeline, const metrics::Metric& metric, const metrics::MetricValues& values, double value) {
        const std::string key = metric.get_redis_key(values);
        // Members of a sorted set are unique, so the timestamp is part of the member, as in
        // "1700000005000:1.5". With the value alone, each cycle would only move the score of the
        // one existing member.
        pipeline.command("ZADD", key, at, fmt::format("{}:{}", at, value));
        pipeline.command("HSET", key + ":labels", "node_name", "bench-node");
      };
      {
        // One pipeline per collector, like the one script run on the other side: 16 commands for
        // the node's 8 samples, then 28 for each worker's 14.
        auto pipeline = client.pipeline(false);
        for (const auto& metric : node_metrics) write(pipeline, *metric, {{"node_name", "bench-node"}}, 1.5);
        (void)co_await pipeline.execute();
      }
      for (int worker = 1; worker <= kWorkers; ++worker) {
        auto pipeline = client.pipeline(false);
        for (const auto& metric : worker_metrics) {
          write(pipeline, *metric, {{"node_name", "bench-node"}, {"worker_num", std::to_string(worker)}}, 2.5);
        }
        (void)co_await pipeline.execute();
      }
    }());
  }
  state.SetItemsProcessed(state.iterations() * (8 + kWorkers * 14));
}

BENCHMARK(BM_CollectorCycle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCommands)->Unit(benchmark::kMillisecond);

}  // namespace

// The cleanup comes after run_rounds(), since both benchmarks add to their series over all rounds.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("metric write cycle", "BM_CollectorCycle", "BM_BareCommands", 0.5);
  reporter.run_rounds();
  // The benchmark's series go with it.
  if (const auto redis = access()) {
    auto client = redis->client();
    for (const auto& key : client.scan_keys("bench-metric-writes:*")) client.command("DEL", key);
  }
  benchmark::Shutdown();
  return 0;
}
