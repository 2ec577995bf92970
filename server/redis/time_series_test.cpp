#include "server/redis/time_series.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/redis/client.hpp"
#include "server/redis/errors.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::redis {
namespace {

namespace asio = boost::asio;
using Samples = std::vector<TimeSeriesSample>;

TEST(TimeSeriesBucketTest, AlignedToTheEpoch) {
  EXPECT_EQ(time_series_bucket(0, 1000), 0);
  EXPECT_EQ(time_series_bucket(1999, 1000), 1000);
  EXPECT_EQ(time_series_bucket(2000, 1000), 2000);
  EXPECT_EQ(time_series_bucket(125, 120), 120);
}

// Runs with the layer on plain Redis types, and again on the module where the server has it.
class TimeSeriesTest : public testing::PrefixedRedisTest, public ::testing::WithParamInterface<TimeSeriesMode> {
 protected:
  void SetUp() override {
    PrefixedRedisTest::SetUp();
    if (IsSkipped()) return;
    if (GetParam() == TimeSeriesMode::module) {
      reset_time_series_mode();
      const bool loaded = run([]() -> asio::awaitable<bool> {
        auto client = co_await async_redis_client();
        co_return co_await time_series_module_loaded(client);
      }());
      if (!loaded) GTEST_SKIP() << "the Redis server has no time-series module";
    }
    set_time_series_mode(GetParam());
  }
  void TearDown() override {
    reset_time_series_mode();
    PrefixedRedisTest::TearDown();
  }
  template <class T>
  T run(asio::awaitable<T> operation) {
    return testing::run_on(loop_, std::move(operation));
  }
  std::int64_t add(std::string key, std::optional<std::int64_t> at, std::int64_t retention = 0,
                   TimeSeriesDuplicates duplicates = TimeSeriesDuplicates::block, double value = 1) {
    return run([](std::string k, std::optional<std::int64_t> t, std::int64_t r, TimeSeriesDuplicates d,
                  double v) -> asio::awaitable<std::int64_t> {
      auto client = co_await async_redis_client();
      TimeSeriesLabels labels{{"client_addr", "192.0.2.1"}};
      co_return co_await time_series_add(client, std::move(k), v, t, r, std::move(labels), d);
    }(std::move(key), at, retention, duplicates, value));
  }
  std::optional<Samples> range(std::string key, std::int64_t from, std::int64_t to, std::int64_t bucket,
                               bool sum = false) {
    return run([](std::string k, std::int64_t f, std::int64_t t, std::int64_t b,
                  bool s) -> asio::awaitable<std::optional<Samples>> {
      auto client = co_await async_redis_client();
      if (s) co_return co_await time_series_range_sum(client, std::move(k), f, t, b);
      co_return co_await time_series_range_count(client, std::move(k), f, t, b);
    }(std::move(key), from, to, bucket, sum));
  }

