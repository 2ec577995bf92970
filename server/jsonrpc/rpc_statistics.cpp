/*
 * Collects figures about finished JSON-RPC calls and writes them to Redis as numbered MessagePack
 * records, and writes single calls to private debug log files. Figures are taken from the request
 * first and completed from the response; `record` then queues them under a mutex and starts a
 * background writer if none runs. That writer takes batches until the queue is empty and stores
 * each with one Lua script, followed by a pipeline for deprecated calls. The `writing_` flag,
 * changed only under the mutex, keeps it to one writer at a time.
 */
#include "server/jsonrpc/rpc_statistics.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "common/async/background_tasks.hpp"
#include "common/async/sleep.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/secret_attributes.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/types/json.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/msgpack.hpp"
#include "server/redis/operations.hpp"
#include "server/utils/private_files.hpp"

namespace vozarerid::jsonrpc {
namespace {

kelm::logging::KELMLogger& stats_log() { return kelm::logging::get_logger("vozarerid.jsonrpc"); }

// Anything that is neither a list nor a map, null included, counts as 0 elements.
std::int64_t element_count(const Value& value) {
  if (value.is_list()) return static_cast<std::int64_t>(value.as_list().size());
  if (value.is_map()) return static_cast<std::int64_t>(value.as_map().size());
  return 0;
}

std::string stats_key(const redis::RedisAccess& redis, std::string_view rest) {
  return redis.key("stats") + ":" + std::string(rest);
}

// Numbers a batch of records and stores them in one step, so that the statistics of a batch cost
// one round trip: the call counter grows by the batch's size, and each record gets its number as
// the value of its first entry. KEYS: the counter, the list. ARGV: the list's length, the record's
// head up to that value, then each record's rest in call order. The number is written as the
// MessagePack codec writes an integer (its smallest form), so the records come out byte for byte
// as when they are encoded whole. LPUSH in call order leaves the newest at the head, as one call at
// a time does; at most 1000 records go into one LPUSH (Lua's stack).
const redis::Script& store_records_script() {
  // With the counter at 40 and three records, INCRBY returns 43 and the records get 41, 42 and 43.
  // The raw literal matters: '\204' must reach Lua as a decimal escape for byte 204, whereas an
  // ordinary C++ literal would read it as octal, byte 132. A number such as 300 becomes the marker
  // '\205' followed by the bytes 1 and 44, since 300 = 1 * 256 + 44.
  static const redis::Script script(R"lua(
local function bytes(n, count)
  local out = {}
  for i = count, 1, -1 do
    out[i] = string.char(n % 256)
    n = math.floor(n / 256)
  end
  return table.concat(out)
end
local function integer(n)
  if n >= 0 then
    if n < 128 then return string.char(n) end
    if n < 256 then return '\204' .. string.char(n) end
    if n < 65536 then return '\205' .. bytes(n, 2) end
    if n < 4294967296 then return '\206' .. bytes(n, 4) end
    return '\207' .. bytes(n, 8)
  end
  if n >= -32 then return string.char(256 + n) end
  if n >= -128 then return '\208' .. string.char(256 + n) end
  if n >= -32768 then return '\209' .. bytes(65536 + n, 2) end
  if n >= -2147483648 then return '\210' .. bytes(4294967296 + n, 4) end
  local high = math.floor(n / 4294967296)
  return '\211' .. bytes(4294967296 + high, 4) .. bytes(n - high * 4294967296, 4)
end
local count = #ARGV - 2
local last = redis.call('INCRBY', KEYS[1], count)
local records = {}
for i = 1, count do
  records[i] = ARGV[2] .. integer(last - count + i) .. ARGV[i + 2]
end
for i = 1, count, 1000 do
  redis.call('LPUSH', KEYS[2], unpack(records, i, math.min(i + 999, count)))
end
redis.call('LTRIM', KEYS[2], 0, tonumber(ARGV[1]) - 1)
return last
)lua");
  return script;
}

// A record's MessagePack form up to its first value (the call number), and what follows it.
const std::string& record_head() {
  // Built once. The entry count comes from a real record, so a field added to `rpc_info_record` is
  // counted here without a change.
  static const std::string head = [] {
    std::string text;
    kelm::utils::msgpack_write_map_head(rpc_info_record(0, RpcCallStats{}, 0).size(), text);
    kelm::utils::msgpack_write_str("rpc_num", text);
    return text;
  }();
  return head;
}
// Encodes the whole record with 0 as a placeholder number and cuts it off together with the head.
// MessagePack writes 0 as a single byte, so the cut is at the same place for each record; the
// script later puts the real number into the gap.
std::string record_rest(const RpcCallStats& call, int worker_num) {
  std::string record = kelm::utils::msgpack_encode(Value(rpc_info_record(0, call, worker_num)));
  // The head and the one byte of the number 0.
  return record.substr(record_head().size() + 1);
}

void add_deprecated_call(redis::AsyncPipeline& pipeline, const redis::RedisAccess& redis, const std::string& method,
                         std::string_view client) {
  // Only the part after the first slash is kept, so "host/app 4.2" counts as "app 4.2"; a client
  // without a slash is taken whole.
  const auto slash = client.find('/');
  const std::string application(slash == std::string_view::npos ? client : client.substr(slash + 1));
  const std::string base = stats_key(redis, "rpcs:deprecated:") + method;
  pipeline.command("SADD", stats_key(redis, "rpcs:deprecated:methods"), method);
  pipeline.command("INCR", base + ":count");
  // Renewed with each call, so the count lasts until the method has gone unused for the full
  // expiry time.
  pipeline.command("EXPIRE", base + ":count", kDeprecatedCallExpiry);
  // A set, so an application that calls the method many times is listed once.
  pipeline.command("SADD", base + ":clients", application);
  pipeline.command("EXPIRE", base + ":clients", kDeprecatedCallExpiry);
  pipeline.command("SET", base + ":last_call", utc_timestamp(std::chrono::system_clock::now()), "EX",
                   kDeprecatedCallExpiry);
}

std::string file_name_prefix(std::string_view client) {
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::string prefix = fmt::format("{}-{}-", client, now);
  // A slash in the client's text would otherwise name a directory, so separators, dots and
  // whitespace become underscores: "host/app 4.2" gives "host_app_4_2-<microseconds>-".
  for (char& c : prefix) {
    if (c == '.' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') c = '_';
  }
  return prefix;
}

// `utc_timestamp` of a call's start; the calls of one second share one formatting.
std::string call_date(std::chrono::system_clock::time_point time) {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const std::time_t now = std::chrono::system_clock::to_time_t(time);
  // The check for an empty text covers a first call whose time is itself -1, the starting value of
  // `second`. Both variables belong to the thread, so no lock is needed.
  if (now != second || text.empty()) {
    text = utc_timestamp(time);
    second = now;
  }
  return text;
}

}  // namespace

// Takes what the request alone can tell; error, result count and duration keep their defaults
// until `finish_rpc_call_stats` fills them in. The strings are copied, so the figures do not
// depend on the request's lifetime.
RpcCallStats rpc_call_stats(const JsonRpcRequest& request) {
  return RpcCallStats{.method = request.method,
                      .deprecated = request.info.deprecated,
                      .num_params = element_count(request.params),
                      .date = call_date(request.info.date),
                      .client = request.info.client};
}

void finish_rpc_call_stats(RpcCallStats& call, const JsonRpcRequest& request, const JsonRpcResponse& response) {
  // Read again, so that a value set since the first reading counts.
  call.deprecated = request.info.deprecated;
  call.error = response.is_error;
  call.num_results = 0;
  // Only a list is counted by its elements: three objects in a list give 3, while a single map
  // with five keys, a plain value or null gives 1. An error gives 0.
  if (!response.is_error) call.num_results = response.result.is_list() ? element_count(response.result) : 1;
  call.duration = request.info.duration;
}

RpcCallStats rpc_call_stats(const JsonRpcRequest& request, const JsonRpcResponse& response) {
  RpcCallStats call = rpc_call_stats(request);
  finish_rpc_call_stats(call, request, response);
  return call;
}

Map rpc_info_record(std::int64_t rpc_num, const RpcCallStats& call, int worker_num) {
  // `rpc_num` has to stay the first entry: `record_head` ends with this key and `record_rest` cuts
  // off everything up to its value.
  return Map{{"rpc_num", rpc_num},
             {"method", call.method},
             {"deprecated", call.deprecated},
             {"num_params", call.num_params},
             {"date", call.date},
             {"client", call.client},
             {"error", call.error},
             {"num_results", call.num_results},
             {"duration", call.duration},
             {"worker", worker_num}};
}

Map rpc_info_record(std::int64_t rpc_num, const JsonRpcRequest& request, const JsonRpcResponse& response,
                    int worker_num) {
  return rpc_info_record(rpc_num, rpc_call_stats(request, response), worker_num);
}

// The parameters are taken by value because they must live in the coroutine's frame across its
// suspensions. An empty batch returns before a connection is asked for.
boost::asio::awaitable<void> store_rpc_info(redis::RedisAccess redis, std::vector<RpcCallStats> calls, int worker_num,
                                            double connect_timeout) {
  if (calls.empty()) co_return;
  auto client = co_await redis.async_client(connect_timeout);
  std::vector<std::string> args;
  args.reserve(calls.size() + 2);
  args.push_back(std::to_string(kMaxRpcRecords));
  args.push_back(record_head());
  for (const RpcCallStats& call : calls) {
    // The duration is held in seconds and logged in milliseconds: 0.25 is printed as 250ms.
    stats_log().notice("JSONRPC request completed: method={}, num_params={}, duration={:.0f}ms, error={}, num_results={}, worker={}",
                       call.method, call.num_params, call.duration * 1000, call.error ? "True" : "False",
                       call.num_results, worker_num);
    args.push_back(record_rest(call, worker_num));
  }
  std::vector<std::string> keys;
  // The order is fixed by the script, which reads the counter as KEYS[1] and the list as KEYS[2].
  keys.push_back(stats_key(redis, "num_rpcs"));
  keys.push_back(stats_key(redis, "rpcs"));
  co_await client.run_script(store_records_script(), std::move(keys), std::move(args));
  // Deprecated calls are rare: their accounts go in a write of their own.
  if (std::none_of(calls.begin(), calls.end(), [](const RpcCallStats& call) { return call.deprecated; })) co_return;
  auto pipeline = client.pipeline(true);
  for (const RpcCallStats& call : calls) {
    if (call.deprecated) add_deprecated_call(pipeline, redis, call.method, call.client);
  }
  co_await pipeline.execute();
}

boost::asio::awaitable<void> store_rpc_info(redis::RedisAccess redis, const JsonRpcRequest& request,
                                            const JsonRpcResponse& response, int worker_num) {
  // Not a coroutine: the record is taken before the caller's request and response may go away.
  std::vector<RpcCallStats> calls;
  calls.push_back(rpc_call_stats(request, response));
  return store_rpc_info(std::move(redis), std::move(calls), worker_num);
}

// Updates only the accounts of the deprecated method; it neither raises the call counter nor
// stores a record.
boost::asio::awaitable<void> store_deprecated_call(redis::RedisAccess redis, std::string method, std::string client) {
  auto connection = co_await redis.async_client();
  auto pipeline = connection.pipeline(true);
  add_deprecated_call(pipeline, redis, method, client);
  co_await pipeline.execute();
}

void RpcStatisticsQueue::record(std::vector<RpcCallStats> calls, const redis::RedisAccess& redis, int worker_num,
                                const boost::asio::any_io_executor& loop) {
  if (calls.empty()) return;
  bool start = false;
  {
    const std::lock_guard lock(mutex_);
    // The inner minimum keeps the unsigned subtraction from wrapping round if the queue is ever
    // longer than the capacity. With a capacity of 100, 95 queued and 10 new calls, the room is 5:
    // the first 5 are taken and the last 5 dropped.
    const std::size_t room = capacity_ - std::min(capacity_, queue_.size());
    const std::size_t taken = std::min(room, calls.size());
    if (queue_.empty() && taken == calls.size()) {
      // An empty queue takes over the whole vector instead of moving its elements one by one.
      queue_ = std::move(calls);
    } else {
      queue_.insert(queue_.end(), std::make_move_iterator(calls.begin()),
                    std::make_move_iterator(calls.begin() + static_cast<std::ptrdiff_t>(taken)));
      // The elements were moved out singly, which leaves the size of `calls` as it was, so the
      // difference is still the number dropped.
      dropped_ += calls.size() - taken;
      unreported_ += calls.size() - taken;
    }
    // Tested and set under one lock, so that of several threads recording at once only one starts
    // a writer. The others rely on that writer to find their calls.
    start = !writing_;
    writing_ = true;
  }
  if (start) kelm::async::create_background_task(write_all(redis, worker_num), loop, "store_rpc_info");
}

std::size_t RpcStatisticsQueue::pending() const {
  const std::lock_guard lock(mutex_);
  return queue_.size();
}

std::uint64_t RpcStatisticsQueue::dropped() const {
  const std::lock_guard lock(mutex_);
  return dropped_;
}

std::optional<std::vector<RpcCallStats>> RpcStatisticsQueue::next_batch() {
  const std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    // Cleared under the same lock as the check for an empty queue. Otherwise a `record` in between
    // could add calls, see a writer still marked as running and start none, leaving those calls in
    // the queue until a later one.
    writing_ = false;
    return std::nullopt;
  }
  std::vector<RpcCallStats> batch;
  if (queue_.size() <= kRpcStatisticsBatch) {
    batch.swap(queue_);
  } else {
    // Takes the oldest calls and leaves the rest in order. If the batch size were 100, a queue of
    // 250 would go out as 100, 100 and 50.
    const auto end = queue_.begin() + static_cast<std::ptrdiff_t>(kRpcStatisticsBatch);
    batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(end));
    queue_.erase(queue_.begin(), end);
  }
  return batch;
}

