#pragma once
// Time series in Redis: samples (millisecond timestamp, value) under one key, with a retention
// and labels, compaction rules into downsampled series, and ranges aggregated by count into
// buckets aligned to the epoch. The server's RedisTimeSeries module is used when `MODULE LIST`
// shows it; without it the same results come from a sorted set under the same key (score and
// member carry the timestamp, the member also the value), a label hash "<key>:labels" and, for a
// series created with its settings, a hash "<key>:settings" (retention, duplicate rule,
// compaction rules and their running buckets). Each operation is one script, so that the
// server's clock, the duplicate rules (a second sample at one timestamp is refused, or added to
// the first) and the compactions match the module's.
//
// The module check runs once per process (`reset_time_series_mode` forgets it); the functions run
// on the awaiting loop with its client.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vozarerid::redis {

class AsyncRedisClient;

enum class TimeSeriesMode : std::uint8_t { automatic, module, plain };
// `automatic` asks the server; the other two are fixed (tests).
void set_time_series_mode(TimeSeriesMode mode);
void reset_time_series_mode();

struct TimeSeriesSample {
  std::int64_t timestamp = 0;
  double value = 0;
  bool operator==(const TimeSeriesSample&) const = default;
};

using TimeSeriesLabels = std::vector<std::pair<std::string, std::string>>;

// What a sample at a timestamp that the series has already does: `block` refuses it, `sum` adds
// its value to the stored one (counters whose writers may meet in one millisecond).
enum class TimeSeriesDuplicates : std::uint8_t { block, sum };

// Whether the series layer uses the module (asks the server once in automatic mode).
boost::asio::awaitable<bool> time_series_module_loaded(AsyncRedisClient& client);

// Adds a sample and returns its timestamp; none: the Redis server's current time. A retention of
// 0 keeps every sample. The first sample creates the series with the labels. A sample at a
// timestamp that the series has already is refused with the module's ResponseError under
// `block`, and added to the stored value under `sum`.
boost::asio::awaitable<std::int64_t> time_series_add(AsyncRedisClient& client, std::string key, double value,
                                                     std::optional<std::int64_t> timestamp,
                                                     std::int64_t retention_ms, TimeSeriesLabels labels = {},
                                                     TimeSeriesDuplicates duplicates = TimeSeriesDuplicates::block);

// The samples from `from` to `to` (inclusive) counted per bucket of `bucket_ms` aligned to the
// epoch; buckets without samples are left out. None when the series does not exist.
boost::asio::awaitable<std::optional<std::vector<TimeSeriesSample>>> time_series_range_count(
    AsyncRedisClient& client, std::string key, std::int64_t from, std::int64_t to, std::int64_t bucket_ms);
// The same buckets with the sum of the sample values: the count of a counter written with
// `TimeSeriesDuplicates::sum`, where one sample may stand for several events.
boost::asio::awaitable<std::optional<std::vector<TimeSeriesSample>>> time_series_range_sum(
    AsyncRedisClient& client, std::string key, std::int64_t from, std::int64_t to, std::int64_t bucket_ms);

// The same buckets with the average of the sample values (TS.RANGE ... AGGREGATION avg).
boost::asio::awaitable<std::optional<std::vector<TimeSeriesSample>>> time_series_range_avg(
    AsyncRedisClient& client, std::string key, std::int64_t from, std::int64_t to, std::int64_t bucket_ms);

// The newest sample of a series (TS.GET): none for a series without samples. ResponseError
// "TSDB: the key does not exist" for a missing series.
boost::asio::awaitable<std::optional<TimeSeriesSample>> time_series_latest(AsyncRedisClient& client, std::string key);

// Creates the series with its retention, labels and duplicate rule; false (and nothing changed)
// when it exists already. Samples of a created series follow its own retention and rule, whatever
// `time_series_add` passes.
boost::asio::awaitable<bool> time_series_create(AsyncRedisClient& client, std::string key, std::int64_t retention_ms,
                                                TimeSeriesLabels labels = {},
                                                TimeSeriesDuplicates duplicates = TimeSeriesDuplicates::block);

// One sample to add, as `time_series_add` takes it, with a timestamp in milliseconds.
struct TimeSeriesWrite {
  std::string key;
  std::int64_t timestamp = 0;
  double value = 0;
  std::int64_t retention_ms = 0;
  TimeSeriesLabels labels;
  TimeSeriesDuplicates duplicates = TimeSeriesDuplicates::block;
};
// What became of one write of a batch: the error text that refused it (empty: written), and
// whether its series did not exist before it (Redis lost it, or it is new).
struct TimeSeriesAdded {
  std::string error;
  bool created = false;
};
// Adds the samples in one exchange (one script run without the module, one pipeline with it); a
// refused one does not keep the others from being written.
boost::asio::awaitable<std::vector<TimeSeriesAdded>> time_series_add_all(AsyncRedisClient& client,
                                                                        std::vector<TimeSeriesWrite> writes);

// A compaction rule: every finished bucket of `bucket_ms` (aligned to the epoch) of the source
// series becomes one sample of `destination`, the average or sum ("avg", "sum") of its samples.
struct TimeSeriesRule {
  std::string destination;
  std::int64_t bucket_ms = 0;
  std::string aggregation;
  bool operator==(const TimeSeriesRule&) const = default;
};
// The rules of a series (none for a series without any, or none at all).
boost::asio::awaitable<std::vector<TimeSeriesRule>> time_series_rules(AsyncRedisClient& client, std::string key);
// Adds or replaces the rule from `key` to `destination` (a created series).
boost::asio::awaitable<void> time_series_create_rule(AsyncRedisClient& client, std::string key, std::string destination,
                                                     std::string aggregation, std::int64_t bucket_ms);
boost::asio::awaitable<void> time_series_delete_rule(AsyncRedisClient& client, std::string key, std::string destination);

// The start of the bucket that holds `timestamp`.
std::int64_t time_series_bucket(std::int64_t timestamp, std::int64_t bucket_ms);

}  // namespace vozarerid::redis
