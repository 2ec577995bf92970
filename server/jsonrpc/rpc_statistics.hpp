#pragma once
// What every finished JSON-RPC call leaves behind: a record in Redis (a running call number, the
// latest 9999 calls newest first, and an account of the calls of deprecated methods), and, when
// option debug-options asks for it, a debug file with the whole request and response.
//
// The Redis writes are coroutines that callers start as background tasks; the debug file is
// blocking work for the thread pool. Any worker process writes to the same keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/jsonrpc/jsonrpc_records.hpp"
#include "server/redis/redis_access.hpp"

namespace vozarerid::jsonrpc {

// The list "<prefix>:stats:rpcs" keeps this many records.
inline constexpr int kMaxRpcRecords = 9999;
// The deprecated-call keys expire this long after the method's last call.
inline constexpr int kDeprecatedCallExpiry = 2592000;
// Where debug files go (below the fixed-path root).
inline constexpr std::string_view RPC_DEBUG_DIR = "/tmp/vozarerid-rpc-debug";

// What the statistics keep of one finished call: its record without the running call number, so
// that a request holds no parameters or results for them.
struct RpcCallStats {
  std::string method;
  bool deprecated = false;
  std::int64_t num_params = 0;
  std::string date;
  std::string client;
  bool error = false;
  std::int64_t num_results = 0;
  double duration = 0;
};
RpcCallStats rpc_call_stats(const JsonRpcRequest& request, const JsonRpcResponse& response);

// The call record that `store_rpc_info` writes.
Map rpc_info_record(std::int64_t rpc_num, const RpcCallStats& call, int worker_num);
Map rpc_info_record(std::int64_t rpc_num, const JsonRpcRequest& request, const JsonRpcResponse& response,
                    int worker_num);

// Records the finished calls of one request (a batch) in `redis` through one connection: their
// call numbers in one step, then the records, the trim and the accounts of deprecated calls in one
// transaction, so that a large batch costs two round trips instead of a connection per call.
boost::asio::awaitable<void> store_rpc_info(redis::RedisAccess redis, std::vector<RpcCallStats> calls, int worker_num);
// The same for one call.
boost::asio::awaitable<void> store_rpc_info(redis::RedisAccess redis, JsonRpcRequest request, JsonRpcResponse response,
                                            int worker_num);
// Counts a call of a deprecated method and the application (client text behind its first "/").
boost::asio::awaitable<void> store_deprecated_call(redis::RedisAccess redis, std::string method, std::string client);

// Which calls get a debug file, by the values of option debug-options.
enum class DebugLog { none, errors, all };
DebugLog debug_log_mode(const std::vector<std::string>& debug_options);

// Writes one debug file (owner-only, name unique) into RPC_DEBUG_DIR, registered secrets masked,
// and returns its path. The directory is created with mode 0700 and refused (RuntimeError) when it
// is a link, no directory, or not owned by this process's user. Blocking.
std::string write_debug_log(const JsonRpcRequest* request, const JsonRpcResponse& response,
                            const std::optional<std::string>& error);

}  // namespace vozarerid::jsonrpc