void RpcStatisticsQueue::count_dropped(std::size_t count) {
  const std::lock_guard lock(mutex_);
  // `dropped_` is the running total, while `unreported_` holds only the losses since the last
  // warning.
  dropped_ += count;
  unreported_ += count;
}

boost::asio::awaitable<void> RpcStatisticsQueue::write_all(redis::RedisAccess redis, int worker_num) {
  // Keeps the queue alive while the writer runs, so the object must be owned by a shared_ptr. It
  // is declared before `stop` and thus destroyed after it, when the destructor of `stop` no longer
  // needs the mutex.
  const auto self = shared_from_this();
  // A writer that ends early (its loop stops) lets the next `record` start another.
  struct Stop {
    RpcStatisticsQueue& queue;
    bool finished = false;
    ~Stop() {
      // After a normal end `next_batch` has already cleared the flag, and a new writer may have
      // set it again; clearing it here would let a second one start beside that.
      if (finished) return;
      const std::lock_guard lock(queue.mutex_);
      queue.writing_ = false;
    }
  } stop{*this};
  // Calls that arrive during this pause join the first batch and share its round trip.
  if (gather_.count() > 0) co_await kelm::async::sleep_for(gather_);
  while (auto batch = next_batch()) {
    // Taken now because the batch is moved away before a failure can be counted.
    const std::size_t size = batch->size();
    std::string failure;
    try {
      co_await store_rpc_info(redis, std::move(*batch), worker_num, connect_timeout_);
    } catch (const boost::system::system_error& error) {
      // An aborted operation ends the writer instead of counting as a failed write; on the way out
      // `stop` clears the flag.
      if (error.code() == boost::asio::error::operation_aborted) throw;
      failure = error.what();
    } catch (const std::exception& error) {
      failure = error.what();
    }
    // A failed batch is not queued again: all its calls count as dropped.
    if (!failure.empty()) count_dropped(size);
    std::uint64_t unreported = 0;
    std::uint64_t dropped = 0;
    {
      const std::lock_guard lock(mutex_);
      // Fetched and reset in one step, so each loss is reported once. With 5 new losses and 12 in
      // total, the warning reads "Dropped 5 ... (12 so far)".
      unreported = std::exchange(unreported_, 0);
      dropped = dropped_;
    }
    if (unreported > 0) {
      stats_log().warning("Dropped {} JSON-RPC call records ({} so far): {}", unreported, dropped,
                          failure.empty() ? std::string("statistics queue full") : failure);
    }
    // An unreachable Redis costs one attempt a second, not one per request.
    if (!failure.empty()) co_await kelm::async::sleep_for(std::chrono::seconds(1));
  }
  stop.finished = true;
}

