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
#include "common/logging/secret_filter.hpp"
#include "common/types/json.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/msgpack.hpp"
#include "server/utils/private_files.hpp"

namespace vozarerid::jsonrpc {
namespace {

kelm::logging::KELMLogger& stats_log() { return kelm::logging::get_logger("vozarerid.jsonrpc"); }

std::int64_t element_count(const Value& value) {
  if (value.is_list()) return static_cast<std::int64_t>(value.as_list().size());
  if (value.is_map()) return static_cast<std::int64_t>(value.as_map().size());
  return 0;
}

std::string stats_key(const redis::RedisAccess& redis, std::string_view rest) {
  return redis.key("stats") + ":" + std::string(rest);
}

// Records per LPUSH of a batch: keeps single commands of a large batch at a moderate size.
constexpr std::size_t kRecordsPerPush = 1000;

void add_deprecated_call(redis::AsyncPipeline& pipeline, const redis::RedisAccess& redis, const std::string& method,
                         std::string_view client) {
  const auto slash = client.find('/');
  const std::string application(slash == std::string_view::npos ? client : client.substr(slash + 1));
  const std::string base = stats_key(redis, "rpcs:deprecated:") + method;
  pipeline.command("SADD", stats_key(redis, "rpcs:deprecated:methods"), method);
  pipeline.command("INCR", base + ":count");
  pipeline.command("EXPIRE", base + ":count", kDeprecatedCallExpiry);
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
  if (now != second || text.empty()) {
    text = utc_timestamp(time);
    second = now;
  }
  return text;
}

}  // namespace

RpcCallStats rpc_call_stats(const JsonRpcRequest& request) {
  return RpcCallStats{.method = request.method,
                      .deprecated = request.info.deprecated,
                      .num_params = element_count(request.params),
                      .date = call_date(request.info.date),
                      .client = request.info.client};
}

void finish_rpc_call_stats(RpcCallStats& call, const JsonRpcRequest& request, const JsonRpcResponse& response) {
  call.deprecated = request.info.deprecated;
  call.error = response.is_error;
  call.num_results = 0;
  if (!response.is_error) call.num_results = response.result.is_list() ? element_count(response.result) : 1;
  call.duration = request.info.duration;
}

RpcCallStats rpc_call_stats(const JsonRpcRequest& request, const JsonRpcResponse& response) {
  RpcCallStats call = rpc_call_stats(request);
  finish_rpc_call_stats(call, request, response);
  return call;
}

Map rpc_info_record(std::int64_t rpc_num, const RpcCallStats& call, int worker_num) {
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

boost::asio::awaitable<void> store_rpc_info(redis::RedisAccess redis, std::vector<RpcCallStats> calls, int worker_num,
                                            double connect_timeout) {
  if (calls.empty()) co_return;
  auto client = co_await redis.async_client(connect_timeout);
  const auto count = static_cast<std::int64_t>(calls.size());
  // The calls take consecutive numbers, in their order within the request.
  const std::int64_t last_num = (co_await client.command("INCRBY", stats_key(redis, "num_rpcs"), count)).as_int();
  const std::string list_key = stats_key(redis, "rpcs");
  auto pipeline = client.pipeline(true);
  // LPUSH of the records in call order leaves the newest at the head, as one call at a time does.
  redis::Command push("LPUSH", list_key);
  std::size_t pushed = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    const RpcCallStats& call = calls[static_cast<std::size_t>(i)];
    stats_log().notice("JSONRPC request completed: method={}, num_params={}, duration={:.0f}ms, error={}, num_results={}, worker={}",
                       call.method, call.num_params, call.duration * 1000, call.error ? "True" : "False",
                       call.num_results, worker_num);
    push.arg(kelm::utils::msgpack_encode(Value(rpc_info_record(last_num - count + 1 + i, call, worker_num))));
    if (++pushed == kRecordsPerPush) {
      pipeline.add(std::move(push));
      push = redis::Command("LPUSH", list_key);
      pushed = 0;
    }
  }
  if (pushed > 0) pipeline.add(std::move(push));
  pipeline.command("LTRIM", list_key, 0, kMaxRpcRecords - 1);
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
    const std::size_t room = capacity_ - std::min(capacity_, queue_.size());
    const std::size_t taken = std::min(room, calls.size());
    if (queue_.empty() && taken == calls.size()) {
      queue_ = std::move(calls);
    } else {
      queue_.insert(queue_.end(), std::make_move_iterator(calls.begin()),
                    std::make_move_iterator(calls.begin() + static_cast<std::ptrdiff_t>(taken)));
      dropped_ += calls.size() - taken;
      unreported_ += calls.size() - taken;
    }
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
    writing_ = false;
    return std::nullopt;
  }
  std::vector<RpcCallStats> batch;
  if (queue_.size() <= kRpcStatisticsBatch) {
    batch.swap(queue_);
  } else {
    const auto end = queue_.begin() + static_cast<std::ptrdiff_t>(kRpcStatisticsBatch);
    batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(end));
    queue_.erase(queue_.begin(), end);
  }
  return batch;
}

