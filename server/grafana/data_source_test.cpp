/*
 * Checks the Grafana data source in two layers. The plain tests call the time, query parsing,
 * series choice, naming and JSON building functions directly with fixed inputs, so they need
 * neither Redis nor a clock. The fixture then mounts the routes on an app, writes samples through
 * the time-series layer and sends requests straight into the app, with a sink collecting each
 * answer. Its routes and its sample writer share one metrics registry, so keys written by a test
 * are the keys the routes read. The time-series mode is set outside the fixture object, hence it
 * is chosen in SetUp and reset in TearDown.
 */
#include "server/grafana/data_source.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"
#include "common/exceptions/request_validation_error.hpp"
#include "common/testing/log_capture.hpp"
#include "common/utils/body_codec.hpp"
#include "server/metrics/metrics_registry.hpp"
#include "server/redis/test_support.hpp"
#include "server/redis/time_series.hpp"

namespace vozarerid::grafana {
namespace {

namespace asio = boost::asio;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using ::testing::ElementsAre;

// Milliseconds, like every timestamp, range and bucket in these tests.
constexpr std::int64_t kMinute = 60 * 1000;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

// Looks the display name up in a registry of its own instead of spelling it out, so the
// series-choice test keeps matching if the wording of a metric name changes.
std::string worker_name(std::string_view id, std::string_view node, int worker) {
  const metrics::MetricsRegistry registry("vozarerid:stats");
  return registry.get_metric_by_id(id).get_name({{"node_name", std::string(node)}, {"worker_num", std::to_string(worker)}});
}

TEST(GrafanaDataSource, TimestampsAlignToFiveSecondsWithTiesToEven) {
  // Ties show the rounding: 2500 is 0.5 steps and goes to 0, 7500 is 1.5 steps and goes to 2 steps
  // (10000), while 12500 is 2.5 steps and also goes to 2. Negative input mirrors this, -7500
  // becoming -10000.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {0, 0},         {2499, 0},      {2500, 0},      {2501, 5000},   {7500, 10000},
      {12500, 10000}, {12501, 15000}, {-2500, 0},     {-7500, -10000}, {1766000001234, 1766000000000}};
  for (const auto& [timestamp, aligned] : cases) EXPECT_EQ(align_timestamp(timestamp), aligned) << timestamp;
}

TEST(GrafanaDataSource, IsoTimesBecomeWholeSeconds) {
  // All but the last entry name the same instant: 11:30 at +01:30 and 08:00 at -0200 are both
  // 10:00 UTC. The .999 fraction is cut off, not rounded up, and seconds may be left out.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"2026-12-16T10:00:00Z", 1797415200000},
      {"2026-12-16T10:00:00.999Z", 1797415200000},
      {"2026-12-16T11:30:00+01:30", 1797415200000},
      {"2026-12-16T08:00:00-0200", 1797415200000},
      {"2026-12-16 10:00:00+00:00", 1797415200000},
      {"2026-12-16T10:00Z", 1797415200000},
      {"1970-01-01T00:00:01Z", 1000},
  };
  for (const auto& [text, ms] : cases) EXPECT_EQ(grafana_time_ms(text), ms) << text;
  // One defect each: no text, a relative time, an unknown zone letter, month 13, an incomplete
  // offset, hour 25, and a decimal point without digits.
  for (const char* bad : {"", "now-6h", "2026-12-16T10:00:00Y", "2026-13-01T00:00:00Z", "2026-12-16T10:00:00+1",
                          "2026-12-16T25:00:00Z", "2026-12-16T10:00:00.Z"}) {
    EXPECT_THROW(grafana_time_ms(bad), kelm::exceptions::ValueError) << bad;
  }
  // Without an offset: the server's local time.
  std::tm local{};
  // std::tm counts years from 1900 and months from 0, so 126 and 11 mean December 2026. With
  // tm_isdst at -1, mktime works out itself whether daylight saving time applies, which keeps the
  // expectation valid in whatever time zone the test runs.
  local.tm_year = 126;
  local.tm_mon = 11;
  local.tm_mday = 16;
  local.tm_hour = 10;
  local.tm_isdst = -1;
  EXPECT_EQ(grafana_time_ms("2026-12-16T10:00:00"), static_cast<std::int64_t>(std::mktime(&local)) * 1000);
}

