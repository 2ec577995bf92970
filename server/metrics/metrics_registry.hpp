#pragma once
// The daemon's metrics: the catalogue of 23 (8 of the node, 14 of each worker, 1 of each depot)
// and the registry through which the collectors, the downsampling and the readers find them. One
// registry is built per process, from the options, and handed to what needs it.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/metrics/metric.hpp"

namespace vozarerid::config {
class Config;
}
namespace vozarerid::redis {
class RedisAccess;
}

namespace vozarerid::metrics {

// A catalogue entry: the kind and the definition.
struct CatalogueEntry {
  MetricKind kind;
  MetricDefinition definition;
};
// The catalogue in its order (that of registration, dashboard panels and downsampling).
const std::vector<CatalogueEntry>& metric_catalogue();

class MetricsRegistry {
 public:
  // Registers the catalogue less `disabled` ids, with the key prefixes "<stats_key>:<id>"
  // (`stats_key` is the Redis key of type "stats", "vozarerid:stats" by default).
  MetricsRegistry(std::string stats_key, const std::vector<std::string>& disabled = {});

  // Adds the metric under its id; one with an id already present takes the earlier one's place.
  void register_metric(std::shared_ptr<Metric> metric);

  std::vector<std::string> get_metric_ids() const;
  // In registration order; with kinds, only the metrics of those kinds.
  std::vector<std::shared_ptr<const Metric>> get_metrics(std::initializer_list<MetricKind> kinds = {}) const;
  // kelm::exceptions::ValueError "Metric with id '<id>' not found".
  const Metric& get_metric_by_id(std::string_view id) const;
  // The first metric whose name pattern matches the whole name; kelm::exceptions::ValueError
  // "Metric with name '<name>' not found".
  const Metric& get_metric_by_name(std::string_view name) const;
  // The first metric whose key prefix is the key or is followed in it by ":" (a companion key
  // resolves to its metric); kelm::exceptions::ValueError "Metric with redis key '<key>' not found".
  const Metric& get_metric_by_redis_key(std::string_view key) const;

  const std::string& stats_key() const { return stats_key_; }

 private:
  std::string stats_key_;
  std::vector<std::shared_ptr<Metric>> metrics_;
};

// The registry of a process: the catalogue less option disabled-metrics, under the Redis prefix.
std::shared_ptr<const MetricsRegistry> make_metrics_registry(const config::Config& config,
                                                             const redis::RedisAccess& redis);

}  // namespace vozarerid::metrics
