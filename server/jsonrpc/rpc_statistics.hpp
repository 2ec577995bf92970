#pragma once
// What every finished JSON-RPC call leaves behind: a record in Redis (a running call number, the
// latest 9999 calls newest first, and an account of the calls of deprecated methods), and, when
// option debug-options asks for it, a debug file with the whole request and response.
//
// The records of a worker's calls collect in its `RpcStatisticsQueue`, which one background task
// at a time writes to Redis in pipelined batches; the debug file is blocking work for the thread
// pool. Any worker process writes to the same keys.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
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
// that they hold no parameters or results.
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
// The same in two steps: what is known when the call starts (its params may be handed on to the
// method afterwards), then what its end adds (deprecated flag, outcome, duration).
RpcCallStats rpc_call_stats(const JsonRpcRequest& request);
void finish_rpc_call_stats(RpcCallStats& call, const JsonRpcRequest& request, const JsonRpcResponse& response);

// The call record that `store_rpc_info` writes.
Map rpc_info_record(std::int64_t rpc_num, const RpcCallStats& call, int worker_num);
Map rpc_info_record(std::int64_t rpc_num, const JsonRpcRequest& request, const JsonRpcResponse& response,
                    int worker_num);

// Records finished calls (of one request or of many) in `redis` in one round trip: a script
// numbers the calls, pushes their records and trims the list in one step. The accounts of
// deprecated calls, which are rare, follow in a write of their own.
// Waits up to `connect_timeout` seconds for a Redis connection (0: for ever).
boost::asio::awaitable<void> store_rpc_info(redis::RedisAccess redis, std::vector<RpcCallStats> calls, int worker_num,
                                            double connect_timeout = 0);
// The same for one call.
boost::asio::awaitable<void> store_rpc_info(redis::RedisAccess redis, const JsonRpcRequest& request,
                                            const JsonRpcResponse& response, int worker_num);
// The calls' records of one worker on their way to Redis. `record` queues them and starts the
// writing task on the given loop when none runs; that task first lets the records of `gather`
// gather (one call after the other then shares one round trip and one wake-up of the loop for the
// reply, instead of paying them for each call), then writes all that is queued (at most
// `kRpcStatisticsBatch` records per round trip) until the queue is empty. The queue holds at most
// `capacity` records: while Redis is unreachable (no connection within `connect_timeout` seconds),
// a failed batch and the records that find the queue full are dropped, counted and reported in a
// warning, and the task waits a second before it tries again. Thread-safe.
inline constexpr std::size_t kRpcStatisticsCapacity = 20000;
inline constexpr std::size_t kRpcStatisticsBatch = 5000;
inline constexpr double kRpcStatisticsConnectTimeout = 5;
inline constexpr std::chrono::milliseconds kRpcStatisticsGather{5};

class RpcStatisticsQueue : public std::enable_shared_from_this<RpcStatisticsQueue> {
 public:
  explicit RpcStatisticsQueue(std::size_t capacity = kRpcStatisticsCapacity,
                              double connect_timeout = kRpcStatisticsConnectTimeout,
                              std::chrono::steady_clock::duration gather = kRpcStatisticsGather)
      : capacity_(capacity), connect_timeout_(connect_timeout), gather_(gather) {}

  void record(std::vector<RpcCallStats> calls, const redis::RedisAccess& redis, int worker_num,
              const boost::asio::any_io_executor& loop);
  // Records waiting to be written.
  std::size_t pending() const;
  // Records dropped so far.
  std::uint64_t dropped() const;

 private:
  boost::asio::awaitable<void> write_all(redis::RedisAccess redis, int worker_num);
  // The next batch; none (and the writer marked stopped) when the queue is empty.
  std::optional<std::vector<RpcCallStats>> next_batch();
  void count_dropped(std::size_t count);

  const std::size_t capacity_;
  const double connect_timeout_;
  const std::chrono::steady_clock::duration gather_;
  mutable std::mutex mutex_;
  std::vector<RpcCallStats> queue_;
  bool writing_ = false;
  std::uint64_t dropped_ = 0;
  // Dropped records not yet reported in a warning.
  std::uint64_t unreported_ = 0;
};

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