// A complete, valid request body by default, so that a test can spoil exactly one part of it and
// know what caused the refusal. The times are passed as text because their parsing is under test
// as well.
Value query_body(std::string from, std::string to, Value targets, Value interval = Value(std::int64_t{5000})) {
  return Value(Map{{"app", "dashboard"},
                   {"range", Value(Map{{"from", std::move(from)}, {"to", std::move(to)}, {"raw", Value(Map{})}})},
                   {"intervalMs", std::move(interval)},
                   {"timezone", "browser"},
                   {"targets", std::move(targets)}});
}

// The refId is the same for each target built here; parsing accepts two targets that share it, but
// not one without it.
Value target(std::string name, std::string type = "timeserie") {
  return Value(Map{{"type", std::move(type)}, {"target", std::move(name)}, {"refId", "A"}});
}

TEST(GrafanaDataSource, QueryRequestsAreValidated) {
  // The interval may be a fraction: 1234.6 becomes 1235 and is not truncated to 1234. A target of
  // type "table" passes parsing too; it is only left out later, when the query is answered.
  const GrafanaQuery query = parse_grafana_query(
      query_body("2026-12-16T10:00:00Z", "2026-12-16T11:00:00Z", Value(List{target("a"), target("b", "table")}),
                 Value(1234.6)));
  EXPECT_EQ(query.from, 1797415200000);
  EXPECT_EQ(query.to, 1797415200000 + kHour);
  EXPECT_EQ(query.interval_ms, 1235);
  // An ASSERT, because index 1 is read next and a shorter list must end the test first.
  ASSERT_EQ(query.targets.size(), 2u);
  EXPECT_EQ(query.targets[1].type, "table");

  // Removes one top-level field from an otherwise valid body, which shows that this field alone is
  // required.
  const auto without = [](std::string_view key) {
    Value body = query_body("2026-12-16T10:00:00Z", "2026-12-16T11:00:00Z", Value(List{target("a")}));
    body.as_map().erase(key);
    return body;
  };
  // First bodies that are no map, then each required field missing in turn, then one wrong value
  // at a time: an unreadable start time, targets that are no list, a target that is no map, an
  // interval given as text, and an interval of zero.
  std::vector<Value> bad = {Value(List{}), Value("text"), without("app"), without("range"), without("intervalMs"),
                            without("timezone"), without("targets"),
                            query_body("yesterday", "2026-12-16T11:00:00Z", Value(List{})),
                            query_body("2026-12-16T10:00:00Z", "2026-12-16T11:00:00Z", Value("a")),
                            query_body("2026-12-16T10:00:00Z", "2026-12-16T11:00:00Z", Value(List{Value(1)})),
                            query_body("2026-12-16T10:00:00Z", "2026-12-16T11:00:00Z", Value(List{}), Value("5s")),
                            query_body("2026-12-16T10:00:00Z", "2026-12-16T11:00:00Z", Value(List{}), Value(0))};
  // refId is mandatory in a target although GrafanaQueryTarget does not keep it.
  Value no_ref = query_body("2026-12-16T10:00:00Z", "2026-12-16T11:00:00Z", Value(List{target("a")}));
  no_ref.as_map().at("targets").as_list()[0].as_map().erase("refId");
  bad.push_back(std::move(no_ref));
  for (const Value& body : bad) {
    EXPECT_THROW(parse_grafana_query(body), kelm::exceptions::RequestValidationError) << kelm::types::repr(body);
  }
}

