/*
 * Exercises the bucket lookup on its own and the whole downsampling setup against a test Redis.
 * The fixture switches the time series code to plain mode, in which the tests can count, read and
 * alter the settings and labels hashes with ordinary commands. Each setup test runs the real entry
 * point with a registry of the full catalogue, then compares the keys and rules left behind with
 * the expected numbers.
 */
#include "server/metrics/downsampling.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/exceptions/errors.hpp"
#include "common/testing/log_capture.hpp"
#include "server/metrics/metrics_registry.hpp"
#include "server/redis/test_support.hpp"
#include "server/redis/time_series.hpp"

namespace vozarerid::metrics {
namespace {

TEST(TimeBucketTest, DurationsByName) {
  EXPECT_EQ(get_time_bucket_duration("minute"), 60000);
  EXPECT_EQ(get_time_bucket_duration("month"), 2592000000);
  try {
    (void)get_time_bucket_duration("fortnight");
    // Reached only if the lookup returned instead of throwing.
    FAIL();
  } catch (const kelm::exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "Invalid name: fortnight");
  }
}

class DownsamplingTest : public redis::testing::PrefixedRedisTest {
 protected:
  void SetUp() override {
    PrefixedRedisTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked here
    // before going on.
    if (IsSkipped()) return;
    redis::set_time_series_mode(redis::TimeSeriesMode::plain);
  }
  void TearDown() override {
    // The mode is set through a free function, not held by the fixture, so it is put back before
    // the next test.
    redis::reset_time_series_mode();
    PrefixedRedisTest::TearDown();
  }
  DownsamplingSettings settings(std::string role = "configserver") {
    const auto access = redis::testing::test_access();
    return {access, std::make_shared<const MetricsRegistry>(access.key("stats")), std::move(role), "srv1", 2,
            [] { return std::vector<std::string>{"depot1.example.org", "depot2.example.org"}; }};
  }
  // A Redis scan may report a key more than once; the set keeps the counts below exact.
  std::set<std::string> keys() {
    std::set<std::string> found;
    for (const auto& key : redis::testing::test_client().scan_keys(prefix_ + ":*")) found.insert(key);
    return found;
  }
  std::vector<redis::TimeSeriesRule> rules(const std::string& key) {
    // The key is a by-value parameter, not a capture: the coroutine frame holds its parameters,
    // while captures stay behind in the lambda object.
    return redis::testing::run_on(loop_, [](std::string k) -> boost::asio::awaitable<std::vector<redis::TimeSeriesRule>> {
      auto client = co_await redis::testing::async_test_client();
      co_return co_await redis::time_series_rules(client, std::move(k));
    }(key));
  }
  boost::asio::io_context loop_;
};

TEST_F(DownsamplingTest, SeriesOfWorkersNodeAndDepotsGetTheirCompanionsAndRules) {
  setup_metric_downsampling(settings("depotserver"));
  EXPECT_TRUE(keys().empty());

  const auto all = settings();
  setup_metric_downsampling(all);
  // 14 worker metrics for 2 workers, 8 node metrics, 1 depot metric for 2 depots: 38 raw series,
  // each with 3 companions, each series with its settings and labels.
  std::size_t settings_hashes = 0;
  for (const auto& key : keys()) settings_hashes += key.ends_with(":settings");
  // 14 * 2 + 8 + 2 = 38 raw series, and four settings hashes for each make 152.
  EXPECT_EQ(settings_hashes, 38u * 4);
  const std::string raw = all.registry->get_metric_by_id("worker:avg_cpu_percent").get_redis_key(
      {{"node_name", "srv1"}, {"worker_num", "2"}});
  const std::vector<redis::TimeSeriesRule> expected = {
      {raw + ":minute", 60000, "avg"}, {raw + ":hour", 3600000, "avg"}, {raw + ":day", 86400000, "avg"}};
  auto found = rules(raw);
  // Sorted by bucket length, so that the comparison does not depend on the order in which the
  // rules are returned.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.bucket_ms < b.bucket_ms; });
  EXPECT_EQ(found, expected);

  // A wrong rule is replaced, the rest left as they are; a second run changes nothing.
  redis::testing::test_client().command("HSET", raw + ":settings", "rule:" + raw + ":minute", "30000 avg");
  // The first run finds 30000 instead of 60000 for the minute companion and replaces that rule;
  // the second finds all three in place.
  setup_metric_downsampling(all);
  setup_metric_downsampling(all);
  found = rules(raw);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.bucket_ms < b.bucket_ms; });
  EXPECT_EQ(found, expected);
  // The raw series keeps its metric's own two hours, while the companion below carries the labels
  // of its raw series.
  EXPECT_EQ(redis::testing::test_client().command("HGET", raw + ":settings", "retention").str, "7200000");
  EXPECT_EQ(redis::testing::test_client().command("HGET", raw + ":minute:labels", "worker_num").str, "2");
}

// A failed lookup of the depots is logged; the node's and workers' series are prepared all the same.
TEST_F(DownsamplingTest, AFailedDepotLookupIsLoggedAndLeavesTheDepotSeriesOut) {
  kelm::testing::LogCapture log;
  auto without_depots = settings();
  // A std::runtime_error is caught by the setup's handler for std::exception, which leaves the
  // depot list empty.
  without_depots.depot_ids = []() -> std::vector<std::string> { throw std::runtime_error("database gone"); };
  setup_metric_downsampling(without_depots);
  EXPECT_TRUE(log.contains(kelm::logging::ERROR, "Failed to get depot ids: database gone"));
  std::size_t settings_hashes = 0;
  for (const auto& key : keys()) settings_hashes += key.ends_with(":settings");
  // The 36 series of the node and its 2 workers, each with 3 companions.
  EXPECT_EQ(settings_hashes, 36u * 4);
}

}  // namespace
}  // namespace vozarerid::metrics
