/*
 * Expands every registered metric that has downsampling rules into its concrete series and brings
 * their Redis time series in line with those rules. The setup function gathers the depot ids, then
 * runs one coroutine to completion on a private loop. That coroutine takes one metric and one
 * series after another through a single client, so an error stops whatever comes after it. For
 * each series the raw key must exist before its rules are read and its companions linked to it.
 */
#include "server/metrics/downsampling.hpp"

#include <array>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "server/metrics/metrics_registry.hpp"
#include "server/redis/time_series.hpp"

namespace vozarerid::metrics {
namespace {

namespace asio = boost::asio;

// Milliseconds, with fixed lengths for the calendar units: a month is 30 days (30 * 86400000 =
// 2592000000) and a year 365.
constexpr std::array<std::pair<std::string_view, std::int64_t>, 7> kTimeBuckets = {{
    {"second", 1000},
    {"minute", 60000},
    {"hour", 3600000},
    {"day", 86400000},
    {"week", 604800000},
    {"month", 2592000000},
    {"year", 31536000000},
}};

// One series to prepare: its values and labels.
struct Series {
  MetricValues values;
  redis::TimeSeriesLabels labels;
};

// With `workers` at 2 a worker metric gives two series, numbered "1" and "2"; zero workers or no
// depot ids give none. A plain metric gives one series without values, whose key is the bare
// prefix.
std::vector<Series> series_of(const Metric& metric, const DownsamplingSettings& settings,
                              const std::vector<std::string>& depot_ids) {
  std::vector<Series> series;
  switch (metric.kind()) {
    case MetricKind::node:
      series.push_back({{{"node_name", settings.node_name}}, {{"node_name", settings.node_name}}});
      break;
    case MetricKind::worker:
      for (int worker = 1; worker <= settings.workers; ++worker) {
        const std::string number = std::to_string(worker);
        series.push_back({{{"node_name", settings.node_name}, {"worker_num", number}},
                          {{"node_name", settings.node_name}, {"worker_num", number}}});
      }
      break;
    case MetricKind::depot:
      for (const auto& depot : depot_ids) series.push_back({{{"depot_id", depot}}, {{"depot_id", depot}}});
      break;
    case MetricKind::plain:
      series.push_back({});
      break;
  }
  return series;
}

asio::awaitable<void> prepare(const DownsamplingSettings& settings, const std::vector<std::string>& depot_ids) {
  auto client = co_await settings.redis.async_client();
  for (const auto& metric : settings.registry->get_metrics()) {
    // An empty rule list skips the raw series too, not just the companions.
    if (metric->downsampling().empty()) continue;
    for (const auto& [values, labels] : series_of(*metric, settings, depot_ids)) {
      const std::string key = metric->get_redis_key(values);
      co_await prepare_series(client, *metric, key, labels);
    }
  }
}

}  // namespace

asio::awaitable<void> prepare_series(redis::AsyncRedisClient& client, const Metric& metric, std::string key,
                                     redis::TimeSeriesLabels labels) {
  (void)co_await redis::time_series_create(client, key, metric.retention(), labels, redis::TimeSeriesDuplicates::sum);
  // Read once before the loop: each pass looks only at rules that lead to its own companion, so
  // changes for one rule name do not affect another.
  const auto rules = co_await redis::time_series_rules(client, key);
  for (const auto& rule : metric.downsampling()) {
    const std::string companion = key + ":" + rule.name;
    const std::int64_t bucket = get_time_bucket_duration(rule.name);
    const std::string aggregation(aggregation_name(rule.aggregation));
    (void)co_await redis::time_series_create(client, companion, rule.retention, labels,
                                             redis::TimeSeriesDuplicates::sum);
    // A rule counts as in place only if bucket and aggregation both match: 30000 avg found where
    // 60000 avg is wanted sets `other`.
    bool in_place = false;
    bool other = false;
    for (const auto& existing : rules) {
      if (existing.destination != companion) continue;
      if (existing.bucket_ms == bucket && existing.aggregation == aggregation) {
        in_place = true;
      } else {
        other = true;
      }
    }
    if (in_place) continue;
    // Deletion names only the two keys, so it has to come before the new rule between the same
    // keys is made.
    if (other) co_await redis::time_series_delete_rule(client, key, companion);
    co_await redis::time_series_create_rule(client, key, companion, aggregation, bucket);
  }
}

std::int64_t get_time_bucket_duration(std::string_view name) {
  for (const auto& [bucket, duration] : kTimeBuckets) {
    if (bucket == name) return duration;
  }
  throw kelm::exceptions::ValueError(fmt::format("Invalid name: {}", name));
}

void setup_metric_downsampling(const DownsamplingSettings& settings) {
  if (settings.server_role != "configserver" || !settings.registry) return;
  std::vector<std::string> depot_ids;
  if (settings.depot_ids) {
    try {
      depot_ids = settings.depot_ids();
    } catch (const std::exception& error) {
      kelm::logging::get_logger("vozarerid.metrics").error("Failed to get depot ids: {}", error.what());
    }
  }
  // On a loop of its own: the callers are set-up steps and methods on pool threads.
  asio::io_context loop(1);
  // The coroutine holds references to `settings` and `depot_ids`, which stay valid because this
  // frame blocks in run(). get() comes after run(), as nothing else drives the loop, and rethrows
  // what the coroutine threw.
  auto done = asio::co_spawn(loop, prepare(settings, depot_ids), asio::use_future);
  loop.run();
  done.get();
}

}  // namespace vozarerid::metrics