// Two things push the choice to a coarser companion: the length of the range and how far back it
// starts. One hour is read from the raw series when it is recent, from ":hour" when it lies 3 days
// back and from ":day" at 100 days.
TEST(GrafanaDataSource, TheRangeAndItsReachChooseTheSeries) {
  const metrics::MetricsRegistry registry("vozarerid:stats");
  const std::string cpu = worker_name("worker:avg_cpu_percent", "srv1", 2);
  const std::string cpu_key = "vozarerid:stats:worker:avg_cpu_percent:srv1:2";
  // A fixed present passed in as an argument, so the expected choices do not depend on when the
  // test runs.
  const std::int64_t now = 1797415200000;
  struct Case {
    std::string what;
    std::int64_t from;
    std::int64_t to;
    std::string key;
    std::int64_t bucket;
  };
  // The requested interval is 5000 throughout, yet the bucket grows to the step of the chosen
  // companion: 6 hours read ":minute" in buckets of 60000. Beyond the coarsest companion there is
  // no refusal; a range 10 years back still gets ":day".
  const std::vector<Case> cases = {
      {"the last 30 minutes", now - 30 * kMinute, now, cpu_key, 5000},
      {"the last 2 hours", now - 2 * kHour, now, cpu_key, 5000},
      {"the last 6 hours", now - 6 * kHour, now, cpu_key + ":minute", kMinute},
      {"the last 7 days", now - 7 * kDay, now, cpu_key + ":hour", kHour},
      {"the last 90 days", now - 90 * kDay, now, cpu_key + ":day", kDay},
      {"an hour 3 days ago", now - 3 * kDay - kHour, now - 3 * kDay, cpu_key + ":hour", kHour},
      {"an hour 100 days ago", now - 100 * kDay - kHour, now - 100 * kDay, cpu_key + ":day", kDay},
      {"an hour 10 years ago", now - 3650 * kDay, now - 3650 * kDay + kHour, cpu_key + ":day", kDay},
  };
  for (const Case& c : cases) {
    const auto choice = choose_series(registry, cpu, c.from, c.to, now, 5000);
    // The optional is dereferenced below, so an empty one has to stop the test here.
    ASSERT_TRUE(choice) << c.what;
    EXPECT_EQ(choice->key, c.key) << c.what;
    EXPECT_EQ(choice->bucket, c.bucket) << c.what;
    EXPECT_FALSE(choice->rate);
  }
  // A series key names the metric too; summed time-related metrics answer rates.
  const auto by_key = choose_series(registry, cpu_key, now - kHour, now, now, 10000);
  ASSERT_TRUE(by_key);
  EXPECT_EQ(by_key->key, cpu_key);
  EXPECT_EQ(by_key->bucket, 10000);
  EXPECT_TRUE(choose_series(registry, worker_name("worker:sum_http_request_number", "srv1", 1), now - kHour, now, now, 5000)
                  ->rate);
  EXPECT_FALSE(choose_series(registry, "no such series", now - kHour, now, now, 5000));
  // A key has to be complete: without its worker number it matches nothing, even though it is the
  // beginning of a real key.
  EXPECT_FALSE(choose_series(registry, "vozarerid:stats:worker:avg_cpu_percent:srv1", now - kHour, now, now, 5000));
}

TEST(GrafanaDataSource, SearchListsEverySeriesSorted) {
  const metrics::MetricsRegistry registry("vozarerid:stats");
  const std::vector<GrafanaWorker> workers = {{"srv1", 1}, {"srv1", 2}, {"srv2", 1}};
  const std::vector<std::string> names = search_names(registry, workers, {"depot1.example.org", "depot2.example.org"});
  // 8 node metrics for 2 nodes, 14 worker metrics for 3 workers, 1 depot metric for 2 depots.
  EXPECT_EQ(names.size(), 8u * 2 + 14u * 3 + 2);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_THAT(names, ::testing::Contains("Average CPU usage of worker 2 on srv1"));
  EXPECT_THAT(names, ::testing::Contains("Average system load on srv2"));
  EXPECT_THAT(names, ::testing::Contains("Number of used product data transfer slots for depot depot2.example.org"));
  // Names come only from combining metrics with workers, nodes and depots. Nodes are derived from
  // the workers, so empty lists leave nothing to name.
  EXPECT_EQ(search_names(registry, {}, {}).size(), 0u);
}

