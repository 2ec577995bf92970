/*
 * Hands out Redis clients over shared connection pools, one set for blocking callers in the whole
 * process and one set for each event loop. A request finds or makes its pool, sends PING when the
 * pool is new, unproven or a test is asked for, and retries on ConnectionError until its time is
 * up or waits are stopped. Loops list themselves in a registry, through which the functions at the
 * end reach their pools from outside. Where the registry lock and a loop's own lock are both held,
 * the registry lock is taken first; keep that order to avoid a deadlock.
 */
#include "server/redis/pools.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/redis/url.hpp"

namespace vozarerid::redis {

namespace asio = boost::asio;

namespace {

using SyncPoolMap = std::unordered_map<std::string, std::shared_ptr<SyncPool>>;
using AsyncPoolMap = std::unordered_map<std::string, std::shared_ptr<AsyncPool>>;

// Guards the map of synchronous pools, which must not be touched without it. As local statics,
// both are built on first use, whatever the order in which other globals are initialised.
std::mutex& sync_mutex() {
  static std::mutex mutex;
  return mutex;
}

SyncPoolMap& sync_pools() {
  static SyncPoolMap pools;
  return pools;
}

std::pair<std::shared_ptr<SyncPool>, bool> sync_pool_for(std::string_view url, int db, const RedisSettings& settings) {
  auto params = make_connection_params(url, db, settings);
  std::lock_guard lock(sync_mutex());
  auto& slot = sync_pools()[params->pool_key];
  // Tests the pointer rather than whether the key exists: if making the pool throws, an empty slot
  // stays in the map and the next call fills it.
  if (slot) return {slot, false};
  slot = std::make_shared<SyncPool>(params, [params] { return std::make_shared<SyncConnection>(params); });
  return {slot, true};
}

// The asynchronous pools of one event loop. As a service of the loop's io_context it is shut down
// with the loop, which drops the pools and closes their connections on the loop's own terms.
class LoopPools : public asio::execution_context::service {
 public:
  // Asio finds the service by this id, so use_service returns the same LoopPools for every call on
  // one context.
  inline static asio::execution_context::id id;

  explicit LoopPools(asio::execution_context& context) : service(context) {
    std::lock_guard lock(registry_mutex());
    // From here on other threads can reach this loop's pools, until unregister takes the entry
    // out.
    registry().push_back(this);
  }
  // Does nothing if shutdown has already run, since the erase then finds no entry.
  ~LoopPools() override { unregister(); }

  std::pair<std::shared_ptr<AsyncPool>, bool> pool_for(const asio::any_io_executor& executor,
                                                       std::shared_ptr<const ConnectionParams> params,
                                                       const std::string& url_key) {
    std::lock_guard lock(mutex_);
    auto& slot = pools_[params->pool_key];
    const bool created = !slot;
    if (created) {
      slot = std::make_shared<AsyncPool>(
          params, [executor, params] { return std::make_shared<Connection>(executor, params); });
    }
    // Several spellings of a URL can share one pool_key; each gets its own entry here, pointing to
    // the same pool.
    by_url_[url_key] = slot;
    return {slot, created};
  }

  // The pool already made for a URL and database as given, without parsing the URL again (every
  // message sent on the bus obtains its client).
  std::shared_ptr<AsyncPool> known_pool(const std::string& url_key) {
    std::lock_guard lock(mutex_);
    const auto it = by_url_.find(url_key);
    return it == by_url_.end() ? nullptr : it->second;
  }

  // Empties both maps under one lock, so known_pool can't return a pool that has already been
  // taken out.
  AsyncPoolMap take_pools() {
    std::lock_guard lock(mutex_);
    by_url_.clear();
    return std::exchange(pools_, {});
  }

  // Returns a copy so that the caller can work on the pools without holding this loop's lock. The
  // shared pointers keep them alive meanwhile.
  std::vector<std::shared_ptr<AsyncPool>> pools() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<AsyncPool>> list;
    for (auto& [key, pool] : pools_) list.push_back(pool);
    return list;
  }

