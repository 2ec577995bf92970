#include "server/grafana/data_source.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "common/async/run_blocking.hpp"
#include "common/exceptions/errors.hpp"
#include "common/exceptions/request_validation_error.hpp"
#include "common/logging/logger.hpp"
#include "common/types/json.hpp"
#include "common/utils/body_codec.hpp"
#include "server/metrics/downsampling.hpp"
#include "server/metrics/metrics_registry.hpp"
#include "server/redis/client.hpp"
#include "server/redis/errors.hpp"
#include "server/redis/operations.hpp"
#include "server/redis/time_series.hpp"
#include "server/rest/rest.hpp"

namespace vozarerid::grafana {

namespace asio = boost::asio;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using metrics::MetricKind;

namespace {

// Samples are written every 5 seconds: the grid of every answered timestamp.
constexpr std::int64_t kSampleStepMs = 5000;

kelm::logging::KELMLogger& source_log() { return kelm::logging::get_logger("vozarerid.metrics.grafana"); }

Value parse_json(std::string_view text) { return kelm::utils::decode_body(text, "json"); }

constexpr std::string_view kDashboardTemplate = R"json({
  "id": null, "uid": "vozarerid_main",
  "annotations": {"list": [{"builtIn": 1, "datasource": "-- Grafana --", "enable": true, "hide": true,
    "iconColor": "rgba(0, 211, 255, 1)", "name": "Annotations & Alerts", "type": "dashboard"}]},
  "timezone": "browser", "title": "vozarerid main dashboard", "editable": true, "gnetId": null,
  "graphTooltip": 0, "links": [], "panels": [], "refresh": "1m", "schemaVersion": 22, "version": 12,
  "style": "dark", "tags": [], "templating": {"list": []}, "time": {"from": "now-5m", "to": "now"},
  "timepicker": {"refresh_intervals": ["1s", "5s", "10s", "30s", "1m", "5m", "15m", "30m", "1h", "2h", "1d"]},
  "variables": {"list": []}
})json";

constexpr std::string_view kTimeseriesPanelTemplate = R"json({
  "type": "timeseries", "title": "", "gridPos": {"h": 12, "w": 8, "x": 0, "y": 0}, "datasource": "vozarerid",
  "id": 0, "targets": [],
  "options": {"tooltip": {"mode": "multi", "sort": "none"},
    "legend": {"showLegend": true, "displayMode": "table", "placement": "bottom", "calcs": ["last", "mean", "max"]}},
  "fieldConfig": {
    "defaults": {
      "custom": {"drawStyle": "line", "lineInterpolation": "linear", "barAlignment": 0, "lineWidth": 1,
        "fillOpacity": 17, "gradientMode": "none", "spanNulls": false, "insertNulls": false, "showPoints": "auto",
        "pointSize": 5, "stacking": {"mode": "none", "group": "A"}, "axisPlacement": "auto", "axisLabel": "",
        "axisColorMode": "text", "axisBorderShow": false, "scaleDistribution": {"type": "linear"},
        "axisCenteredZero": false, "hideFrom": {"tooltip": false, "viz": false, "legend": false},
        "thresholdsStyle": {"mode": "off"}},
      "color": {"mode": "palette-classic"}, "mappings": [],
      "thresholds": {"mode": "absolute", "steps": [{"value": null, "color": "green"}]}, "unit": "decbytes"},
    "overrides": [{"matcher": {"id": "byName", "options": "Total"},
      "properties": [{"id": "custom.drawStyle", "value": "points"}, {"id": "custom.pointSize", "value": 1}]}]},
  "transformations": [{"id": "calculateField",
    "options": {"mode": "reduceRow", "reduce": {"reducer": "sum"}, "alias": "Total"}}]
})json";