TEST(GrafanaDataSource, TheDashboardHasAPanelPerMetricInRowsOfThree) {
  const metrics::MetricsRegistry registry("vozarerid:stats");
  // One node with two workers and one depot, so that a node metric, a worker metric and a depot
  // metric differ in their number of targets.
  const Value dashboard = grafana_dashboard(registry, {{"srv1", 1}, {"srv1", 2}}, {"depot1"});
  const Map& fields = dashboard.as_map();
  EXPECT_EQ(fields.at("uid").as_string(), "vozarerid_main");
  EXPECT_EQ(fields.at("title").as_string(), "vozarerid main dashboard");
  // Grafana takes a null id as a dashboard to be created or matched by its uid, so a number here
  // would tie it to one installation.
  EXPECT_TRUE(fields.at("id").is_null());
  EXPECT_EQ(fields.at("schemaVersion").as_int(), 22);
  const List& panels = fields.at("panels").as_list();
  // 8 node, 14 worker and 1 depot metric. More workers add targets to a panel, never panels.
  ASSERT_EQ(panels.size(), 23u);
  for (std::size_t i = 0; i < panels.size(); ++i) {
    const Map& grid = panels[i].as_map().at("gridPos").as_map();
    // Grafana's grid is 24 columns wide, so three panels of 8 fill a row. The last one, i = 22, is
    // at x = 22 % 3 * 8 = 8 and y = 22 / 3 * 12 = 84; ids count from 1.
    EXPECT_EQ(grid.at("x").as_int(), static_cast<std::int64_t>(i % 3) * 8) << i;
    EXPECT_EQ(grid.at("y").as_int(), static_cast<std::int64_t>(i / 3) * 12) << i;
    EXPECT_EQ(panels[i].as_map().at("id").as_int(), static_cast<std::int64_t>(i + 1));
  }
  // The first panel: a node metric, one target for the one node.
  const Map& load = panels[0].as_map();
  EXPECT_EQ(load.at("title").as_string(), "System load");
  // Compared as encoded text, so the order of the fields counts too.
  EXPECT_EQ(kelm::utils::encode_body(load.at("targets"), "json"),
            R"([{"refId":"A","target":"Average system load on srv1","type":"timeserie"}])");
  // A worker metric: one target per worker, lettered in order; stacked, with its unit and decimals.
  const Map& cpu = panels[12].as_map();
  EXPECT_EQ(cpu.at("title").as_string(), "Worker CPU usage");
  EXPECT_EQ(kelm::utils::encode_body(cpu.at("targets"), "json"),
            R"([{"refId":"A","target":"Average CPU usage of worker 1 on srv1","type":"timeserie"},)"
            R"({"refId":"B","target":"Average CPU usage of worker 2 on srv1","type":"timeserie"}])");
  const Map& defaults = cpu.at("fieldConfig").as_map().at("defaults").as_map();
  EXPECT_EQ(defaults.at("unit").as_string(), "percent");
  EXPECT_EQ(defaults.at("decimals").as_int(), 1);
  EXPECT_EQ(defaults.at("custom").as_map().at("stacking").as_map().at("mode").as_string(), "normal");
  // With a minimum of "auto" the field is left out altogether instead of being sent with some
  // value.
  EXPECT_FALSE(defaults.contains("min"));
  // A y-axis minimum other than "auto", and a heatmap with its unit as the axis format.
  EXPECT_EQ(panels[8].as_map().at("fieldConfig").as_map().at("defaults").as_map().at("min").as_int(), 0);
  const Map& heatmap = panels[10].as_map();
  EXPECT_EQ(heatmap.at("type").as_string(), "heatmap");
  EXPECT_EQ(heatmap.at("options").as_map().at("yAxis").as_map().at("format").as_string(), "s");
  EXPECT_EQ(kelm::utils::encode_body(panels[22].as_map().at("targets"), "json"),
            R"([{"refId":"A","target":"Number of used product data transfer slots for depot depot1","type":"timeserie"}])");
}

TEST(GrafanaDataSource, TheRecordPointsGrafanaAtTheDaemon) {
  // The address is passed without a trailing slash; the record appends the mount path, which ends
  // in one.
  EXPECT_EQ(kelm::utils::encode_body(grafana_datasource_record("https://cs.example.org:4447"), "json"),
            R"({"orgId":1,"name":"vozarerid","type":"simpod-json-datasource","access":"proxy",)"
            R"("url":"https://cs.example.org:4447/metrics/grafana/","password":"","user":"","database":"",)"
            R"("basicAuth":true,"isDefault":false,"jsonData":{"tlsSkipVerify":false},"readOnly":false})");
}

// Stands in for the connection and gathers a response in `answer`, whether it is sent whole or as
// a head followed by chunks.
class BodySink : public application::ResponseSink {
 public:
  asio::awaitable<void> send_response(application::Response response) override {
    answer = std::move(response);
    co_return;
  }
  asio::awaitable<void> send_head(application::Response response) override {
    answer = std::move(response);
    co_return;
  }
  // Appends to the body that send_head stored, so the head has to come first: a later one would
  // replace the chunks gathered so far.
  asio::awaitable<void> send_chunk(std::string chunk) override {
    answer.body += chunk;
    co_return;
  }
  asio::awaitable<void> send_end() override { co_return; }
  asio::awaitable<std::shared_ptr<application::WebSocket>> accept_websocket(application::Headers) override {
    co_return nullptr;
  }
  application::Response answer;
};