  // Hold this for as long as a pointer from the registry is in use. A loop that is ending must
  // take it to unregister, so it can't be destroyed under a caller walking the list.
  static std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<LoopPools*>& registry() {
    static std::vector<LoopPools*> loops;
    return loops;
  }

 private:
  // Leaves the registry first, so that no other thread finds the loop while its pools are being
  // closed.
  void shutdown() override {
    unregister();
    // Clients may still hold a pool; its connections must go with the loop all the same.
    for (auto& [key, pool] : take_pools()) pool->close();
  }

  void unregister() {
    std::lock_guard lock(registry_mutex());
    auto& loops = registry();
    loops.erase(std::remove(loops.begin(), loops.end(), this), loops.end());
  }

  std::mutex mutex_;
  AsyncPoolMap pools_;
  AsyncPoolMap by_url_;
};

// A timeout of 0 never expires. Callers ask only after a failed attempt, so even a tiny timeout
// allows one try.
bool timed_out(std::chrono::steady_clock::time_point start, double timeout) {
  return timeout != 0 && std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(timeout);
}

// Read by blocking and asynchronous waits alike. While it is set, a failed attempt throws instead
// of being retried; an attempt that succeeds still returns its client.
std::atomic<bool> waits_stopped{false};

// Sleeps the retry interval, in steps short enough that a stop of the waits ends it soon.
void sleep_before_retry() {
  // The flag is polled rather than signalled, so a stop is noticed after about 100 ms at most
  // instead of a full retry interval.
  constexpr auto kStep = std::chrono::milliseconds(100);
  const auto until = std::chrono::steady_clock::now() + kRedisRetryInterval;
  while (!waits_stopped.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(kStep);
}

// The one line a wait without time-out logs: without it, a process waiting for a Redis that never
// comes would look hung.
void log_endless_wait(const ConnectionError& error) {
  redis_logger().warning("Waiting for Redis, retrying every {} s until it answers: {}", kRedisRetryInterval.count(),
                         error.what());
}

}  // namespace

RedisClient get_redis_connection(std::string_view url, int db, double timeout, bool test_connection) {
  return get_redis_connection(*redis_settings(), url, db, timeout, test_connection);
}

RedisClient get_redis_connection(const RedisSettings& settings, std::string_view url, int db, double timeout,
                                 bool test_connection) {
  const auto start = std::chrono::steady_clock::now();
  bool logged = false;
  while (true) {
    try {
      auto [pool, created] = sync_pool_for(url, db, settings);
      RedisClient client(std::move(pool));
      // A failed PING leaves the pool in the map, so the next round sees created as false. The
      // verified flag is what makes it send PING again.
      if (created || test_connection || !client.pool()->verified()) {
        client.call(Command("PING"));
        client.pool()->mark_verified();
      }
      // Only ConnectionError leads to another round; other exceptions, such as one for a refused
      // command, go straight to the caller.
      return client;
    } catch (const ConnectionError& error) {
      // Rethrows the error of the last attempt, so the caller learns why Redis could not be
      // reached.
      if (timed_out(start, timeout) || waits_stopped.load()) throw;
      if (timeout == 0 && !logged) log_endless_wait(error);
      logged = true;
    }
    sleep_before_retry();
  }
}

// The flag stays as set until the next call, so passing false is needed before later waits can
// retry again.
void stop_connection_waits(bool stop) { waits_stopped.store(stop); }

RedisClient redis_client(double timeout, bool test_connection) {
  return get_redis_connection(redis_settings()->internal_url, 0, timeout, test_connection);
}

asio::awaitable<AsyncRedisClient> get_async_redis_connection(std::string url, int db, double timeout,
                                                             bool test_connection) {
  // Not a coroutine itself: the settings are read when this is called, not when the result is
  // awaited.
  return get_async_redis_connection(redis_settings(), std::move(url), db, timeout, test_connection);
}

asio::awaitable<AsyncRedisClient> get_async_redis_connection(std::shared_ptr<const RedisSettings> settings,
                                                             std::string url, int db, double timeout,
                                                             bool test_connection) {
  const auto start = std::chrono::steady_clock::now();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The first call on a loop creates its LoopPools. The pools belong to the loop of the awaiting
  // coroutine, so a client should be obtained on the loop that will use it.
  auto& loop = asio::use_service<LoopPools>(asio::query(executor, asio::execution::context));
  // The newline keeps URL and database apart; without it, "h1" with database 2 and "h" with
  // database 12 would both give "h12".
  const std::string url_key = url + '\n' + std::to_string(db);
  // A requested test skips the shortcut, since that path returns without a PING.
  std::shared_ptr<AsyncPool> known = test_connection ? nullptr : loop.known_pool(url_key);
  if (known && known->verified()) {
    AsyncRedisClient client(std::move(known));
    co_return client;
  }
  bool logged = false;
  while (true) {
    try {
      auto params = make_connection_params(url, db, *settings);
      auto [pool, created] = loop.pool_for(executor, std::move(params), url_key);
      AsyncRedisClient client(std::move(pool));
      if (created || test_connection || !client.pool()->verified()) {
        co_await client.call(Command("PING"));
        client.pool()->mark_verified();
      }
      co_return client;
    } catch (const ConnectionError& error) {
      if (timed_out(start, timeout) || waits_stopped.load()) throw;
      if (timeout == 0 && !logged) log_endless_wait(error);
      logged = true;
    }
    // Waits on a timer rather than sleeping, so the loop goes on serving its other coroutines
    // between attempts.
    asio::steady_timer timer(executor, kRedisRetryInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<AsyncRedisClient> async_redis_client(double timeout, bool test_connection) {
  return get_async_redis_connection(redis_settings()->internal_url, 0, timeout, test_connection);
}

// Takes the pools out of the maps, so the next request makes new ones and tests them. Clients that
// still hold an old pool can go on using it; its connections now on lease are closed when they
// come back.
void reset_redis_pools() {
  {
    std::lock_guard lock(LoopPools::registry_mutex());
    for (LoopPools* loop : LoopPools::registry()) {
      for (auto& [key, pool] : loop->take_pools()) pool->disconnect(true);
    }
  }
  SyncPoolMap pools;
  {
    std::lock_guard lock(sync_mutex());
    // Only the swap needs the lock. Disconnecting happens after it is released, so callers asking
    // for a new pool don't wait for that.
    pools.swap(sync_pools());
  }
  for (auto& [key, pool] : pools) pool->disconnect(true);
}

// Unlike a reset, this keeps the pools in the maps and their verified state; they open new
// connections on demand.
void pool_disconnect_connections(bool inuse_connections) {
  {
    std::lock_guard lock(LoopPools::registry_mutex());
    for (LoopPools* loop : LoopPools::registry()) {
      for (auto& pool : loop->pools()) pool->disconnect(inuse_connections);
    }
  }
  std::lock_guard lock(sync_mutex());
  for (auto& [key, pool] : sync_pools()) pool->disconnect(inuse_connections);
}

// Lists one entry for each slot in use, so a pool with three gives its display text three times;
// idle connections don't appear. The pools are read one after another, so under load the list
// isn't a picture of a single moment.
std::vector<std::string> get_redis_connections() {
  std::vector<std::string> connections;
  {
    std::lock_guard lock(LoopPools::registry_mutex());
    for (LoopPools* loop : LoopPools::registry()) {
      for (auto& pool : loop->pools()) {
        for (std::size_t i = pool->in_use(); i > 0; --i) connections.push_back(pool->params().display + " (async)");
      }
    }
  }
  std::lock_guard lock(sync_mutex());
  for (auto& [key, pool] : sync_pools()) {
    for (std::size_t i = pool->in_use(); i > 0; --i) connections.push_back(pool->params().display);
  }
  return connections;
}

}  // namespace vozarerid::redis
