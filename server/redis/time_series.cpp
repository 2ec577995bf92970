#include "server/redis/time_series.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "common/utils/text.hpp"
#include "server/redis/client.hpp"
#include "server/redis/errors.hpp"

namespace vozarerid::redis {
namespace {

namespace asio = boost::asio;

std::atomic<TimeSeriesMode> g_mode{TimeSeriesMode::automatic};
// 0: not asked yet, 1: module, 2: plain.
std::atomic<int> g_detected{0};

// Adds samples, each to its own series. KEYS: series, label hash and settings hash of each sample
// in turn. ARGV: per sample its timestamp or "*", value, retention, duplicate rule ("BLOCK" or
// "SUM"), "1" when the writer maintained the series a moment ago (else "0"), the number of label
// values that follow and the label pairs. The reply holds per sample either the error that refused
// it (the others are written all the same) or {timestamp, how, retention, created[, next
// bucket]}: how 2 when the sample was only appended, else 1 for a series with compaction rules and
// 0 for one without; the retention that the series keeps; created 1 when the series' sorted set
// did not exist before the write (an appended sample proves that it did); with rules, the start of
// the first later bucket of any rule.
//
// A maintained series takes a sample newer than its newest one with the sorted set alone: its
// settings, labels, expiry and trimming were seen to by the writer's last full write, which the
// writer repeats per interval (see SeriesMaintenance). Any other sample takes the full way.
//
// A created series (one with a settings hash) keeps its own retention and duplicate rule, and
// feeds its compaction rules: each keeps the running sum and count of its current bucket in the
// settings hash and writes the bucket's aggregate into its destination series once a sample of a
// later bucket arrives. The samples appended since the last full write are fed to the rules by
// the next one (the field "folded" holds the newest timestamp fed), before its own sample; the
// writer takes the full way for the first sample past `until`, so that a finished bucket reaches
// its destination with the sample that finishes it. Destinations are plain series of this layout,
// reached by name (the server is no cluster).
const Script& add_script() {
  static const Script script(R"lua(
local function store(key, stamp_ms, sample, keep_ms)
  local stamp = string.format('%d', stamp_ms)
  local old = redis.call('ZRANGEBYSCORE', key, stamp, stamp)
  for _, member in ipairs(old) do redis.call('ZREM', key, member) end
  redis.call('ZADD', key, stamp, stamp .. ':' .. string.format('%.17g', sample))
  if keep_ms > 0 then
    redis.call('ZREMRANGEBYSCORE', key, '-inf', '(' .. string.format('%d', stamp_ms - keep_ms))
  end
end

-- Feeds the sample (ts, value) to each rule's running bucket; `counted` false for a value added
-- to a sample already counted at that timestamp.
local function feed(settings_key, rules, ts, value, counted)
  for _, rule in ipairs(rules) do
    local destination = rule[1]
    local bucket_text, aggregation = string.match(rule[2], '^(%d+) (%a+)$')
    local bucket = tonumber(bucket_text)
    local start = ts - (ts % bucket)
    local field = 'acc:' .. destination
    local acc = redis.call('HGET', settings_key, field)
    local acc_start, acc_sum, acc_count
    if acc then
      local a, b, c = string.match(acc, '^(%-?%d+) (%S+) (%d+)$')
      acc_start, acc_sum, acc_count = tonumber(a), tonumber(b), tonumber(c)
    end
    if acc_start and acc_start < start then
      local sample = acc_sum
      if aggregation == 'avg' then sample = acc_sum / acc_count end
      local keep = tonumber(redis.call('HGET', destination .. ':settings', 'retention') or '0')
      store(destination, acc_start, sample, keep)
      acc_start = nil
    end
    if acc_start == start then
      acc_sum = acc_sum + value
      if counted then acc_count = acc_count + 1 end
    elseif acc_start == nil then
      acc_start, acc_sum, acc_count = start, value, 1
    end
    redis.call('HSET', settings_key, field, string.format('%d %.17g %d', acc_start, acc_sum, acc_count))
  end
end

local function add(series, labels_key, settings_key, ts, value_text, retention, policy, maintained, labels)
  if ts == '*' then
    local now = redis.call('TIME')
    ts = tonumber(now[1]) * 1000 + math.floor(tonumber(now[2]) / 1000)
  else
    ts = tonumber(ts)
  end
  local stamp = string.format('%d', ts)
  if maintained then
    local newest = redis.call('ZREVRANGE', series, 0, 0, 'WITHSCORES')
    if #newest > 0 and tonumber(newest[2]) < ts then
      redis.call('ZADD', series, stamp, stamp .. ':' .. value_text)
      return {ts, 2, retention, 0}
    end
  end
  local created = redis.call('EXISTS', series) == 0 and 1 or 0
  local value = tonumber(value_text)
  local settings = redis.call('HGETALL', settings_key)
  local rules = {}
  local folded
  for i = 1, #settings, 2 do
    local field = settings[i]
    if field == 'retention' then
      retention = tonumber(settings[i + 1])
    elseif field == 'duplicates' then
      policy = settings[i + 1]
    elseif field == 'folded' then
      folded = tonumber(settings[i + 1])
    elseif string.sub(field, 1, 5) == 'rule:' then
      rules[#rules + 1] = {string.sub(field, 6), settings[i + 1]}
    end
  end
  if #rules > 0 and (folded == nil or folded < ts) then
    if folded then
      for _, member in ipairs(redis.call('ZRANGEBYSCORE', series, '(' .. string.format('%d', folded), stamp)) do
        local colon = string.find(member, ':', 2, true)
        feed(settings_key, rules, tonumber(string.sub(member, 1, colon - 1)), tonumber(string.sub(member, colon + 1)), true)
      end
    end
    redis.call('HSET', settings_key, 'folded', stamp)
  end
  local member = stamp .. ':' .. value_text
  local existing = redis.call('ZRANGEBYSCORE', series, stamp, stamp, 'LIMIT', 0, 1)
  if #existing > 0 then
    if policy ~= 'SUM' then
      return redis.error_reply('TSDB: Error at upsert, update is not supported when DUPLICATE_POLICY is set to BLOCK mode')
    end
    local stored = tonumber(string.sub(existing[1], #stamp + 2))
    redis.call('ZREM', series, existing[1])
    member = stamp .. ':' .. string.format('%.17g', stored + value)
  end
  redis.call('ZADD', series, stamp, member)
  -- Appends after this write leave the expiry alone: it reaches past them by the longest time
  -- between two full writes (the writer's maintenance interval for this retention).
  local expiry = retention + math.min(math.floor(retention / 10), 60000)
  if retention > 0 then
    redis.call('ZREMRANGEBYSCORE', series, '-inf', '(' .. string.format('%d', ts - retention))
    if #settings == 0 then redis.call('PEXPIRE', series, expiry) end
  end
  if #labels > 0 then
    redis.call('HSET', labels_key, unpack(labels))
    if retention > 0 and #settings == 0 then redis.call('PEXPIRE', labels_key, expiry) end
  end
  feed(settings_key, rules, ts, value, #existing == 0)
  if #rules > 0 then
    local next_bucket
    for _, rule in ipairs(rules) do
      local bucket = tonumber(string.match(rule[2], '^(%d+) '))
      local start = ts - (ts % bucket) + bucket
      if next_bucket == nil or start < next_bucket then next_bucket = start end
    end
    return {ts, 1, retention, created, next_bucket}
  end
  return {ts, 0, retention, created}
end

local results = {}
local a = 1
for k = 1, #KEYS, 3 do
  local label_count = tonumber(ARGV[a + 5])
  local labels = {}
  for i = 1, label_count do labels[i] = ARGV[a + 5 + i] end
  results[#results + 1] = add(KEYS[k], KEYS[k + 1], KEYS[k + 2], ARGV[a], ARGV[a + 1], tonumber(ARGV[a + 2]),
                              ARGV[a + 3], ARGV[a + 4] == '1', labels)
  a = a + 6 + label_count
end
return results
)lua");
  return script;
}

// KEYS: series, label hash, settings hash. ARGV: retention, duplicate rule, then label pairs.
// 0 when the series exists already (it keeps what it has).
const Script& create_script() {
  static const Script script(R"lua(
if redis.call('EXISTS', KEYS[3]) == 1 then return 0 end
redis.call('HSET', KEYS[3], 'retention', ARGV[1], 'duplicates', ARGV[2])
redis.call('PERSIST', KEYS[1])
if #ARGV > 2 then
  redis.call('HSET', KEYS[2], unpack(ARGV, 3))
  redis.call('PERSIST', KEYS[2])
end
return 1
)lua");
  return script;
}

std::string number_text(double value) { return kelm::types::format_double(value); }

// When each series of this process last had a full write (settings read, retention trimmed,
// labels and expiry set), so that the samples in between are only appended. A series is
// maintained again once its samples have moved on by a tenth of its retention (at most a minute),
// or as long a time has passed: samples older than the retention stay that much longer, and
// settings or rules that another process gives a series are followed from the next full write.
// The add script's expiry margin is the same interval. A series with compaction rules is also
// written the full way by the first sample of a later bucket of any rule, so that its destinations
// are written when the module would write them; those this process creates or gives rules are
// written the full way next (forget).
class SeriesMaintenance {
 public:
  static SeriesMaintenance& instance() {
    static SeriesMaintenance maintenance;
    return maintenance;
  }

  bool maintained(const std::string& key, std::int64_t timestamp) {
    const std::lock_guard lock(mutex_);
    const auto it = series_.find(key);
    if (it == series_.end()) return false;
    const Series& series = it->second;
    return timestamp > series.timestamp && timestamp - series.timestamp < series.interval &&
           timestamp < series.next_bucket && Clock::now() - series.at < std::chrono::milliseconds(series.interval);
  }
  // A write's answer {timestamp, how, retention, created[, start of the next bucket]}.
  void written(const std::string& key, const Reply& answer) {
    if (!answer.is_array() || answer.elements.size() < 3) return;
    const std::int64_t how = answer.elements[1].as_int();
    if (how == 2) return;
    const std::int64_t retention = answer.elements[2].as_int();
    const std::int64_t next_bucket =
        answer.elements.size() > 4 ? answer.elements[4].as_int() : std::numeric_limits<std::int64_t>::max();
    const std::lock_guard lock(mutex_);
    // Bounded: series named after outside input (addresses) come and go.
    if (series_.size() >= kMaxSeries && !series_.contains(key)) series_.clear();
    series_.insert_or_assign(key, Series{answer.elements[0].as_int(), interval_for(retention), Clock::now(), next_bucket});
  }
  void forget(const std::string& key) {
    const std::lock_guard lock(mutex_);
    series_.erase(key);
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kLongest{60000};
  static constexpr std::size_t kMaxSeries = 100000;

  static std::int64_t interval_for(std::int64_t retention) {
    return retention > 0 ? std::min<std::int64_t>(retention / 10, kLongest.count()) : kLongest.count();
  }

  struct Series {
    std::int64_t timestamp;
    std::int64_t interval;
    Clock::time_point at;
    // Samples from here on are written the full way (a later bucket of a compaction rule).
    std::int64_t next_bucket;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Series> series_;
};

// The keys and arguments of one sample for the add script.
void add_script_arguments(std::vector<std::string>& keys, std::vector<std::string>& args, const std::string& key,
                          std::string timestamp, double value, std::int64_t retention_ms, TimeSeriesDuplicates duplicates,
                          const TimeSeriesLabels& labels) {
  std::int64_t at = 0;
  const bool stamped = std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), at).ec == std::errc();
  keys.push_back(key);
  keys.push_back(key + ":labels");
  keys.push_back(key + ":settings");
  args.push_back(std::move(timestamp));
  args.push_back(number_text(value));
  args.push_back(std::to_string(retention_ms));
  args.push_back(duplicates == TimeSeriesDuplicates::sum ? "SUM" : "BLOCK");
  args.push_back(stamped && SeriesMaintenance::instance().maintained(key, at) ? "1" : "0");
  args.push_back(std::to_string(labels.size() * 2));
  for (const auto& [name, label] : labels) {
    args.push_back(name);
    args.push_back(label);
  }
}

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
                                              TimeSeriesLabels labels, TimeSeriesDuplicates duplicates) {
  const std::string stamp = timestamp ? std::to_string(*timestamp) : std::string("*");
  const std::string rule = duplicates == TimeSeriesDuplicates::sum ? "SUM" : "BLOCK";
  if (co_await time_series_module_loaded(client)) {
    Command command("TS.ADD", key, stamp, number_text(value), "RETENTION", retention_ms);
    // Per sample, so that a series created by an older writer follows the rule as well.
    if (duplicates != TimeSeriesDuplicates::block) command.arg("ON_DUPLICATE").arg(rule);
    if (!labels.empty()) {
      command.arg("LABELS");
      for (const auto& [name, label] : labels) command.arg(name).arg(label);
    }
    const Reply reply = co_await client.call(std::move(command));
    co_return reply.as_int();
  }
  std::vector<std::string> keys;
  std::vector<std::string> args;
  add_script_arguments(keys, args, key, stamp, value, retention_ms, duplicates, labels);
  const Reply reply = co_await client.run_script(add_script(), std::move(keys), std::move(args));
  const Reply& result = reply.elements.at(0);
  if (result.is_error()) throw ResponseError(result.str);
  SeriesMaintenance::instance().written(key, result);
  co_return result.elements.at(0).as_int();
}

namespace {

enum class Aggregation : std::uint8_t { count, sum, avg };

const char* aggregation_text(Aggregation aggregation) {
  switch (aggregation) {
    case Aggregation::count: return "count";
    case Aggregation::sum: return "sum";
    case Aggregation::avg: return "avg";
  }
  return "count";
}

asio::awaitable<std::optional<std::vector<TimeSeriesSample>>> time_series_range(AsyncRedisClient& client,
                                                                                std::string key, std::int64_t from,
                                                                                std::int64_t to, std::int64_t bucket_ms,
                                                                                Aggregation aggregation) {
  std::vector<TimeSeriesSample> samples;
  if (co_await time_series_module_loaded(client)) {
    Reply reply;
    try {
      reply = co_await client.command("TS.RANGE", key, from, to, "AGGREGATION", aggregation_text(aggregation), bucket_ms);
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
  // A created series exists before its first sample.
  pipeline.command("EXISTS", key, key + ":settings");
  pipeline.command("ZRANGEBYSCORE", key, from, to);
  const std::vector<Reply> replies = co_await pipeline.execute();
  if (replies.at(0).as_int() == 0) co_return std::nullopt;
  // Bucket start to the sum of its values and their count. The members come in timestamp order.
  std::vector<std::pair<std::int64_t, std::pair<double, std::int64_t>>> buckets;
  for (const Reply& member : replies.at(1).elements) {
    const std::string_view text = member.str;
    const std::size_t colon = text.find(':');
    const std::int64_t bucket = time_series_bucket(parse_int(text.substr(0, colon)), bucket_ms);
    const double value =
        aggregation == Aggregation::count || colon == std::string_view::npos ? 1 : parse_double(text.substr(colon + 1));
    if (buckets.empty() || buckets.back().first != bucket) buckets.push_back({bucket, {0.0, 0}});
    buckets.back().second.first += value;
    ++buckets.back().second.second;
  }
  samples.reserve(buckets.size());
  for (const auto& [bucket, total] : buckets) {
    samples.push_back({bucket, aggregation == Aggregation::avg ? total.first / static_cast<double>(total.second) : total.first});
  }
  co_return samples;
}

}  // namespace

asio::awaitable<std::optional<std::vector<TimeSeriesSample>>> time_series_range_count(
    AsyncRedisClient& client, std::string key, std::int64_t from, std::int64_t to, std::int64_t bucket_ms) {
  return time_series_range(client, std::move(key), from, to, bucket_ms, Aggregation::count);
}

asio::awaitable<std::optional<std::vector<TimeSeriesSample>>> time_series_range_sum(
    AsyncRedisClient& client, std::string key, std::int64_t from, std::int64_t to, std::int64_t bucket_ms) {
  return time_series_range(client, std::move(key), from, to, bucket_ms, Aggregation::sum);
}

asio::awaitable<std::optional<std::vector<TimeSeriesSample>>> time_series_range_avg(
    AsyncRedisClient& client, std::string key, std::int64_t from, std::int64_t to, std::int64_t bucket_ms) {
  return time_series_range(client, std::move(key), from, to, bucket_ms, Aggregation::avg);
}

asio::awaitable<std::optional<TimeSeriesSample>> time_series_latest(AsyncRedisClient& client, std::string key) {
  if (co_await time_series_module_loaded(client)) {
    const Reply reply = co_await client.command("TS.GET", key);
    if (reply.elements.size() < 2) co_return std::nullopt;
    co_return TimeSeriesSample{reply.elements[0].as_int(), parse_double(reply.elements[1].str)};
  }
  auto pipeline = client.pipeline(false);
  pipeline.command("EXISTS", key, key + ":settings");
  pipeline.command("ZRANGE", key, -1, -1);
  const std::vector<Reply> replies = co_await pipeline.execute();
  if (replies.at(0).as_int() == 0) throw ResponseError("TSDB: the key does not exist");
  if (replies.at(1).elements.empty()) co_return std::nullopt;
  const std::string_view text = replies.at(1).elements.front().str;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) throw RedisError("Invalid time series sample '" + std::string(text) + "'");
  co_return TimeSeriesSample{parse_int(text.substr(0, colon)), parse_double(text.substr(colon + 1))};
}

asio::awaitable<bool> time_series_create(AsyncRedisClient& client, std::string key, std::int64_t retention_ms,
                                         TimeSeriesLabels labels, TimeSeriesDuplicates duplicates) {
  SeriesMaintenance::instance().forget(key);
  const std::string rule = duplicates == TimeSeriesDuplicates::sum ? "SUM" : "BLOCK";
  if (co_await time_series_module_loaded(client)) {
    Command command("TS.CREATE", key, "RETENTION", retention_ms, "DUPLICATE_POLICY", rule);
    if (!labels.empty()) {
      command.arg("LABELS");
      for (const auto& [name, label] : labels) command.arg(name).arg(label);
    }
    try {
      (void)co_await client.call(std::move(command));
    } catch (const ResponseError& error) {
      if (std::string_view(error.what()).find("key already exists") == std::string_view::npos) throw;
      co_return false;
    }
    co_return true;
  }
  std::vector<std::string> args{std::to_string(retention_ms), rule};
  for (auto& [name, label] : labels) {
    args.push_back(std::move(name));
    args.push_back(std::move(label));
  }
  std::vector<std::string> keys{key, key + ":labels", key + ":settings"};
  co_return (co_await client.run_script(create_script(), std::move(keys), std::move(args))).as_int() == 1;
}

asio::awaitable<std::vector<TimeSeriesRule>> time_series_rules(AsyncRedisClient& client, std::string key) {
  std::vector<TimeSeriesRule> rules;
  if (co_await time_series_module_loaded(client)) {
    const Reply info = co_await client.command("TS.INFO", key);
    for (std::size_t i = 0; i + 1 < info.elements.size(); i += 2) {
      if (!info.elements[i].is_string() || info.elements[i].str != "rules") continue;
      for (const Reply& rule : info.elements[i + 1].elements) {
        if (rule.elements.size() < 3) continue;
        rules.push_back({rule.elements[0].str, rule.elements[1].as_int(), kelm::utils::to_lower(rule.elements[2].str)});
      }
    }
    co_return rules;
  }
  const Reply settings = co_await client.command("HGETALL", key + ":settings");
  for (std::size_t i = 0; i + 1 < settings.elements.size(); i += 2) {
    const std::string& field = settings.elements[i].str;
    if (!field.starts_with("rule:")) continue;
    const std::string& value = settings.elements[i + 1].str;
    const std::size_t blank = value.find(' ');
    if (blank == std::string::npos) continue;
    rules.push_back({field.substr(5), parse_int(std::string_view(value).substr(0, blank)), value.substr(blank + 1)});
  }
  co_return rules;
}

asio::awaitable<void> time_series_create_rule(AsyncRedisClient& client, std::string key, std::string destination,
                                              std::string aggregation, std::int64_t bucket_ms) {
  SeriesMaintenance::instance().forget(key);
  // The module's answer is awaited in a statement of its own and both ways end at the close: GCC 12
  // made of an awaited if condition with a co_return in its branch a coroutine that trapped when
  // it was resumed.
  const std::string how = kelm::utils::to_lower(aggregation);
  const bool module = co_await time_series_module_loaded(client);
  if (module) {
    (void)co_await client.command("TS.CREATERULE", key, destination, "AGGREGATION", how, bucket_ms);
  } else {
    if (how != "avg" && how != "sum") throw RedisError("TSDB: unknown aggregation type " + how);
    if (bucket_ms <= 0) throw RedisError("TSDB: bucketDuration must be greater than zero");
    (void)co_await client.command("HSET", key + ":settings", "rule:" + destination, std::to_string(bucket_ms) + " " + how);
  }
}

asio::awaitable<void> time_series_delete_rule(AsyncRedisClient& client, std::string key, std::string destination) {
  SeriesMaintenance::instance().forget(key);
  const bool module = co_await time_series_module_loaded(client);
  if (module) {
    (void)co_await client.command("TS.DELETERULE", key, destination);
  } else {
    (void)co_await client.command("HDEL", key + ":settings", "rule:" + destination, "acc:" + destination);
  }
}

asio::awaitable<std::vector<TimeSeriesAdded>> time_series_add_all(AsyncRedisClient& client,
                                                                 std::vector<TimeSeriesWrite> writes) {
  std::vector<TimeSeriesAdded> added(writes.size());
  if (writes.empty()) co_return added;
  if (co_await time_series_module_loaded(client)) {
    auto pipeline = client.pipeline(false);
    for (const auto& write : writes) {
      pipeline.command("EXISTS", write.key);
      Command command("TS.ADD", write.key, write.timestamp, number_text(write.value), "RETENTION", write.retention_ms);
      if (write.duplicates != TimeSeriesDuplicates::block) command.arg("ON_DUPLICATE").arg("SUM");
      if (!write.labels.empty()) {
        command.arg("LABELS");
        for (const auto& [name, label] : write.labels) command.arg(name).arg(label);
      }
      pipeline.add(std::move(command));
    }
    const std::vector<Reply> replies = co_await pipeline.execute(false);
    for (std::size_t i = 0; 2 * i + 1 < replies.size() && i < added.size(); ++i) {
      added[i].created = replies[2 * i].is_integer() && replies[2 * i].integer == 0;
      if (replies[2 * i + 1].is_error()) added[i].error = replies[2 * i + 1].str;
    }
    co_return added;
  }
  // Without the module all samples go in one run of the script, which answers for each.
  std::vector<std::string> keys;
  std::vector<std::string> args;
  for (const auto& write : writes) {
    add_script_arguments(keys, args, write.key, std::to_string(write.timestamp), write.value, write.retention_ms,
                         write.duplicates, write.labels);
  }
  const Reply reply = co_await client.run_script(add_script(), std::move(keys), std::move(args));
  for (std::size_t i = 0; i < reply.elements.size() && i < added.size(); ++i) {
    const Reply& answer = reply.elements[i];
    if (answer.is_error()) {
      added[i].error = answer.str;
      continue;
    }
    added[i].created = answer.elements.size() > 3 && answer.elements[3].as_int() == 1;
    SeriesMaintenance::instance().written(writes[i].key, answer);
  }
  co_return added;
}

}  // namespace vozarerid::redis
