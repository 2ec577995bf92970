#include "server/jsonrpc/rpc_statistics.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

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

}  // namespace

RpcCallStats rpc_call_stats(const JsonRpcRequest& request, const JsonRpcResponse& response) {
  std::int64_t num_results = 0;
  if (!response.is_error) num_results = response.result.is_list() ? element_count(response.result) : 1;
  return RpcCallStats{.method = request.method,
                      .deprecated = request.info.deprecated,
                      .num_params = element_count(request.params),
                      .date = utc_timestamp(request.info.date),
                      .client = request.info.client,
                      .error = response.is_error,
                      .num_results = num_results,
                      .duration = request.info.duration};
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

boost::asio::awaitable<void> store_rpc_info(redis::RedisAccess redis, std::vector<RpcCallStats> calls, int worker_num) {
  if (calls.empty()) co_return;
  auto client = co_await redis.async_client();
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

boost::asio::awaitable<void> store_rpc_info(redis::RedisAccess redis, JsonRpcRequest request, JsonRpcResponse response,
                                            int worker_num) {
  std::vector<RpcCallStats> calls;
  calls.push_back(rpc_call_stats(request, response));
  co_await store_rpc_info(std::move(redis), std::move(calls), worker_num);
}

boost::asio::awaitable<void> store_deprecated_call(redis::RedisAccess redis, std::string method, std::string client) {
  auto connection = co_await redis.async_client();
  auto pipeline = connection.pipeline(true);
  add_deprecated_call(pipeline, redis, method, client);
  co_await pipeline.execute();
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