constexpr std::string_view kHeatmapPanelTemplate = R"json({
  "datasource": "vozarerid",
  "fieldConfig": {"defaults": {"custom": {"scaleDistribution": {"type": "linear"},
    "hideFrom": {"tooltip": false, "viz": false, "legend": false}}, "fieldMinMax": false}, "overrides": []},
  "gridPos": {"h": 12, "w": 8, "x": 0, "y": 0}, "id": 0,
  "options": {"calculate": true, "yAxis": {"axisPlacement": "left", "reverse": false, "unit": "s", "min": 0},
    "rowsFrame": {"layout": "auto"},
    "color": {"mode": "opacity", "fill": "green", "scale": "exponential", "exponent": 0.5, "scheme": "Greens",
      "steps": 128, "reverse": false, "min": 0},
    "cellGap": 0.5, "filterValues": {"le": 1e-09},
    "tooltip": {"mode": "none", "yHistogram": false, "showColorScale": false},
    "legend": {"show": true, "showLegend": true}, "exemplars": {"color": "rgba(255,0,255,0.7)"},
    "calculation": {"xBuckets": {"mode": "count", "value": "4"}, "yBuckets": {"scale": {"type": "log", "log": 2}}}},
  "targets": [], "title": "", "type": "heatmap", "tooltipDecimals": 0
})json";

Map& map_at(Value& value, std::string_view key) { return value.as_map().at(key).as_map(); }

// The display names of a metric's series, in the order of the workers, nodes or depots.
std::vector<std::string> series_names(const metrics::Metric& metric, const std::vector<GrafanaWorker>& workers,
                                      const std::set<std::string>& nodes, const std::vector<std::string>& depot_ids) {
  std::vector<std::string> names;
  switch (metric.kind()) {
    case MetricKind::worker:
      for (const GrafanaWorker& worker : workers) {
        names.push_back(
            metric.get_name({{"node_name", worker.node_name}, {"worker_num", std::to_string(worker.worker_num)}}));
      }
      break;
    case MetricKind::node:
      for (const std::string& node : nodes) names.push_back(metric.get_name({{"node_name", node}}));
      break;
    case MetricKind::depot:
      for (const std::string& depot : depot_ids) names.push_back(metric.get_name({{"depot_id", depot}}));
      break;
    case MetricKind::plain:
      names.push_back(metric.get_name({}));
      break;
  }
  return names;
}

const Value& required(const Map& map, std::string_view key, bool (Value::*kind)() const noexcept, std::string_view what) {
  const Value* value = map.find(key);
  if (value == nullptr) throw kelm::exceptions::RequestValidationError(fmt::format("{} is required", what));
  if (!((*value).*kind)()) throw kelm::exceptions::RequestValidationError(fmt::format("{} has the wrong type", what));
  return *value;
}

