#pragma once
// The synchronous and the asynchronous Redis client. Both are cheap handles on a pool
// (pools.hpp hands them out): every call leases a connection for its duration, so one client may
// be shared by the threads (synchronous) or the coroutines of one loop (asynchronous).
//
// An `AsyncRedisClient` belongs to the event loop it was obtained on and is used only there.
// Error replies are thrown as ResponseError (see errors.hpp for the kinds); pipelines return
// them as replies unless asked to raise.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/types/value.hpp"
#include "server/redis/command.hpp"
#include "server/redis/connection.hpp"
#include "server/redis/operations.hpp"
#include "server/redis/pool.hpp"
#include "server/redis/reply.hpp"

namespace vozarerid::redis {

using SyncPool = Pool<SyncConnection>;
using AsyncPool = Pool<Connection>;

class Pipeline;
class AsyncPipeline;

// A connection of `pool` for the current event loop; while the pool is full the caller waits
// without blocking the loop (see Pool).
boost::asio::awaitable<AsyncPool::Lease> acquire_async(std::shared_ptr<AsyncPool> pool);

class RedisClient {
 public:
  explicit RedisClient(std::shared_ptr<SyncPool> pool) : pool_(std::move(pool)) {}

  Reply call(const Command& command);
  template <class... A>
  Reply command(A&&... args) {
    return call(Command(std::forward<A>(args)...));
  }
  // The commands in one write, without transaction; the replies as they came.
  std::vector<Reply> call_all(std::span<const Command> commands);
  // Queues commands for one write; `transaction` wraps them in MULTI/EXEC.
  Pipeline pipeline(bool transaction = true);

  ScanPage scan(std::string_view cursor, std::string_view match, std::size_t count = 1000);
  // Every key matching `match` (SCAN, never KEYS).
  std::vector<std::string> scan_keys(std::string_view match, std::size_t count = 1000);
  Reply run_script(const Script& script, std::span<const std::string> keys = {},
                   std::span<const std::string> args = {});
  kelm::types::Map info(std::string_view section = {});

  // Runs a coroutine of the shared implementation on one leased connection, on this thread.
  // `operation(connection)` returns the coroutine; whatever it takes by reference must outlive
  // this call (the operations in operations.hpp take their arguments by value).
  template <class F>
  auto run(F&& operation) {
    using T = typename std::invoke_result_t<F&, Connection&>::value_type;
    if constexpr (std::is_void_v<T>) {
      run_erased([&](Connection& c) -> boost::asio::awaitable<void> { co_await operation(c); });
    } else {
      std::optional<T> result;
      run_erased([&](Connection& c) -> boost::asio::awaitable<void> { result.emplace(co_await operation(c)); });
      return std::move(*result);
    }
  }

  const ConnectionParams& params() const noexcept { return pool_->params(); }
  const std::shared_ptr<SyncPool>& pool() const noexcept { return pool_; }

 private:
  void run_erased(const std::function<boost::asio::awaitable<void>(Connection&)>& operation);
  std::shared_ptr<SyncPool> pool_;
};

// Commands queued for one write. With `watch` the pipeline first takes a connection, watches the
// keys and allows reads on it (`immediate`); `execute` then sends the queued commands in
// MULTI/EXEC and throws WatchError when a watched key changed. A pipeline left while still
// watching closes its connection rather than handing back a connection with watches.
class Pipeline {
 public:
  Pipeline(std::shared_ptr<SyncPool> pool, bool transaction) : pool_(std::move(pool)), transaction_(transaction) {}
  Pipeline(Pipeline&&) noexcept = default;
  Pipeline& operator=(Pipeline&&) = delete;
  ~Pipeline();

  Pipeline& add(Command command) {
    commands_.push_back(std::move(command));
    return *this;
  }
  template <class... A>
  Pipeline& command(A&&... args) {
    return add(Command(std::forward<A>(args)...));
  }
  std::size_t size() const noexcept { return commands_.size(); }

  void watch(std::span<const std::string> keys);
  Reply immediate(const Command& command);
  // Sends the queued commands and clears the queue; with `raise_on_error` the first error reply
  // is thrown.
  std::vector<Reply> execute(bool raise_on_error = true);
  // Drops the queue and any watches (UNWATCH) and hands the connection back.
  void reset();

 private:
  std::shared_ptr<SyncPool> pool_;
  std::optional<SyncPool::Lease> lease_;
  std::vector<Command> commands_;
  bool transaction_;
};

class AsyncRedisClient {
 public:
  explicit AsyncRedisClient(std::shared_ptr<AsyncPool> pool) : pool_(std::move(pool)) {}

  boost::asio::awaitable<Reply> call(Command command);
  template <class... A>
  boost::asio::awaitable<Reply> command(A&&... args) {
    return call(Command(std::forward<A>(args)...));
  }
  boost::asio::awaitable<std::vector<Reply>> call_all(std::vector<Command> commands);
  AsyncPipeline pipeline(bool transaction = true);

  boost::asio::awaitable<ScanPage> scan(std::string cursor, std::string match, std::size_t count = 1000);
  boost::asio::awaitable<std::vector<std::string>> scan_keys(std::string match, std::size_t count = 1000);
  // `script` must outlive the call (scripts are usually static).
  boost::asio::awaitable<Reply> run_script(const Script& script, std::vector<std::string> keys = {},
                                           std::vector<std::string> args = {});
  boost::asio::awaitable<kelm::types::Map> info(std::string section = {});

  // Runs a coroutine of the shared implementation on one leased connection.
  template <class F>
  auto run(F operation) -> std::invoke_result_t<F&, Connection&> {
    auto lease = co_await acquire_async(pool_);
    co_return co_await operation(*lease);
  }

  const ConnectionParams& params() const noexcept { return pool_->params(); }
  const std::shared_ptr<AsyncPool>& pool() const noexcept { return pool_; }

 private:
  std::shared_ptr<AsyncPool> pool_;
};

class AsyncPipeline {
 public:
  AsyncPipeline(std::shared_ptr<AsyncPool> pool, bool transaction)
      : pool_(std::move(pool)), transaction_(transaction) {}
  AsyncPipeline(AsyncPipeline&&) noexcept = default;
  AsyncPipeline& operator=(AsyncPipeline&&) = delete;
  ~AsyncPipeline();

  AsyncPipeline& add(Command command) {
    commands_.push_back(std::move(command));
    return *this;
  }
  template <class... A>
  AsyncPipeline& command(A&&... args) {
    return add(Command(std::forward<A>(args)...));
  }
  std::size_t size() const noexcept { return commands_.size(); }

  boost::asio::awaitable<void> watch(std::vector<std::string> keys);
  boost::asio::awaitable<Reply> immediate(Command command);
  boost::asio::awaitable<std::vector<Reply>> execute(bool raise_on_error = true);
  boost::asio::awaitable<void> reset();

 private:
  std::shared_ptr<AsyncPool> pool_;
  std::optional<AsyncPool::Lease> lease_;
  std::vector<Command> commands_;
  bool transaction_;
};

}  // namespace vozarerid::redis