// The routes over series written through the time-series layer, plain and (where the server has
// it) on the module.
class GrafanaRoutesTest : public redis::testing::PrefixedRedisTest,
                          public ::testing::WithParamInterface<redis::TimeSeriesMode> {
 protected:
  void SetUp() override {
    PrefixedRedisTest::SetUp();
    // A skip in the base class only returns from its own SetUp, so it has to be checked here
    // before the fixture goes on.
    if (IsSkipped()) return;
    if (GetParam() == redis::TimeSeriesMode::module) {
      redis::reset_time_series_mode();
      const bool loaded = redis::testing::run_on(loop_, []() -> asio::awaitable<bool> {
        auto client = co_await redis::testing::async_test_client();
        co_return co_await redis::time_series_module_loaded(client);
      }());
      // Leaves SetUp before the routes are mounted. GoogleTest still runs TearDown after a skip,
      // so the mode is reset in that case too.
      if (!loaded) GTEST_SKIP() << "the Redis server has no time-series module";
    }
    redis::set_time_series_mode(GetParam());
    auto redis = redis::testing::test_access();
    // The prefix comes from the test's own Redis access, which keeps the series below the keys of
    // this test.
    registry_ = std::make_shared<metrics::MetricsRegistry>(redis.key("stats"));
    // The fixed depot list supplies the single depot name that the search test counts.
    metrics_setup(app_, GrafanaSettings{.options = [] { return GrafanaOptions{}; },
                                        .redis = redis,
                                        .registry = registry_,
                                        .depot_ids = []() -> asio::awaitable<std::vector<std::string>> {
                                          co_return std::vector<std::string>{"depot1"};
                                        },
                                        .pool = {}});
    // Two live workers of one node.
    auto client = redis.client();
    // The node name and worker number are part of the key. Redis keeps no empty hash, so one field
    // is needed for the record to exist.
    for (const char* worker : {"srv1:1", "srv1:2"}) client.command("HSET", redis.key("state") + ":workers:" + worker, "pid", "1");
  }
  void TearDown() override {
    redis::reset_time_series_mode();
    PrefixedRedisTest::TearDown();
  }

  // Runs one request through the app without a socket. The lambda captures the request and sink by
  // reference, which holds only because run_on finishes the coroutine before it returns.
  application::Response call(std::string method, std::string path, std::string body = {}) {
    application::Request request;
    request.method = std::move(method);
    request.path = path;
    request.target = path;
    request.body = std::move(body);
    BodySink sink;
    redis::testing::run_on(loop_, [&]() -> asio::awaitable<void> {
      application::Responder responder(sink);
      co_await app_.handle(request, responder);
    }());
    return sink.answer;
  }

  // The values are handed over as coroutine parameters, so they live in its frame and nothing is
  // captured. Note the order in time_series_add: the value precedes the time.
  void add(const std::string& key, std::int64_t at, double value) {
    redis::testing::run_on(loop_, [](std::string k, std::int64_t t, double v) -> asio::awaitable<void> {
      auto client = co_await redis::testing::async_test_client();
      (void)co_await redis::time_series_add(client, std::move(k), v, t, 0);
    }(key, at, value));
  }

  asio::io_context loop_;
  application::VozareridApp app_;
  // Shared with the mounted routes; tests take their Redis keys from it.
  std::shared_ptr<metrics::MetricsRegistry> registry_;
};

