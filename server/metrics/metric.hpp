#pragma once
// One metric of the daemon: its id, display name, how values become samples, and the layout of
// its time-series keys "<prefix>:stats:<id>[:<variable value>...]" with the downsampled
// companions "<series key>:<rule name>". The kind of a metric decides its variables.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::types {
class Pattern;
}

namespace vozarerid::metrics {

// How the values that arrive within one collection interval become one sample.
enum class AggregationType { SUM, AVG };
std::string_view aggregation_name(AggregationType type);  // "sum", "avg"

// What a collector writes for an interval in which no value arrived.
enum class ZeroIfMissingType { NONE, ONE, CONTINUOUS };

// How a metric is drawn on the generated dashboard.
struct GrafanaPanelConfig {
  std::string type = "timeseries";  // or "heatmap"
  std::string title;
  std::string unit = "short";
  int decimals = 0;
  bool stack = false;
  // An integer, or "auto" for no fixed minimum of the value axis.
  std::string yaxis_min = "auto";
};

// A downsampled companion: its name (a time bucket), retention in milliseconds and aggregation.
struct DownsamplingRule {
  std::string name;
  std::int64_t retention = 0;
  AggregationType aggregation = AggregationType::AVG;
};
// minute for a day, hour for 60 days, day for 1460 days, all averaged.
const std::vector<DownsamplingRule>& default_downsampling();

// The kinds of metric differ only in their variables: a node metric has "node_name", a worker
// metric "node_name" and "worker_num", a depot metric "depot_id", a plain one none.
enum class MetricKind { plain, node, worker, depot };

// Variable name to value.
using MetricValues = std::map<std::string, std::string, std::less<>>;

struct MetricDefinition {
  std::string id;
  // With one "{<variable>}" per variable of the kind.
  std::string name;
  AggregationType aggregation = AggregationType::AVG;
  std::int64_t retention = 0;
  ZeroIfMissingType zero_if_missing = ZeroIfMissingType::NONE;
  bool time_related = false;
  std::optional<GrafanaPanelConfig> grafana_config = {};
  // None given: the default list.
  std::optional<std::vector<DownsamplingRule>> downsampling = {};
};

class Metric {
 public:
  // std::logic_error when the name's placeholders are not the kind's variables.
  Metric(MetricKind kind, MetricDefinition definition, std::string redis_key_prefix = {});
  ~Metric();
  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;

  MetricKind kind() const { return kind_; }
  const std::vector<std::string>& variables() const;
  const std::string& id() const { return definition_.id; }
  const std::string& name() const { return definition_.name; }
  AggregationType aggregation() const { return definition_.aggregation; }
  std::int64_t retention() const { return definition_.retention; }
  ZeroIfMissingType zero_if_missing() const { return definition_.zero_if_missing; }
  bool time_related() const { return definition_.time_related; }
  const std::optional<GrafanaPanelConfig>& grafana_config() const { return definition_.grafana_config; }
  const std::vector<DownsamplingRule>& downsampling() const;

  // "<prefix>:stats:<id>".
  const std::string& redis_key_prefix() const { return redis_key_prefix_; }
  void set_redis_key_prefix(std::string prefix);
  // The key prefix followed by ":{<variable>}" for each variable.
  const std::string& redis_key() const { return redis_key_; }

  // No values: the key prefix; otherwise the key of the series of those values.
  // kelm::exceptions::ValueError when a variable has no value.
  std::string get_redis_key(const MetricValues& values = {}) const;
  std::string get_name(const MetricValues& values) const;
  // What a series key carries: the parts behind the key prefix, split at ":", one per variable.
  MetricValues get_vars_by_redis_key(std::string_view key) const;
  std::string get_name_by_redis_key(std::string_view key) const;
  // kelm::exceptions::ValueError "Name not found '<name>'" for a name of another metric.
  MetricValues get_vars_by_name(std::string_view name) const;
  bool matches_name(std::string_view name) const;

 private:
  std::string fill(const std::string& pattern, const MetricValues& values) const;

  MetricKind kind_;
  MetricDefinition definition_;
  std::unique_ptr<kelm::types::Pattern> name_regex_;
  // The variables in the order the name shows them (the matcher's groups).
  std::vector<std::string> name_variables_;
  std::string redis_key_prefix_;
  std::string redis_key_;
};

// The kinds by their names in the catalogue.
struct NodeMetric : Metric {
  explicit NodeMetric(MetricDefinition definition) : Metric(MetricKind::node, std::move(definition)) {}
};
struct WorkerMetric : Metric {
  explicit WorkerMetric(MetricDefinition definition) : Metric(MetricKind::worker, std::move(definition)) {}
};
struct DepotMetric : Metric {
  explicit DepotMetric(MetricDefinition definition) : Metric(MetricKind::depot, std::move(definition)) {}
};

}  // namespace vozarerid::metrics