void RpcStatisticsQueue::count_dropped(std::size_t count) {
  const std::lock_guard lock(mutex_);
  dropped_ += count;
  unreported_ += count;
}

boost::asio::awaitable<void> RpcStatisticsQueue::write_all(redis::RedisAccess redis, int worker_num) {
  const auto self = shared_from_this();
  // A writer that ends early (its loop stops) lets the next `record` start another.
  struct Stop {
    RpcStatisticsQueue& queue;
    bool finished = false;
    ~Stop() {
      if (finished) return;
      const std::lock_guard lock(queue.mutex_);
      queue.writing_ = false;
    }
  } stop{*this};
  while (auto batch = next_batch()) {
    const std::size_t size = batch->size();
    std::string failure;
    try {
      co_await store_rpc_info(redis, std::move(*batch), worker_num, connect_timeout_);
    } catch (const boost::system::system_error& error) {
      if (error.code() == boost::asio::error::operation_aborted) throw;
      failure = error.what();
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (!failure.empty()) count_dropped(size);
    std::uint64_t unreported = 0;
    std::uint64_t dropped = 0;
    {
      const std::lock_guard lock(mutex_);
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
  if (std::find(options.begin(), options.end(), "rpc-log") != options.end()) return DebugLog::all;
  if (std::find(options.begin(), options.end(), "rpc-error-log") != options.end()) return DebugLog::errors;
  return DebugLog::none;
}

std::string write_debug_log(const JsonRpcRequest* request, const JsonRpcResponse& response,
                            const std::optional<std::string>& error) {
  const std::string dir = kelm::utils::fixed_path(RPC_DEBUG_DIR);
  const std::string client = request != nullptr ? request->info.client : std::string();
  Map content{{"client", request != nullptr ? Value(client) : Value()},
              {"description", request != nullptr
                                  ? Value(fmt::format("Processing request from {} for method '{}'", client, request->method))
                                  : Value("Processing a request that failed before any call was decoded")},
              {"request", request != nullptr ? request->to_debug_value() : Value()},
              {"response", response.to_value()},
              {"error", error ? Value(*error) : Value()}};
  std::string text;
  try {
    text = kelm::types::json_encode(Value(std::move(content)));
  } catch (const kelm::exceptions::JsonEncodeError&) {
    // Byte strings have no JSON form; the record stays readable without them.
    content = Map{{"client", request != nullptr ? Value(client) : Value()},
                  {"description", "Request or response holds binary data"},
                  {"request", Value()},
                  {"response", Value()},
                  {"error", error ? Value(*error) : Value()}};
    text = kelm::types::json_encode(Value(std::move(content)));
  }
  kelm::logging::secret_filter().mask(text);

  const auto announce = [](const std::filesystem::path& path) {
    stats_log().notice("Writing rpc error log to: {}", path.string());
  };
  return utils::write_private_file(dir, file_name_prefix(client), ".log", text, announce).string();
}

}  // namespace vozarerid::jsonrpc