std::int64_t time_field(const Map& range, std::string_view key) {
  const std::string& text = required(range, key, &Value::is_string, fmt::format("range.{}", key)).as_string();
  try {
    return grafana_time_ms(text);
  } catch (const kelm::exceptions::ValueError& error) {
    throw kelm::exceptions::RequestValidationError(fmt::format("range.{}: {}", key, error.what()));
  }
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

application::Response json_response(int status, std::string body) {
  return application::Response{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

application::Response error_response(const std::exception_ptr& error) {
  auto [status, body] = rest::rest_error_body(error, std::nullopt);
  return json_response(status, kelm::utils::encode_body(Value(std::move(body)), "json"));
}

struct TargetSamples {
  std::string target;
  bool rate = false;
  std::vector<redis::TimeSeriesSample> samples;
};

// A number as the JSON writer prints it: shortest round-trip digits, with a fraction when
// positional; the writer itself for the rare other forms.
void append_json_double(std::string& out, double value) {
  const double magnitude = std::fabs(value);
  if (std::isfinite(value) && magnitude < 1e16 && (magnitude >= 1e-4 || value == 0)) {
    char digits[32];
    char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const std::string_view text(digits, static_cast<std::size_t>(end - digits));
    if (text.find('e') == std::string_view::npos) {
      out += text;
      if (text.find('.') == std::string_view::npos) out += ".0";
      return;
    }
  }
  kelm::types::json_encode(Value(value), out);
}

// [{"target": ..., "datapoints": [[value, timestamp], ...]}, ...]
std::string query_answer(const std::vector<TargetSamples>& answered) {
  std::size_t samples = 0;
  for (const TargetSamples& entry : answered) samples += entry.samples.size();
  std::string out;
  out.reserve(64 * answered.size() + 40 * samples);
  out += '[';
  for (std::size_t i = 0; i < answered.size(); ++i) {
    const TargetSamples& entry = answered[i];
    if (i > 0) out += ',';
    out += R"({"target":)";
    kelm::utils::encode_body(Value(entry.target), "json", out);
    out += R"(,"datapoints":[)";
    for (std::size_t j = 0; j < entry.samples.size(); ++j) {
      if (j > 0) out += ',';
      const double value = entry.rate ? entry.samples[j].value / 5.0 : entry.samples[j].value;
      out += '[';
      append_json_double(out, value);
      out += ',';
      char stamp[24];
      out.append(stamp, static_cast<std::size_t>(
                            std::to_chars(stamp, stamp + sizeof stamp, align_timestamp(entry.samples[j].timestamp)).ptr - stamp));
      out += ']';
    }
    out += "]}";
  }
  out += ']';
  return out;
}

// More samples than this are turned into JSON in the pool.
constexpr std::size_t kPoolAnswerSamples = 20000;

}  // namespace

asio::awaitable<std::vector<GrafanaWorker>> get_workers(const redis::RedisAccess& redis) {
  const std::string prefix = redis.key("state") + ":workers:";
  auto client = co_await redis.async_client();
  const std::vector<std::string> keys = co_await client.scan_keys(redis::escape_glob(prefix) + "*", 1000);
  std::vector<GrafanaWorker> workers;
  for (const std::string& key : keys) {
    const std::size_t last = key.rfind(':');
    const std::size_t before = last == std::string::npos || last == 0 ? std::string::npos : key.rfind(':', last - 1);
    if (before == std::string::npos) continue;
    GrafanaWorker worker;
    worker.node_name = key.substr(before + 1, last - before - 1);
    try {
      worker.worker_num = std::stoll(key.substr(last + 1));
    } catch (const std::exception&) {
      continue;
    }
    workers.push_back(std::move(worker));
  }
  std::sort(workers.begin(), workers.end());
  co_return workers;
}

std::set<std::string> get_nodes(const std::vector<GrafanaWorker>& workers) {
  std::set<std::string> nodes;
  for (const GrafanaWorker& worker : workers) nodes.insert(worker.node_name);
  return nodes;
}

std::int64_t align_timestamp(std::int64_t timestamp) {
  return kSampleStepMs * static_cast<std::int64_t>(std::nearbyint(static_cast<double>(timestamp) / kSampleStepMs));
}

std::int64_t grafana_time_ms(std::string_view text) {
  const auto invalid = [text] { return kelm::exceptions::ValueError(fmt::format("Invalid isoformat string: '{}'", text)); };
  const auto digits = [&](std::size_t at, std::size_t count) {
    if (at + count > text.size()) throw invalid();
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') throw invalid();
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  std::tm tm{};
  tm.tm_year = digits(0, 4) - 1900;
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') throw invalid();
  tm.tm_mon = digits(5, 2) - 1;
  tm.tm_mday = digits(8, 2);
  std::size_t at = 10;
  if (at < text.size()) {
    if (text[at] != 'T' && text[at] != ' ') throw invalid();
    tm.tm_hour = digits(at + 1, 2);
    at += 3;
    if (at < text.size() && text[at] == ':') {
      tm.tm_min = digits(at + 1, 2);
      at += 3;
      if (at < text.size() && text[at] == ':') {
        tm.tm_sec = digits(at + 1, 2);
        at += 3;
        if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
          ++at;
          const std::size_t start = at;
          while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
          if (at == start) throw invalid();
        }
      }
    }
  }
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) {
    throw invalid();
  }
  std::optional<int> offset_seconds;
  if (at < text.size()) {
    if (text[at] == 'Z' && at + 1 == text.size()) {
      offset_seconds = 0;
    } else if (text[at] == '+' || text[at] == '-') {
      const int sign = text[at] == '-' ? -1 : 1;
      const int hours = digits(at + 1, 2);
      std::size_t minutes_at = at + 3;
      if (minutes_at < text.size() && text[minutes_at] == ':') ++minutes_at;
      const int minutes = minutes_at < text.size() ? digits(minutes_at, 2) : 0;
      if (minutes_at < text.size() && minutes_at + 2 != text.size()) throw invalid();
      if (hours > 23 || minutes > 59) throw invalid();
      offset_seconds = sign * (hours * 3600 + minutes * 60);
    } else {
      throw invalid();
    }
  }
  std::int64_t seconds = 0;
  if (offset_seconds) {
    seconds = static_cast<std::int64_t>(::timegm(&tm)) - *offset_seconds;
  } else {
    tm.tm_isdst = -1;
    seconds = static_cast<std::int64_t>(std::mktime(&tm));
  }
  return seconds * 1000;
}

GrafanaQuery parse_grafana_query(const Value& body) {
  if (!body.is_map()) throw kelm::exceptions::RequestValidationError("the query must be an object");
  const Map& query = body.as_map();
  (void)required(query, "app", &Value::is_string, "app");
  (void)required(query, "timezone", &Value::is_string, "timezone");
  const Map& range = required(query, "range", &Value::is_map, "range").as_map();
  (void)required(range, "raw", &Value::is_map, "range.raw");
  GrafanaQuery result;
  result.from = time_field(range, "from");
  result.to = time_field(range, "to");
  const Value& interval = required(query, "intervalMs", &Value::is_number, "intervalMs");
  if ((interval.is_double() && !(std::fabs(interval.as_double()) < 1e15)) || interval.kind() == kelm::types::Kind::UInt) {
    throw kelm::exceptions::RequestValidationError("intervalMs is out of range");
  }
  result.interval_ms = interval.is_int() ? interval.as_int() : std::llround(interval.as_double());
  if (result.interval_ms <= 0) throw kelm::exceptions::RequestValidationError("intervalMs must be positive");
  for (const Value& entry : required(query, "targets", &Value::is_list, "targets").as_list()) {
    if (!entry.is_map()) throw kelm::exceptions::RequestValidationError("a target must be an object");
    const Map& target = entry.as_map();
    (void)required(target, "refId", &Value::is_string, "targets.refId");
    result.targets.push_back({required(target, "type", &Value::is_string, "targets.type").as_string(),
                              required(target, "target", &Value::is_string, "targets.target").as_string()});
  }
  return result;
}

std::optional<SeriesChoice> choose_series(const metrics::MetricsRegistry& registry, std::string_view target,
                                          std::int64_t from, std::int64_t to, std::int64_t now,
                                          std::int64_t interval_ms) {
  const metrics::Metric* metric = nullptr;
  metrics::MetricValues values;
  try {
    metric = &registry.get_metric_by_name(target);
    values = metric->get_vars_by_name(target);
  } catch (const kelm::exceptions::ValueError&) {
    try {
      metric = &registry.get_metric_by_redis_key(target);
      values = metric->get_vars_by_redis_key(target);
    } catch (const kelm::exceptions::ValueError& error) {
      source_log().debug("{}", error.what());
      return std::nullopt;
    }
  }
  SeriesChoice choice;
  try {
    choice.key = metric->get_redis_key(values);
  } catch (const kelm::exceptions::ValueError& error) {
    source_log().debug("{}", error.what());
    return std::nullopt;
  }
  choice.rate = metric->time_related() && metric->aggregation() == metrics::AggregationType::SUM;
  std::vector<metrics::DownsamplingRule> rules = metric->downsampling();
  std::stable_sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) { return a.retention < b.retention; });
  const std::int64_t range = to - from;
  std::int64_t window = metric->retention();
  const metrics::DownsamplingRule* chosen = nullptr;
  if (range > window && !rules.empty()) {
    for (const auto& rule : rules) {
      if (rule.retention >= range) {
        chosen = &rule;
        window = rule.retention;
        break;
      }
    }
  }
  if (from + kSampleStepMs < now - window && !rules.empty()) {
    chosen = &rules.back();
    for (const auto& rule : rules) {
      if (from + kSampleStepMs >= now - rule.retention) {
        chosen = &rule;
        break;
      }
    }
  }
  if (chosen != nullptr) {
    choice.bucket = metrics::get_time_bucket_duration(chosen->name);
    choice.key += ":" + chosen->name;
  } else {
    choice.bucket = interval_ms;
  }
  return choice;
}