  asio::io_context loop_;
};

TEST_P(TimeSeriesTest, CountsPerBucketAlignedToTheEpoch) {
  const std::string key = prefixed_key("ts:count");
  for (std::int64_t at : {100000, 100500, 101000, 101999, 102000}) add(key, at);
  EXPECT_EQ(range(key, 0, 200000, 1000), (Samples{{100000, 2}, {101000, 2}, {102000, 1}}));
  // The range cuts samples, the buckets stay aligned: the last bucket holds what lies in it.
  EXPECT_EQ(range(key, 100400, 101500, 2000), (Samples{{100000, 2}}));
  EXPECT_EQ(range(key, 300000, 400000, 1000), Samples{});
}

TEST_P(TimeSeriesTest, AveragesPerBucket) {
  const std::string key = prefixed_key("ts:avg");
  const std::vector<std::pair<std::int64_t, double>> samples = {{100000, 1}, {100500, 4}, {101000, 2.5}, {103000, -1}, {103999, 0}};
  for (const auto& [at, value] : samples) add(key, at, 0, TimeSeriesDuplicates::block, value);
  const auto average = [this](std::string k, std::int64_t from, std::int64_t to, std::int64_t bucket) {
    return run([](std::string k, std::int64_t f, std::int64_t t, std::int64_t b) -> asio::awaitable<std::optional<Samples>> {
      auto client = co_await async_redis_client();
      co_return co_await time_series_range_avg(client, std::move(k), f, t, b);
    }(std::move(k), from, to, bucket));
  };
  EXPECT_EQ(average(key, 0, 200000, 1000), (Samples{{100000, 2.5}, {101000, 2.5}, {103000, -0.5}}));
  EXPECT_EQ(average(key, 100500, 103000, 5000), (Samples{{100000, 5.5 / 3}}));
  EXPECT_EQ(average(prefixed_key("ts:none"), 0, 200000, 1000), std::nullopt);
}

TEST_P(TimeSeriesTest, MissingSeriesIsNoneAndServerTimeIsUsed) {
  const std::string key = prefixed_key("ts:missing");
  EXPECT_EQ(range(key, 0, 1000, 1000), std::nullopt);
  const std::int64_t at = add(key, std::nullopt);
  EXPECT_GT(at, 1600000000000);
  EXPECT_EQ(range(key, at - 10, at + 10, 100000)->size(), 1u);
}

TEST_P(TimeSeriesTest, LatestSampleOfASeries) {
  const auto latest = [this](std::string k) {
    return run([](std::string key) -> asio::awaitable<std::optional<TimeSeriesSample>> {
      auto client = co_await async_redis_client();
      co_return co_await time_series_latest(client, std::move(key));
    }(std::move(k)));
  };
  const std::string key = prefixed_key("ts:latest");
  EXPECT_THROW(latest(key), ResponseError);
  run([](std::string k) -> asio::awaitable<bool> {
    auto client = co_await async_redis_client();
    co_return co_await time_series_create(client, std::move(k), 0);
  }(key));
  EXPECT_EQ(latest(key), std::nullopt);
  add(key, 7000, 0, TimeSeriesDuplicates::block, 2.5);
  add(key, 5000, 0, TimeSeriesDuplicates::block, 4);
  EXPECT_EQ(latest(key), (TimeSeriesSample{7000, 2.5}));
}

TEST_P(TimeSeriesTest, DuplicateTimestampRefusedAndRetentionTrims) {
  const std::string key = prefixed_key("ts:dup");
  add(key, 5000, 1000);
  EXPECT_THROW(add(key, 5000, 1000), ResponseError);
  add(key, 7000, 1000);
  EXPECT_EQ(range(key, 0, 10000, 10000), (Samples{{0, 1}}));
}

// A counter whose writers meet in one millisecond loses nothing: the second sample adds to the
// first, and the sum over the buckets counts both.
TEST_P(TimeSeriesTest, SumRuleAddsSamplesOfOneTimestamp) {
  const std::string key = prefixed_key("ts:sum");
  for (int i = 0; i < 3; ++i) add(key, 5000, 0, TimeSeriesDuplicates::sum);
  add(key, 5500, 0, TimeSeriesDuplicates::sum, 0.5);
  add(key, 7000, 0, TimeSeriesDuplicates::sum);
  EXPECT_EQ(range(key, 0, 10000, 1000, true), (Samples{{5000, 3.5}, {7000, 1}}));
  EXPECT_EQ(range(key, 0, 10000, 10000, true), (Samples{{0, 4.5}}));
  // Counting sees the stored samples, one per timestamp.
  EXPECT_EQ(range(key, 0, 10000, 10000), (Samples{{0, 3}}));
  EXPECT_EQ(range(prefixed_key("ts:none"), 0, 10000, 1000, true), std::nullopt);
  // The rule is per sample: a blocked duplicate of a summed series is still refused.
  EXPECT_THROW(add(key, 7000), ResponseError);
}

// A created series keeps its settings, and a compaction rule writes the average of each finished
// bucket into its destination.
TEST_P(TimeSeriesTest, CreatedSeriesFeedTheirCompactionRules) {
  const std::string raw = prefixed_key("ts:raw");
  const std::string minute = raw + ":minute";
  const auto create = [&](std::string key, std::int64_t retention) {
    return run([](std::string k, std::int64_t r) -> asio::awaitable<bool> {
      auto client = co_await async_redis_client();
      TimeSeriesLabels labels{{"node_name", "srv1"}};
      co_return co_await time_series_create(client, std::move(k), r, std::move(labels), TimeSeriesDuplicates::sum);
    }(std::move(key), retention));
  };
  const auto rules = [&] {
    return run([](std::string k) -> asio::awaitable<std::vector<TimeSeriesRule>> {
      auto client = co_await async_redis_client();
      co_return co_await time_series_rules(client, std::move(k));
    }(raw));
  };
  EXPECT_TRUE(create(raw, 0));
  EXPECT_TRUE(create(minute, 86400000));
  EXPECT_FALSE(create(raw, 5));
  EXPECT_EQ(rules(), std::vector<TimeSeriesRule>{});
  run([](std::string k, std::string d) -> asio::awaitable<void> {
    auto client = co_await async_redis_client();
    co_await time_series_create_rule(client, std::move(k), std::move(d), "AVG", 60000);
  }(raw, minute));
  EXPECT_EQ(rules(), (std::vector<TimeSeriesRule>{{minute, 60000, "avg"}}));

  // The series' own duplicate rule (sum) holds over the one a writer passes (block).
  add(raw, 0, 0, TimeSeriesDuplicates::block, 2);
  add(raw, 30000, 0, TimeSeriesDuplicates::block, 1);
  add(raw, 30000, 0, TimeSeriesDuplicates::block, 3);
  EXPECT_EQ(range(minute, 0, 600000, 60000, true), Samples{});
  add(raw, 61000, 0, TimeSeriesDuplicates::block, 10);
  EXPECT_EQ(range(minute, 0, 600000, 60000, true), (Samples{{0, 3}}));
  add(raw, 125000, 0, TimeSeriesDuplicates::block, 1);
  EXPECT_EQ(range(minute, 0, 600000, 60000, true), (Samples{{0, 3}, {60000, 10}}));

  run([](std::string k, std::string d) -> asio::awaitable<void> {
    auto client = co_await async_redis_client();
    co_await time_series_delete_rule(client, std::move(k), std::move(d));
  }(raw, minute));
  EXPECT_EQ(rules(), std::vector<TimeSeriesRule>{});
}

// Samples written in a stream keep the series' rules: one given between two samples feeds from the
// next, and the stream still trims what the retention drops.
TEST_P(TimeSeriesTest, AStreamFollowsARuleGivenMidway) {
  const std::string raw = prefixed_key("ts:stream");
  const std::string minute = raw + ":minute";
  for (std::int64_t at = 1000; at <= 5000; at += 1000) add(raw, at, 100000);
  run([](std::string k, std::string d) -> asio::awaitable<void> {
    auto client = co_await async_redis_client();
    co_await time_series_create(client, d, 0);
    co_await time_series_create_rule(client, std::move(k), std::move(d), "SUM", 60000);
  }(raw, minute));
  for (std::int64_t at = 6000; at <= 150000; at += 1000) add(raw, at, 100000);
  // The first bucket holds the samples from the rule on (6 s to 59 s), the second a full minute.
  EXPECT_EQ(range(minute, 0, 600000, 60000, true), (Samples{{0, 54}, {60000, 60}}));
  // A stream without rules keeps every sample, and what lies beyond the retention before the
  // newest (150 s) is gone, give or take a tenth of the retention.
  const std::string plain = prefixed_key("ts:stream:plain");
  for (std::int64_t at = 1000; at <= 150000; at += 1000) add(plain, at, 100000);
  const auto kept = range(plain, 0, 200000, 1000);
  ASSERT_TRUE(kept.has_value() && !kept->empty());
  EXPECT_GE(kept->front().timestamp, 50000 - 10000);
  EXPECT_LE(kept->front().timestamp, 50000);
  EXPECT_EQ(kept->back().timestamp, 150000);
  EXPECT_EQ(kept->size(), static_cast<std::size_t>((150000 - kept->front().timestamp) / 1000 + 1));
}

// A batch goes out in one pipeline, the script loaded by the first batch on a fresh server; a
// refused write leaves the others written.
TEST_P(TimeSeriesTest, ABatchWritesEverySampleItCan) {
  const std::string first = prefixed_key("ts:batch1");
  const std::string second = prefixed_key("ts:batch2");
  add(second, 1000);
  if (GetParam() == TimeSeriesMode::plain) testing::test_client().command("SCRIPT", "FLUSH");
  const auto added = run([](std::string a, std::string b) -> asio::awaitable<std::vector<TimeSeriesAdded>> {
    auto client = co_await async_redis_client();
    std::vector<TimeSeriesWrite> writes{{a, 1000, 2, 0, {{"node_name", "srv1"}}, TimeSeriesDuplicates::sum},
                                        {a, 1000, 3, 0, {{"node_name", "srv1"}}, TimeSeriesDuplicates::sum},
                                        {b, 1000, 1, 0, {}, TimeSeriesDuplicates::block},
                                        {b, 2000, 1, 0, {}, TimeSeriesDuplicates::block}};
    co_return co_await time_series_add_all(client, std::move(writes));
  }(first, second));
  ASSERT_EQ(added.size(), 4u);
  EXPECT_TRUE(added[0].error.empty() && added[1].error.empty() && added[3].error.empty())
      << added[0].error << added[1].error << added[3].error;
  EXPECT_THAT(added[2].error, ::testing::HasSubstr("DUPLICATE_POLICY"));
  // Each write tells whether its series was there before it: a series lost by Redis is made again.
  EXPECT_EQ((std::vector<bool>{added[0].created, added[1].created, added[2].created, added[3].created}),
            (std::vector<bool>{true, false, false, false}));
  EXPECT_EQ(range(first, 0, 10000, 10000, true), (Samples{{0, 5}}));
  EXPECT_EQ(range(second, 0, 10000, 1000), (Samples{{1000, 1}, {2000, 1}}));
}

INSTANTIATE_TEST_SUITE_P(Modes, TimeSeriesTest, ::testing::Values(TimeSeriesMode::plain, TimeSeriesMode::module),
                         [](const ::testing::TestParamInfo<TimeSeriesMode>& info) {
                           return info.param == TimeSeriesMode::plain ? "plain" : "module";
                         });

}  // namespace
}  // namespace vozarerid::redis
