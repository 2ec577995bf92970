/*
 * Holds the fixed table of built-in metrics and the registry that looks metrics up by id, display
 * name or Redis key. Constant rows are checked at compile time against the ids the configuration
 * knows, then turned once into definitions shared by all registries. Each registry builds metric
 * objects of its own from them, leaves out the disabled ids and gives every metric its key prefix
 * on registration. Lookups walk the metrics in registration order and throw a ValueError when none
 * fits.
 */
#include "server/metrics/metrics_registry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "server/config/config.hpp"
#include "server/config/metric_ids.hpp"
#include "server/redis/redis_access.hpp"

namespace vozarerid::metrics {
namespace {

using enum AggregationType;
using enum ZeroIfMissingType;
// Raw retention in milliseconds: 2 * 3600 * 1000 = 7200000.
constexpr std::int64_t k2Hours = 7200000;
constexpr std::int64_t k24Hours = 86400000;

// Uses string views and plain values so that the whole table can be a compile-time constant;
// build_catalogue copies the texts into owning strings.
struct Row {
  MetricKind kind;
  // Becomes the part of the Redis key behind the stats key, so renaming an id leaves the series
  // stored under the old one behind.
  std::string_view id;
  // Its placeholders must be exactly the variables of `kind`. That is checked only at run time,
  // when the Metric constructor throws std::logic_error for a mismatch.
  std::string_view name;
  std::int64_t retention;
  AggregationType aggregation;
  ZeroIfMissingType zero_if_missing;
  bool time_related;
  // The dashboard panel.
  std::string_view type;
  std::string_view title;
  std::string_view unit;
  int decimals;
  bool stack;
  // Text rather than a number, because it holds either an integer such as "0" or the word "auto".
  std::string_view yaxis_min;
};

constexpr MetricKind kNode = MetricKind::node;
constexpr MetricKind kWorker = MetricKind::worker;
constexpr MetricKind kDepot = MetricKind::depot;
constexpr std::string_view kLine = "timeseries";
constexpr std::string_view kHeat = "heatmap";

// clang-format off
constexpr Row kCatalogue[] = {
  {kNode, "node:avg_load", "Average system load on {node_name}", k2Hours, AVG, NONE, false, kLine, "System load", "short", 2, false, "auto"},
  {kNode, "node:sum_network_bits_sent", "Average network bits sent on {node_name}", k2Hours, SUM, CONTINUOUS, true, kLine, "Network bits sent/s", "bps", 0, true, "auto"},
  {kNode, "node:sum_network_bits_received", "Average network bits received on {node_name}", k2Hours, SUM, CONTINUOUS, true, kLine, "Network bits received/s", "bps", 0, false, "auto"},
  {kNode, "node:avg_redis_connections", "Average Redis connections for {node_name}", k2Hours, AVG, CONTINUOUS, false, kLine, "Redis connections", "short", 0, false, "auto"},
  {kNode, "node:avg_redis_cpu_time", "Average Redis CPU time for {node_name}", k2Hours, AVG, NONE, false, kLine, "Redis CPU", "short", 2, false, "auto"},
  {kNode, "node:avg_redis_memory_used", "Average Redis memory usage for {node_name}", k2Hours, AVG, NONE, false, kLine, "Redis memory usage", "decbytes", 2, false, "auto"},
  {kNode, "node:avg_mysql_processes", "Average running MySQL processes for {node_name}", k2Hours, AVG, CONTINUOUS, false, kLine, "MySQL processes", "short", 0, false, "auto"},
  {kNode, "node:avg_mysql_queries", "Average running MySQL queries for {node_name}", k2Hours, AVG, CONTINUOUS, false, kLine, "MySQL queries", "short", 0, false, "auto"},
  {kWorker, "worker:sum_jsonrpc_requests", "Incoming JSONRPC requests by worker {worker_num} on {node_name}", k24Hours, SUM, CONTINUOUS, true, kLine, "JSONRPC Requests", "short", 0, true, "0"},
  {kWorker, "worker:sum_jsonrpc_number", "Average RPCs processed by worker {worker_num} on {node_name}", k24Hours, SUM, CONTINUOUS, true, kLine, "JSONRPCs/s", "short", 0, true, "0"},
  {kWorker, "worker:avg_jsonrpc_duration", "Average duration of RPCs processed by worker {worker_num} on {node_name}", k24Hours, AVG, ONE, false, kHeat, "JSONRPC duration", "s", 0, false, "auto"},
  {kWorker, "worker:avg_mem_allocated", "Average memory usage of worker {worker_num} on {node_name}", k2Hours, AVG, NONE, false, kLine, "Worker memory usage", "decbytes", 2, true, "auto"},
  {kWorker, "worker:avg_cpu_percent", "Average CPU usage of worker {worker_num} on {node_name}", k2Hours, AVG, NONE, false, kLine, "Worker CPU usage", "percent", 1, true, "auto"},
  {kWorker, "worker:avg_thread_number", "Average threads of worker {worker_num} on {node_name}", k2Hours, AVG, NONE, false, kLine, "Worker threads", "short", 0, true, "auto"},
  {kWorker, "worker:avg_filehandle_number", "Average filehandles of worker {worker_num} on {node_name}", k2Hours, AVG, NONE, false, kLine, "Worker filehandles", "short", 0, true, "auto"},
  {kWorker, "worker:avg_connection_number", "Average connections of worker {worker_num} on {node_name}", k2Hours, AVG, NONE, false, kLine, "Worker connections", "short", 0, true, "auto"},
  {kWorker, "worker:sum_http_request_number", "Average HTTP requests of worker {worker_num} on {node_name}", k2Hours, SUM, CONTINUOUS, true, kLine, "HTTP requests/s", "short", 0, true, "auto"},
  {kWorker, "worker:avg_http_request_bytes", "Average HTTP request size of worker {worker_num} on {node_name}", k2Hours, AVG, ONE, false, kLine, "HTTP request size", "decbytes", 0, true, "auto"},
  {kWorker, "worker:avg_http_response_bytes", "Average HTTP response size of worker {worker_num} on {node_name}", k2Hours, AVG, ONE, false, kLine, "HTTP response size", "decbytes", 0, true, "auto"},
  {kWorker, "worker:avg_http_request_duration", "Average duration of HTTP requests processed by worker {worker_num} on {node_name}", k2Hours, AVG, ONE, false, kHeat, "HTTP request duration", "s", 0, false, "auto"},
  {kWorker, "worker:sum_messagebus_messages_sent", "Average messagebus messages sent by worker {worker_num} on {node_name}", k2Hours, SUM, CONTINUOUS, true, kLine, "Messagebus messages sent/s", "short", 0, true, "auto"},
  {kWorker, "worker:sum_messagebus_messages_received", "Average messagebus messages received by worker {worker_num} on {node_name}", k2Hours, SUM, CONTINUOUS, true, kLine, "Messagebus messages received/s", "short", 0, true, "auto"},
  {kDepot, "depot:avg_product_data_transfer_slots", "Number of used product data transfer slots for depot {depot_id}", k2Hours, AVG, CONTINUOUS, false, kLine, "Product data transfer slots", "short", 0, true, "auto"},
};
// clang-format on

static_assert(std::size(kCatalogue) == config::kAllMetricIds.size());
// Compares position by position, so a new metric has to go to the same place in both lists. The
// size check above comes first and keeps the index within the list of ids.
constexpr bool catalogue_follows_the_option_choices() {
  for (std::size_t i = 0; i < std::size(kCatalogue); ++i) {
    if (kCatalogue[i].id != config::kAllMetricIds[i]) return false;
  }
  return true;
}
static_assert(catalogue_follows_the_option_choices(), "the choices of disabled-metrics are the catalogue's ids");

// Leaves `downsampling` unset in each definition, so all built-in metrics get the default minute,
// hour and day companions.
std::vector<CatalogueEntry> build_catalogue() {
  std::vector<CatalogueEntry> entries;
  for (const Row& row : kCatalogue) {
    MetricDefinition definition;
    definition.id = row.id;
    definition.name = row.name;
    definition.aggregation = row.aggregation;
    definition.retention = row.retention;
    definition.zero_if_missing = row.zero_if_missing;
    definition.time_related = row.time_related;
    definition.grafana_config = GrafanaPanelConfig{std::string(row.type), std::string(row.title), std::string(row.unit),
                                                   row.decimals, row.stack, std::string(row.yaxis_min)};
    // The definition is created afresh in each pass, so moving it out here leaves nothing behind
    // for the next row.
    entries.push_back({row.kind, std::move(definition)});
  }
  return entries;
}

}  // namespace

// Built on the first call and kept until the program ends. Initialisation of a local static is
// thread-safe, so first calls from several threads at once are fine.
const std::vector<CatalogueEntry>& metric_catalogue() {
  static const std::vector<CatalogueEntry> catalogue = build_catalogue();
  return catalogue;
}

// The stats key is set before the body runs because register_metric builds each prefix from it. An
// id in `disabled` that no entry has is simply without effect.
MetricsRegistry::MetricsRegistry(std::string stats_key, const std::vector<std::string>& disabled)
    : stats_key_(std::move(stats_key)) {
  for (const auto& entry : metric_catalogue()) {
    if (std::find(disabled.begin(), disabled.end(), entry.definition.id) != disabled.end()) continue;
    // A new object with a copy of the definition: the key prefix is stored in the metric, so two
    // registries with different stats keys cannot share one.
    register_metric(std::make_shared<Metric>(entry.kind, entry.definition));
  }
}

// The pointer must not be null, and any prefix the metric already had is overwritten. With the
// stats key "p:stats", the metric "node:avg_load" gets "p:stats:node:avg_load".
void MetricsRegistry::register_metric(std::shared_ptr<Metric> metric) {
  metric->set_redis_key_prefix(stats_key_ + ":" + metric->id());
  // A metric with a known id takes the place of the earlier one, which keeps ids unique and the
  // order unchanged.
  const auto it = std::find_if(metrics_.begin(), metrics_.end(), [&](const auto& m) { return m->id() == metric->id(); });
  if (it != metrics_.end()) {
    *it = std::move(metric);
  } else {
    metrics_.push_back(std::move(metric));
  }
}

std::vector<std::string> MetricsRegistry::get_metric_ids() const {
  std::vector<std::string> ids;
  for (const auto& metric : metrics_) ids.push_back(metric->id());
  return ids;
}

// An empty list of kinds selects all metrics. The result shares ownership, so its metrics stay
// alive even if one is replaced in the registry later.
std::vector<std::shared_ptr<const Metric>> MetricsRegistry::get_metrics(std::initializer_list<MetricKind> kinds) const {
  std::vector<std::shared_ptr<const Metric>> found;
  for (const auto& metric : metrics_) {
    if (kinds.size() == 0 || std::find(kinds.begin(), kinds.end(), metric->kind()) != kinds.end()) found.push_back(metric);
  }
  return found;
}

// The reference is to an object the registry holds; registering another metric under the same id
// can end its life. A disabled metric is not found here, just like an unknown id.
const Metric& MetricsRegistry::get_metric_by_id(std::string_view id) const {
  for (const auto& metric : metrics_) {
    if (metric->id() == id) return *metric;
  }
  throw kelm::exceptions::ValueError(fmt::format("Metric with id '{}' not found", id));
}

// The first metric whose matcher accepts the name wins, so display names must differ in their
// literal text, not just in their placeholders.
const Metric& MetricsRegistry::get_metric_by_name(std::string_view name) const {
  for (const auto& metric : metrics_) {
    if (metric->matches_name(name)) return *metric;
  }
  throw kelm::exceptions::ValueError(fmt::format("Metric with name '{}' not found", name));
}

const Metric& MetricsRegistry::get_metric_by_redis_key(std::string_view key) const {
  for (const auto& metric : metrics_) {
    const std::string& prefix = metric->redis_key_prefix();
    // The prefix must end where the key ends or at a ":", so "p:stats:node:avg_loads" is not taken
    // for "p:stats:node:avg_load". Testing the size first keeps the index inside the key. Keys of
    // companions are accepted too, as their suffix follows a ":".
    if (key.starts_with(prefix) && (key.size() == prefix.size() || key[prefix.size()] == ':')) return *metric;
  }
  throw kelm::exceptions::ValueError(fmt::format("Metric with redis key '{}' not found", key));
}

std::shared_ptr<const MetricsRegistry> make_metrics_registry(const config::Config& config,
                                                             const redis::RedisAccess& redis) {
  // Returned as const, so the set of metrics is settled here: register_metric cannot be called
  // through this pointer.
  return std::make_shared<const MetricsRegistry>(redis.key("stats"), config.get_string_list("disabled_metrics"));
}

}  // namespace vozarerid::metrics