std::vector<std::string> search_names(const metrics::MetricsRegistry& registry, const std::vector<GrafanaWorker>& workers,
                                      const std::vector<std::string>& depot_ids) {
  const std::set<std::string> nodes = get_nodes(workers);
  std::vector<std::string> names;
  for (const auto& metric : registry.get_metrics()) {
    for (std::string& name : series_names(*metric, workers, nodes, depot_ids)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Value get_panel(const metrics::GrafanaPanelConfig& panel_config, std::int64_t panel_id, std::int64_t pos_x,
                std::int64_t pos_y) {
  const bool heatmap = panel_config.type == "heatmap";
  Value panel = parse_json(heatmap ? kHeatmapPanelTemplate : kTimeseriesPanelTemplate);
  Map& fields = panel.as_map();
  fields["id"] = Value(panel_id);
  map_at(panel, "gridPos")["x"] = Value(pos_x);
  map_at(panel, "gridPos")["y"] = Value(pos_y);
  fields["title"] = Value(panel_config.title);
  Map& defaults = map_at(panel, "fieldConfig").at("defaults").as_map();
  if (heatmap) {
    map_at(panel, "options").at("yAxis").as_map()["format"] = Value(panel_config.unit);
  } else {
    if (panel_config.stack) defaults.at("custom").as_map().at("stacking").as_map()["mode"] = Value("normal");
    defaults["decimals"] = Value(static_cast<std::int64_t>(panel_config.decimals));
    defaults["unit"] = Value(panel_config.unit);
  }
  if (panel_config.yaxis_min != "auto") {
    try {
      defaults["min"] = Value(static_cast<std::int64_t>(std::stoll(panel_config.yaxis_min)));
    } catch (const std::exception&) {
      defaults["min"] = Value(panel_config.yaxis_min);
    }
  }
  return panel;
}

Value grafana_dashboard(const metrics::MetricsRegistry& registry, const std::vector<GrafanaWorker>& workers,
                        const std::vector<std::string>& depot_ids) {
  const std::set<std::string> nodes = get_nodes(workers);
  Value dashboard = parse_json(kDashboardTemplate);
  List panels;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t position = 0;
  for (const auto& metric : registry.get_metrics()) {
    const std::int64_t panel_id = ++position;
    if (!metric->grafana_config()) continue;
    Value panel = get_panel(*metric->grafana_config(), panel_id, x, y);
    List targets;
    for (std::string& name : series_names(*metric, workers, nodes, depot_ids)) {
      const char ref = static_cast<char>(65 + targets.size());
      targets.push_back(Value(Map{{"refId", Value(std::string(1, ref))}, {"target", Value(std::move(name))},
                                  {"type", Value("timeserie")}}));
    }
    panel.as_map()["targets"] = Value(std::move(targets));
    const Map& grid = map_at(panel, "gridPos");
    x += grid.at("w").as_int();
    if (x >= 24) {
      x = 0;
      y += grid.at("h").as_int();
    }
    panels.push_back(std::move(panel));
  }
  dashboard.as_map()["panels"] = Value(std::move(panels));
  return dashboard;
}

asio::awaitable<Value> grafana_dashboard_config(const GrafanaSettings& settings) {
  const std::vector<GrafanaWorker> workers = co_await get_workers(settings.redis);
  std::vector<std::string> depot_ids;
  if (settings.depot_ids) depot_ids = co_await settings.depot_ids();
  co_return grafana_dashboard(*settings.registry, workers, depot_ids);
}

Value grafana_datasource_record(std::string_view data_source_url) {
  return Value(Map{{"orgId", Value(std::int64_t{1})},
                   {"name", Value(kGrafanaDataSourceName)},
                   {"type", Value("simpod-json-datasource")},
                   {"access", Value("proxy")},
                   {"url", Value(std::string(data_source_url) + "/metrics/grafana/")},
                   {"password", Value("")},
                   {"user", Value("")},
                   {"database", Value("")},
                   {"basicAuth", Value(true)},
                   {"isDefault", Value(false)},
                   {"jsonData", Value(Map{{"tlsSkipVerify", Value(false)}})},
                   {"readOnly", Value(false)}});
}

void metrics_setup(application::VozareridApp& app, GrafanaSettings settings) {
  auto shared = std::make_shared<const GrafanaSettings>(std::move(settings));
  app.add_route(
      "/metrics/grafana/",
      [](application::Request&, application::Responder& responder) -> asio::awaitable<void> {
        co_await responder.send(json_response(200, "null"));
      },
      {"GET"});
  app.add_route(
      "/metrics/grafana/search",
      [shared](application::Request&, application::Responder& responder) -> asio::awaitable<void> {
        application::Response answer;
        try {
          const std::vector<GrafanaWorker> workers = co_await get_workers(shared->redis);
          std::vector<std::string> depot_ids;
          if (shared->depot_ids) depot_ids = co_await shared->depot_ids();
          List names;
          for (std::string& name : search_names(*shared->registry, workers, depot_ids)) names.push_back(Value(std::move(name)));
          answer = json_response(200, kelm::utils::encode_body(Value(std::move(names)), "json"));
        } catch (...) {
          answer = error_response(std::current_exception());
        }
        co_await responder.send(std::move(answer));
      },
      {"GET", "POST"});
  app.add_route(
      "/metrics/grafana/query",
      [shared](application::Request& request, application::Responder& responder) -> asio::awaitable<void> {
        application::Response answer;
        std::exception_ptr failure;
        try {
          Value body;
          try {
            body = kelm::utils::decode_body(request.body, "json");
          } catch (const kelm::exceptions::ValueError& error) {
            throw kelm::exceptions::RequestValidationError(fmt::format("the body is no JSON: {}", error.what()));
          }
          const GrafanaQuery query = parse_grafana_query(body);
          const std::int64_t now = now_ms();
          std::vector<TargetSamples> answered;
          std::size_t total = 0;
          auto client = co_await shared->redis.async_client();
          for (const GrafanaQueryTarget& target : query.targets) {
            if (target.type != "timeserie") {
              source_log().warning("Unhandled target type: {}", target.type);
              continue;
            }
            const auto choice =
                choose_series(*shared->registry, target.target, query.from, query.to, now, query.interval_ms);
            if (!choice) continue;
            TargetSamples entry{target.target, choice->rate, {}};
            std::string error;
            try {
              auto samples = co_await redis::time_series_range_avg(client, choice->key, query.from, query.to, choice->bucket);
              if (samples) {
                entry.samples = std::move(*samples);
              } else {
                error = "TSDB: the key does not exist";
              }
            } catch (const redis::ResponseError& response) {
              error = response.what();
            }
            if (!error.empty()) {
              source_log().warning("Failed to execute command TS.RANGE {} {} {} AGGREGATION avg {}: {}", choice->key,
                                   query.from, query.to, choice->bucket, error);
            }
            total += entry.samples.size();
            answered.push_back(std::move(entry));
          }
          std::string text;
          if (total > kPoolAnswerSamples && shared->pool) {
            auto write_answer = [&answered] { return query_answer(answered); };
            text = co_await kelm::async::run_blocking(shared->pool, std::move(write_answer));
          } else {
            text = query_answer(answered);
          }
          answer = json_response(200, std::move(text));
        } catch (...) {
          failure = std::current_exception();
        }
        if (failure) answer = error_response(failure);
        co_await responder.send(std::move(answer));
      },
      {"GET", "POST"});
}

}  // namespace vozarerid::grafana