DebugLog debug_log_mode(const std::vector<std::string>& options) {
  // Checked first, so "rpc-log" wins when both options are given, whatever their order.
  if (std::find(options.begin(), options.end(), "rpc-log") != options.end()) return DebugLog::all;
  if (std::find(options.begin(), options.end(), "rpc-error-log") != options.end()) return DebugLog::errors;
  return DebugLog::none;
}

std::string write_debug_log(const JsonRpcRequest* request, const JsonRpcResponse& response,
                            const std::optional<std::string>& error) {
  const std::string dir = kelm::utils::fixed_path(RPC_DEBUG_DIR);
  const std::string client = request != nullptr ? request->info.client : std::string();
  // A null request means that no call was decoded: the content then holds null for the client,
  // while the file name is built from an empty one.
  Map content{{"client", request != nullptr ? Value(client) : Value()},
              {"description", request != nullptr
                                  ? Value(fmt::format("Processing request from {} for method '{}'", client, request->method))
                                  : Value("Processing a request that failed before any call was decoded")},
              {"request", request != nullptr ? request->to_debug_value() : Value()},
              {"response", response.to_value()},
              {"error", error ? Value(*error) : Value()}};
  std::string text;
  try {
    text = kelm::types::json_encode(kelm::logging::mask_secret_fields(Value(std::move(content))));
  } catch (const kelm::exceptions::JsonEncodeError&) {
    // Byte strings have no JSON form; the record stays readable without them.
    content = Map{{"client", request != nullptr ? Value(client) : Value()},
                  {"description", "Request or response holds binary data"},
                  {"request", Value()},
                  {"response", Value()},
                  {"error", error ? Value(*error) : Value()}};
    // `content` was moved from in the attempt above, so it is assigned afresh before being
    // encoded. An encoding failure here is not caught and reaches the caller.
    text = kelm::types::json_encode(Value(std::move(content)));
  }
  // Runs on the finished text of either branch, and so also reaches the error text and the
  // description, beyond the masking by field above.
  kelm::logging::secret_filter().mask(text);

  const auto announce = [](const std::filesystem::path& path) {
    stats_log().notice("Writing rpc error log to: {}", path.string());
  };
  return utils::write_private_file(dir, file_name_prefix(client), ".log", text, announce).string();
}

}  // namespace vozarerid::jsonrpc
