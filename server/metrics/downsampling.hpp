#pragma once
// The time series of the registered metrics on a configuration server: each raw series and its
// downsampled companions created with retention and labels, and the compaction rules between them
// kept right. Idempotent: a second run only finds everything in place.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/redis/redis_access.hpp"
#include "server/redis/time_series.hpp"

namespace vozarerid::metrics {

class Metric;
class MetricsRegistry;

// The length of a time bucket by name ("second" … "year"); kelm::exceptions::ValueError
// "Invalid name: <name>" for another name.
std::int64_t get_time_bucket_duration(std::string_view name);

struct DownsamplingSettings {
  redis::RedisAccess redis;
  std::shared_ptr<const MetricsRegistry> registry;
  std::string server_role;
  std::string node_name;
  // Worker series are prepared for the workers 1 … `workers` of this node.
  int workers = 1;
  // The ids of the depot servers, read when the series are prepared. A failure is logged ("Failed
  // to get depot ids: <error>") and the setup goes on without depots.
  std::function<std::vector<std::string>()> depot_ids;
};

// Nothing outside a configuration server. Redis errors end the setup (its callers log them).
void setup_metric_downsampling(const DownsamplingSettings& settings);

// The series `key` of `metric` with `labels`, its downsampled companions and the rules between
// them, each made or put right where missing or different.
boost::asio::awaitable<void> prepare_series(redis::AsyncRedisClient& client, const Metric& metric, std::string key,
                                            redis::TimeSeriesLabels labels);

}  // namespace vozarerid::metrics
