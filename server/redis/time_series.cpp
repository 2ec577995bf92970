#include "server/redis/time_series.hpp"

#include <atomic>
#include <charconv>
#include <map>
#include <string_view>

#include "common/utils/text.hpp"
#include "server/redis/client.hpp"
#include "server/redis/errors.hpp"

namespace vozarerid::redis {
namespace {

namespace asio = boost::asio;

std::atomic<TimeSeriesMode> g_mode{TimeSeriesMode::automatic};
// 0: not asked yet, 1: module, 2: plain.
std::atomic<int> g_detected{0};

// KEYS: series, label hash. ARGV: timestamp or "*", value, retention, then label pairs.
const Script& add_script() {
  static const Script script(R"lua(
local ts = ARGV[1]
if ts == '*' then
  local now = redis.call('TIME')
  ts = tonumber(now[1]) * 1000 + math.floor(tonumber(now[2]) / 1000)
else
  ts = tonumber(ts)
end
local stamp = string.format('%d', ts)
if #redis.call('ZRANGEBYSCORE', KEYS[1], stamp, stamp, 'LIMIT', 0, 1) > 0 then
  return redis.error_reply('TSDB: Error at upsert, update is not supported when DUPLICATE_POLICY is set to BLOCK mode')
end
redis.call('ZADD', KEYS[1], stamp, stamp .. ':' .. ARGV[2])
local retention = tonumber(ARGV[3])
if retention > 0 then
  redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', '(' .. string.format('%d', ts - retention))
  redis.call('PEXPIRE', KEYS[1], retention)
end
if #ARGV > 3 then
  redis.call('HSET', KEYS[2], unpack(ARGV, 4))
  if retention > 0 then redis.call('PEXPIRE', KEYS[2], retention) end
end
return ts
)lua");
  return script;
}

std::string number_text(double value) { return kelm::types::format_double(value); }

double parse_double(std::string_view text) {
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc()) throw RedisError("Invalid time series value '" + std::string(text) + "'");
  return value;
}

std::int64_t parse_int(std::string_view text) {
  std::int64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc()) throw RedisError("Invalid time series timestamp '" + std::string(text) + "'");
  return value;
}

bool lists_timeseries(const Reply& modules) {
  if (!modules.is_array()) return false;
  for (const Reply& module : modules.elements) {
    for (std::size_t i = 0; i + 1 < module.elements.size(); i += 2) {
      if (module.elements[i].is_string() && module.elements[i].str == "name" &&
          kelm::utils::to_lower(module.elements[i + 1].str) == "timeseries") {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

void set_time_series_mode(TimeSeriesMode mode) { g_mode = mode; }
void reset_time_series_mode() {
  g_mode = TimeSeriesMode::automatic;
  g_detected = 0;
}

std::int64_t time_series_bucket(std::int64_t timestamp, std::int64_t bucket_ms) {
  if (bucket_ms <= 0) return timestamp;
  std::int64_t start = timestamp / bucket_ms * bucket_ms;
  if (start > timestamp) start -= bucket_ms;
  return start;
}

asio::awaitable<bool> time_series_module_loaded(AsyncRedisClient& client) {
  switch (g_mode.load()) {
    case TimeSeriesMode::module:
      co_return true;
    case TimeSeriesMode::plain:
      co_return false;
    case TimeSeriesMode::automatic:
      break;
  }
  if (const int detected = g_detected.load(); detected != 0) co_return detected == 1;
  bool loaded = false;
  try {
    loaded = lists_timeseries(co_await client.command("MODULE", "LIST"));
  } catch (const ResponseError&) {
    // A server that refuses MODULE LIST (renamed or forbidden command) is served the plain way.
    loaded = false;
  }
  g_detected = loaded ? 1 : 2;
  co_return loaded;
}

asio::awaitable<std::int64_t> time_series_add(AsyncRedisClient& client, std::string key, double value,
                                              std::optional<std::int64_t> timestamp, std::int64_t retention_ms,
                                              TimeSeriesLabels labels) {
  const std::string stamp = timestamp ? std::to_string(*timestamp) : std::string("*");
  if (co_await time_series_module_loaded(client)) {
    Command command("TS.ADD", key, stamp, number_text(value), "RETENTION", retention_ms);
    if (!labels.empty()) {
      command.arg("LABELS");
      for (const auto& [name, label] : labels) command.arg(name).arg(label);
    }
    const Reply reply = co_await client.call(std::move(command));
    co_return reply.as_int();
  }
  std::vector<std::string> args{stamp, number_text(value), std::to_string(retention_ms)};
  for (auto& [name, label] : labels) {
    args.push_back(std::move(name));
    args.push_back(std::move(label));
  }
  std::vector<std::string> keys{key, key + ":labels"};
  const Reply reply = co_await client.run_script(add_script(), std::move(keys), std::move(args));
  co_return reply.as_int();
}

asio::awaitable<std::optional<std::vector<TimeSeriesSample>>> time_series_range_count(
    AsyncRedisClient& client, std::string key, std::int64_t from, std::int64_t to, std::int64_t bucket_ms) {
  std::vector<TimeSeriesSample> samples;
  if (co_await time_series_module_loaded(client)) {
    Reply reply;
    try {
      reply = co_await client.command("TS.RANGE", key, from, to, "AGGREGATION", "count", bucket_ms);
    } catch (const ResponseError& error) {
      if (std::string_view(error.what()).find("key does not exist") == std::string_view::npos) throw;
      co_return std::nullopt;
    }
    for (const Reply& sample : reply.elements) {
      if (sample.elements.size() < 2) continue;
      samples.push_back({sample.elements[0].as_int(), parse_double(sample.elements[1].str)});
    }
    co_return samples;
  }
  auto pipeline = client.pipeline(false);
  pipeline.command("EXISTS", key);
  pipeline.command("ZRANGEBYSCORE", key, from, to);
  const std::vector<Reply> replies = co_await pipeline.execute();
  if (replies.at(0).as_int() == 0) co_return std::nullopt;
  std::map<std::int64_t, double> buckets;
  for (const Reply& member : replies.at(1).elements) {
    const std::string_view text = member.str;
    const std::int64_t timestamp = parse_int(text.substr(0, text.find(':')));
    buckets[time_series_bucket(timestamp, bucket_ms)] += 1;
  }
  for (const auto& [bucket, count] : buckets) samples.push_back({bucket, count});
  co_return samples;
}

}  // namespace vozarerid::redis
