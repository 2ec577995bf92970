#pragma once
// The JSON-RPC endpoint "/rpc": decodes a body (JSON or MessagePack, optionally lz4, deflate or
// gzip compressed) into call records, runs each call through the backend's method registry and
// answers with the response records in the encoding and compression the client asked for.
//
// `process_rpcs` and `process_rpc_error` are the call machinery that JSON-RPC over the message
// bus uses as well: they take the caller's session and the records (whose info carries the
// client text) and touch no HTTP. A request takes one trip from the worker's event loop to the
// thread pool of `JsonRpcServices`: decompression, decoding, the blocking calls with their object
// conversions, encoding and compression run in one pool task. Only methods that run on the loop
// bring a request back to it (and the calls after them into a new pool task), so that a batch
// still runs strictly in order. Each phase is measured for the Server-Timing header.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/application/app.hpp"
#include "server/application/http_types.hpp"
#include "server/backend/acl/call_context.hpp"
#include "server/jsonrpc/jsonrpc_records.hpp"
#include "server/jsonrpc/pool_shares.hpp"
#include "server/jsonrpc/rpc_statistics.hpp"
#include "server/redis/redis_access.hpp"
#include "server/session/kelm_session.hpp"

namespace vozarerid::backend {
class Backend;
}

namespace vozarerid::jsonrpc {

using SessionPtr = std::shared_ptr<session::KELMSession>;

// What the endpoint needs of its worker; set once by the application's set-up.
struct JsonRpcServices {
  // The backend whose registry serves the calls (the protected one in the daemon).
  std::function<std::shared_ptr<backend::Backend>()> backend;
  // The unprotected backend: requests over a depot server's bus connection run on it.
  std::function<std::shared_ptr<backend::Backend>()> unprotected_backend;
  // The thread pool for blocking work.
  boost::asio::any_io_executor pool;
  // The worker number in log lines and statistics records.
  int worker_num = 0;
  // Adds a value to a worker metric; unset: no metrics.
  std::function<void(std::string_view metric, double value)> add_metric;
  // Records each finished call in Redis (through `statistics`); off for tests without Redis.
  bool store_statistics = true;
  // The worker's queue of call records on their way to Redis; copies of these services share it.
  std::shared_ptr<RpcStatisticsQueue> statistics = std::make_shared<RpcStatisticsQueue>();
  // The Redis of the statistics records; required while `store_statistics` is on.
  std::optional<redis::RedisAccess> redis;
  // The values of option debug-options in force (they change with a reload); unset: none.
  std::function<std::vector<std::string>()> debug_options;
  // Bounds the pool trips of each caller who is no administrator; unset: no bound.
  std::shared_ptr<PoolShares> pool_shares;
  // The worker's requests in progress; copies of these services share the count. Database reads
  // run in fibers on the loop only while few are: a busy loop hands them to the pool's threads,
  // which work beside it.
  std::shared_ptr<std::atomic<int>> requests_in_progress = std::make_shared<std::atomic<int>>(0);
};

// The call context of a request's session (none: a request without session), with the request's
// client address; the calls' timings go to `timings`.
backend::acl::CallContext call_context_of(const session::KELMSession* session,
                                          std::shared_ptr<backend::acl::ServerTimings> timings);
// The error record for a failure of a call (or, without request, of the whole request: 1.0 form,
// id 0); details only for an administrator session.
boost::asio::awaitable<JsonRpcResponse> process_rpc_error(std::exception_ptr error, const JsonRpcRequest* request,
                                                          const SessionPtr& session, const JsonRpcServices& services);
// Runs the calls strictly one after another under `session` and returns one response per call,
// in call order; a failing call gives its error record. A run of blocking calls shares one pool
// task. Each call's statistics record goes to the statistics queue.
boost::asio::awaitable<std::vector<JsonRpcResponse>> process_rpcs(const backend::Backend& backend,
                                                                  std::vector<JsonRpcRequest>& requests,
                                                                  SessionPtr session, const JsonRpcServices& services);

// The HTTP handler of GET and POST.
boost::asio::awaitable<void> process_request(application::Request& request, application::Responder& responder,
                                             const JsonRpcServices& services);

// Mounts "/rpc": HEAD answers 200 with an empty body, GET and POST on "/rpc" and below run
// `process_request`, other methods 405.
void jsonrpc_setup(application::VozareridApp& app, std::shared_ptr<const JsonRpcServices> services);

}  // namespace vozarerid::jsonrpc
