#pragma once
// The process's Redis pools and the ways to obtain a client.
//
// Synchronous pools: one per "<URL>/<database>" for the whole process. Asynchronous pools: one per
// event loop and "<URL>/<database>", kept in a service of the loop's io_context, so they end with
// their loop. Obtaining a client waits for a server that refuses the connection, drops it or is
// still loading its data, retrying every 2 s until `timeout` seconds (0: for ever) have passed;
// commands sent later through the client are not retried (unless wrapped by retry_redis_call).

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "server/redis/client.hpp"
#include "server/redis/errors.hpp"
#include "server/redis/settings.hpp"

namespace vozarerid::redis {

inline constexpr std::chrono::seconds kRedisRetryInterval{2};

// A client on the pool of `url` and `db`. PING is sent first with `test_connection`, and while no
// server has answered on the pool yet (a new pool, or one made in an attempt that failed).
// Throws the last ConnectionError once `timeout` has passed.
RedisClient get_redis_connection(std::string_view url, int db = 0, double timeout = 0, bool test_connection = false);
// The same with the pool settings given instead of the process's current ones.
RedisClient get_redis_connection(const RedisSettings& settings, std::string_view url, int db, double timeout,
                                 bool test_connection);
// The same for the settings' internal URL and database 0.
RedisClient redis_client(double timeout = 0, bool test_connection = false);
// A wait without time-out logs one warning at its first failed attempt. Once the process stops
// (`stop` true), every wait for a connection ends at its next attempt with the ConnectionError of
// that attempt, so that no thread of a stopping process waits for a Redis that does not come.
void stop_connection_waits(bool stop = true);

// The asynchronous client of the current event loop.
boost::asio::awaitable<AsyncRedisClient> get_async_redis_connection(std::string url, int db = 0, double timeout = 0,
                                                                    bool test_connection = false);
boost::asio::awaitable<AsyncRedisClient> get_async_redis_connection(std::shared_ptr<const RedisSettings> settings,
                                                                    std::string url, int db, double timeout,
                                                                    bool test_connection);
boost::asio::awaitable<AsyncRedisClient> async_redis_client(double timeout = 0, bool test_connection = false);

// Runs `operation` again, after 2 s, for as long as it fails with a refused or lost connection or
// a server that is loading, without limit.
template <class F>
auto retry_redis_call(F&& operation) -> std::invoke_result_t<F&> {
  while (true) {
    try {
      return operation();
    } catch (const ConnectionError& error) {
      redis_logger().warning("Redis call failed, retrying in {} s: {}", kRedisRetryInterval.count(),
                             error.what());
    }
    std::this_thread::sleep_for(kRedisRetryInterval);
  }
}

// Forgets every pool of the process (a new worker process calls it before it serves).
void reset_redis_pools();
// Closes the idle connections of every pool, and with `inuse_connections` also the connections
// handed out, as soon as they come back.
void pool_disconnect_connections(bool inuse_connections = false);
// The connections currently handed out by all pools of the process, one entry each: the URL
// without credentials, marked "(async)" for asynchronous pools.
std::vector<std::string> get_redis_connections();

}  // namespace vozarerid::redis