TEST_P(GrafanaRoutesTest, IndexSearchAndQuery) {
  const auto index = call("GET", "/metrics/grafana/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "null");

  const auto search = call("POST", "/metrics/grafana/search", "{\"target\": \"\"}");
  EXPECT_EQ(search.status, 200);
  const Value names = kelm::utils::decode_body(search.body, "json");
  // 8 node names for the one node, 14 for each of the two workers and 1 for the depot: 37.
  EXPECT_EQ(names.as_list().size(), 8u + 14u * 2 + 1);
  EXPECT_EQ(names.as_list()[0].as_string(), "Average CPU usage of worker 1 on srv1");

  // Samples of the last minutes: the raw series with the query's bucket; a summed, time-related
  // metric as a rate per second.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // A full minute, about five minutes back: recent enough for the raw series, and a multiple of
  // the 10-second bucket, so the first bucket starts exactly at `start`.
  const std::int64_t start = (now / 60000 - 5) * 60000;
  const std::string cpu_key = registry_->get_metric_by_id("worker:avg_cpu_percent").get_redis_key({{"node_name", "srv1"}, {"worker_num", "1"}});
  const std::string requests_key =
      registry_->get_metric_by_id("worker:sum_http_request_number").get_redis_key({{"node_name", "srv1"}, {"worker_num", "2"}});
  // Values 0 to 50, five seconds apart and 3 ms off the grid. Buckets of 10 seconds average them
  // in pairs: (0 + 10) / 2 = 5, then 25 and 45, each stamped with the start of its bucket.
  for (int i = 0; i < 6; ++i) add(cpu_key, start + i * 5000 + 3, 10.0 * i);
  // The single value 20 is answered as 4.0, that is 20 over 5 seconds and not over the 10-second
  // bucket of the query.
  add(requests_key, start + 1000, 20);
  // A companion on its own: read for a long range.
  add(cpu_key + ":hour", start - 3 * kDay, 42);

  // Always writes ".000", which loses nothing because the times passed in are whole minutes.
  // gmtime_r yields UTC, as the "Z" states.
  const auto format_time = [](std::int64_t ms) {
    const std::time_t seconds = ms / 1000;
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return std::string(text);
  };
  // Has to exist before the query is sent, or the warning would be missed.
  kelm::testing::LogCapture log("vozarerid.metrics.grafana");
  // Five targets give three answers: the unknown name is dropped, the "table" target is dropped
  // with a warning, and worker 2's CPU series, known but without samples, stays with an empty
  // list.
  const Value body = query_body(format_time(start), format_time(start + 60000),
                                Value(List{target("Average CPU usage of worker 1 on srv1"),
                                           target("Average HTTP requests of worker 2 on srv1"),
                                           target("no such series"),
                                           target("Average CPU usage of worker 1 on srv1", "table"),
                                           target("Average CPU usage of worker 2 on srv1")}),
                                Value(std::int64_t{10000}));
  const auto query = call("POST", "/metrics/grafana/query", kelm::utils::encode_body(body, "json"));
  EXPECT_EQ(query.status, 200) << query.body;
  // Each data point is the value followed by its time. The doubled braces are fmt's escape for
  // literal ones.
  EXPECT_EQ(query.body,
            fmt::format(R"([{{"target":"Average CPU usage of worker 1 on srv1","datapoints":[[5.0,{}],[25.0,{}],[45.0,{}]]}},)"
                        R"({{"target":"Average HTTP requests of worker 2 on srv1","datapoints":[[4.0,{}]]}},)"
                        R"({{"target":"Average CPU usage of worker 2 on srv1","datapoints":[]}}])",
                        start, start + 10000, start + 20000, start));
  EXPECT_TRUE(log.contains(kelm::logging::WARNING, "Unhandled target type: table"));

  // The range is only two hours long, so it is its distance of three days that selects the ":hour"
  // companion. The target is a series key here and is echoed unchanged in the answer.
  const Value long_ago = query_body(format_time(start - 3 * kDay - kHour), format_time(start - 3 * kDay + kHour),
                                    Value(List{target(cpu_key)}));
  // The sample is reported at the full hour it falls in: one written at 10:07 appears at 10:00.
  // That hour begins less than 60 minutes before the sample and so lies inside the range.
  EXPECT_EQ(call("POST", "/metrics/grafana/query", kelm::utils::encode_body(long_ago, "json")).body,
            fmt::format(R"([{{"target":"{}","datapoints":[[42.0,{}]]}}])", cpu_key, align_timestamp((start - 3 * kDay) / kHour * kHour)));

  // Bodies that are no query: 422 with the validation error.
  for (const std::string bad : {"", "[1", "{}", R"({"app":"x"})"}) {
    const auto refused = call("POST", "/metrics/grafana/query", bad);
    EXPECT_EQ(refused.status, 422) << bad;
    EXPECT_THAT(refused.body, ::testing::HasSubstr(R"("class":"RequestValidationError")")) << bad;
  }
}

// Runs the routes once per storage mode with identical expectations, so both have to aggregate
// alike; the module run is skipped where the server does not offer it.
INSTANTIATE_TEST_SUITE_P(Modes, GrafanaRoutesTest,
                         ::testing::Values(redis::TimeSeriesMode::plain, redis::TimeSeriesMode::module));

}  // namespace
}  // namespace vozarerid::grafana
