#pragma once
// A pool of connections to one server and database. Connections are made on demand, handed out
// as leases and taken back when the lease ends; idle ones stay open until disconnected.
//
// The pool is shared by threads (its lists are guarded); a connection is used by one lease at a
// time. A lease hands back only a connection in a clean state: one that failed, or whose lease
// was discarded, is closed instead. `disconnect` drops the idle connections at once and, with
// `in_use`, also those handed out, when they come back.
//
// At most `max_connections` connections are open at once (0: no limit). A caller that finds the
// pool full is queued and gets the next connection handed back, first come first served:
// `acquire` blocks the calling thread for that, the asynchronous client waits without blocking
// its loop (client.cpp). Either gives up after `wait_timeout` seconds (0: waits for ever).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "server/redis/errors.hpp"
#include "server/redis/url.hpp"

namespace vozarerid::redis {

template <class Conn>
class Pool : public std::enable_shared_from_this<Pool<Conn>> {
 public:
  using Factory = std::function<std::shared_ptr<Conn>()>;

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept { *this = std::move(other); }
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        give_back();
        pool_ = std::move(other.pool_);
        connection_ = std::move(other.connection_);
        generation_ = other.generation_;
        discarded_ = other.discarded_;
      }
      return *this;
    }
    ~Lease() { give_back(); }

    Conn& operator*() const noexcept { return *connection_; }
    Conn* operator->() const noexcept { return connection_.get(); }
    explicit operator bool() const noexcept { return connection_ != nullptr; }
    // The connection is closed instead of handed back: its state is unknown.
    void discard() noexcept { discarded_ = true; }

   private:
    friend class Pool;
    Lease(std::shared_ptr<Pool> pool, std::shared_ptr<Conn> connection, std::uint64_t generation)
        : pool_(std::move(pool)), connection_(std::move(connection)), generation_(generation) {}
    void give_back() noexcept {
      if (connection_) pool_->release(std::move(connection_), generation_, discarded_);
      pool_.reset();
      discarded_ = false;
    }

    std::shared_ptr<Pool> pool_;
    std::shared_ptr<Conn> connection_;
    std::uint64_t generation_ = 0;
    bool discarded_ = false;
  };

  // A caller queued while the pool is full. The pool calls `wake` once it has given the waiter a
  // slot (or closed), from the thread that freed it and without its lock; the waiter then takes
  // its lease with `stop_waiting`.
  struct Waiter {
    std::function<void()> wake;

   private:
    friend class Pool;
    bool granted = false;
    // Handed over with the slot; none: the waiter makes a new connection.
    std::shared_ptr<Conn> connection;
  };

  Pool(std::shared_ptr<const ConnectionParams> params, Factory factory)
      : params_(std::move(params)), factory_(std::move(factory)) {}

  // Blocks while the pool is full; throws ConnectionError once the wait has lasted
  // `wait_timeout` seconds, or when the pool's loop has ended.
  Lease acquire() {
    auto waiter = std::make_shared<Waiter>();
    waiter->wake = [this] { changed_.notify_all(); };
    if (auto lease = acquire_or_wait(waiter)) return std::move(*lease);
    {
      std::unique_lock lock(mutex_);
      const auto done = [&] { return waiter->granted || closed_; };
      if (params_->wait_timeout > 0) {
        changed_.wait_for(lock, std::chrono::duration<double>(params_->wait_timeout), done);
      } else {
        changed_.wait(lock, done);
      }
    }
    if (auto lease = stop_waiting(waiter)) return std::move(*lease);
    throw wait_failure();
  }

  // A lease at once when a connection is idle or the pool has room; otherwise queues `waiter`
  // (none: only tries).
  std::optional<Lease> acquire_or_wait(const std::shared_ptr<Waiter>& waiter) {
    std::shared_ptr<Conn> connection;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      if (closed_) throw ended();
      if (!idle_.empty()) {
        connection = std::move(idle_.back());
        idle_.pop_back();
      } else if (params_->max_connections != 0 && in_use_ >= params_->max_connections) {
        if (waiter) waiters_.push_back(waiter);
        return std::nullopt;
      }
      ++in_use_;
      generation = generation_;
    }
    return make_lease(std::move(connection), generation);
  }

  // Ends the wait of `waiter`: its lease when a slot was given to it meanwhile, else none (and it
  // leaves the queue). Called once the waiter was woken or gave up; a slot given to a waiter that
  // never comes back for it would be lost, so a waiter that is dropped must call it too.
  std::optional<Lease> stop_waiting(const std::shared_ptr<Waiter>& waiter) {
    std::shared_ptr<Conn> connection;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      if (!waiter->granted) {
        waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
        return std::nullopt;
      }
      waiter->granted = false;
      connection = std::move(waiter->connection);
      generation = generation_;
    }
    return make_lease(std::move(connection), generation);
  }

  // Why a wait ended without a connection.
  ConnectionError wait_failure() const {
    std::lock_guard lock(mutex_);
    if (closed_) return ended();
    return ConnectionError(fmt::format("No free connection to {} within {} s ({} in use)", params_->display,
                                       params_->wait_timeout, in_use_));
  }

  void disconnect(bool in_use) {
    std::vector<std::shared_ptr<Conn>> idle;
    {
      std::lock_guard lock(mutex_);
      idle.swap(idle_);
      if (in_use) ++generation_;
    }
    for (auto& c : idle) Conn::dispose(std::move(c));
  }

  // The pool's event loop ends: its idle connections are closed now, those handed out when they
  // come back, and no new ones are made. Nothing of the loop may outlive it.
  void close() {
    std::vector<std::shared_ptr<Conn>> idle;
    std::deque<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mutex_);
      idle.swap(idle_);
      waiters.swap(waiters_);
      closed_ = true;
    }
    idle.clear();
    changed_.notify_all();
    for (auto& waiter : waiters) wake(*waiter);
  }

  std::size_t in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
  }
  std::size_t idle() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }
  const ConnectionParams& params() const noexcept { return *params_; }
  // The same, for connections made outside the pool to the same server (a subscriber).
  const std::shared_ptr<const ConnectionParams>& shared_params() const noexcept { return params_; }

  // Whether a server has answered on this pool once; obtaining a client tests the connection
  // until it has.
  bool verified() const noexcept { return verified_.load(std::memory_order_acquire); }
  void mark_verified() noexcept { verified_.store(true, std::memory_order_release); }

 private:
  ConnectionError ended() const {
    return ConnectionError(fmt::format("The event loop of the pool for {} has ended", params_->display));
  }

  static void wake(Waiter& waiter) noexcept {
    try {
      if (waiter.wake) waiter.wake();
    } catch (...) {
      // Only allocation can fail here; the waiter then ends at its time-out.
    }
  }

  Lease make_lease(std::shared_ptr<Conn> connection, std::uint64_t generation) {
    if (connection) {
      // A server that restarted, or killed the connection, while it lay idle: reconnect on first
      // use instead of failing the caller's command.
      if (connection->dropped_by_server()) connection->close();
    } else {
      try {
        connection = factory_();
      } catch (...) {
        hand_over(nullptr);
        throw;
      }
    }
    return Lease(this->shared_from_this(), std::move(connection), generation);
  }

  void release(std::shared_ptr<Conn> connection, std::uint64_t generation, bool discarded) noexcept {
    std::unique_lock lock(mutex_);
    if (discarded || closed_ || generation != generation_ || !connection->is_connected()) {
      lock.unlock();
      // Released on the thread (and loop) that used it, so it is closed right here.
      connection->close();
      connection.reset();
      lock.lock();
    }
    hand_over(std::move(connection), lock);
  }

  // A slot becomes free, with a connection fit for reuse or none: the first waiter gets it;
  // without waiters the connection goes idle.
  void hand_over(std::shared_ptr<Conn> connection) noexcept {
    std::unique_lock lock(mutex_);
    hand_over(std::move(connection), lock);
  }
  void hand_over(std::shared_ptr<Conn> connection, std::unique_lock<std::mutex>& lock) noexcept {
    if (closed_ || waiters_.empty()) {
      --in_use_;
      if (connection) {
        if (closed_) {
          lock.unlock();
          connection->close();
          return;
        }
        idle_.push_back(std::move(connection));
      }
      return;
    }
    std::shared_ptr<Waiter> waiter = std::move(waiters_.front());
    waiters_.pop_front();
    waiter->granted = true;
    waiter->connection = std::move(connection);
    lock.unlock();
    wake(*waiter);
  }

  std::shared_ptr<const ConnectionParams> params_;
  Factory factory_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Conn>> idle_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::size_t in_use_ = 0;
  std::uint64_t generation_ = 0;
  bool closed_ = false;
  std::atomic<bool> verified_ = false;
};

}  // namespace vozarerid::redis
