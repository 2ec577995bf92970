#pragma once
// The daemon as data source of its Grafana dashboard: the protocol of Grafana's JSON data-source
// plugin below "/metrics/grafana" (a connection test, a search over the series' display names and
// a query of their samples, read from the downsampled companion that the time range calls for),
// and the data-source record and dashboard that are installed into Grafana.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/types/value.hpp"
#include "server/application/app.hpp"
#include "server/grafana/grafana_settings.hpp"
#include "server/metrics/metric.hpp"

namespace vozarerid::metrics {
class MetricsRegistry;
}

namespace vozarerid::grafana {

inline constexpr std::string_view kGrafanaDashboardUid = "vozarerid_main";
inline constexpr std::string_view kGrafanaDataSourceName = "vozarerid";

struct GrafanaWorker {
  std::string node_name;
  std::int64_t worker_num = 0;
  auto operator<=>(const GrafanaWorker&) const = default;
};

// The live workers of all nodes (their state records in Redis), by node name and number.
boost::asio::awaitable<std::vector<GrafanaWorker>> get_workers(const redis::RedisAccess& redis);
std::set<std::string> get_nodes(const std::vector<GrafanaWorker>& workers);

// Milliseconds to the nearest multiple of 5000 (a tie to the even multiple).
std::int64_t align_timestamp(std::int64_t timestamp);
// Milliseconds since the epoch of an ISO 8601 date and time ("Z" or an offset; none: local time),
// whole seconds. kelm::exceptions::ValueError for another text.
std::int64_t grafana_time_ms(std::string_view text);

// The parts of a query request that are answered; kelm::exceptions::RequestValidationError for a
// body that is no query request.
struct GrafanaQueryTarget {
  std::string type;
  std::string target;
};
struct GrafanaQuery {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::int64_t interval_ms = 0;
  std::vector<GrafanaQueryTarget> targets;
};
GrafanaQuery parse_grafana_query(const kelm::types::Value& body);

// The series one target reads: its key and bucket, and whether its values become a rate per second.
struct SeriesChoice {
  std::string key;
  std::int64_t bucket = 0;
  bool rate = false;
};
// None for a target that names no metric (a display name first, then a series key).
std::optional<SeriesChoice> choose_series(const metrics::MetricsRegistry& registry, std::string_view target,
                                          std::int64_t from, std::int64_t to, std::int64_t now,
                                          std::int64_t interval_ms);

// The display names of every series, sorted.
std::vector<std::string> search_names(const metrics::MetricsRegistry& registry,
                                      const std::vector<GrafanaWorker>& workers,
                                      const std::vector<std::string>& depot_ids);

kelm::types::Value get_panel(const metrics::GrafanaPanelConfig& panel_config, std::int64_t panel_id = 1,
                             std::int64_t pos_x = 0, std::int64_t pos_y = 0);
kelm::types::Value grafana_dashboard(const metrics::MetricsRegistry& registry, const std::vector<GrafanaWorker>& workers,
                                     const std::vector<std::string>& depot_ids);
// The dashboard of the live workers, nodes and depots.
boost::asio::awaitable<kelm::types::Value> grafana_dashboard_config(const GrafanaSettings& settings);
// The data-source record pointing Grafana at `data_source_url`.
kelm::types::Value grafana_datasource_record(std::string_view data_source_url);

// Mounts "/metrics/grafana/", "/metrics/grafana/search" and "/metrics/grafana/query".
void metrics_setup(application::VozareridApp& app, GrafanaSettings settings);

}  // namespace vozarerid::grafana
