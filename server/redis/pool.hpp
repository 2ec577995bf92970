#pragma once
// A pool of connections to one server and database. Connections are made on demand, handed out
// as leases and taken back when the lease ends; idle ones stay open until disconnected.
//
// The pool is shared by threads (its lists are guarded); a connection is used by one lease at a
// time. A lease hands back only a connection in a clean state: one that failed, or whose lease
// was discarded, is closed instead. `disconnect` drops the idle connections at once and, with
// `in_use`, also those handed out, when they come back.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

  Pool(std::shared_ptr<const ConnectionParams> params, Factory factory)
      : params_(std::move(params)), factory_(std::move(factory)) {}

  // Throws ConnectionError "Too many connections" when the pool's limit is reached.
  Lease acquire() {
    std::shared_ptr<Conn> connection;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      if (closed_) throw ConnectionError(fmt::format("The event loop of the pool for {} has ended", params_->display));
      if (!idle_.empty()) {
        connection = std::move(idle_.back());
        idle_.pop_back();
      } else if (params_->max_connections != 0 && in_use_ >= params_->max_connections) {
        throw ConnectionError(fmt::format("Too many connections to {}", params_->display));
      }
      ++in_use_;
      generation = generation_;
    }
    if (!connection) {
      try {
        connection = factory_();
      } catch (...) {
        std::lock_guard lock(mutex_);
        --in_use_;
        throw;
      }
    }
    return Lease(this->shared_from_this(), std::move(connection), generation);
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
    {
      std::lock_guard lock(mutex_);
      idle.swap(idle_);
      closed_ = true;
    }
    idle.clear();
  }

  std::size_t in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
  }
  std::size_t idle() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }
  const ConnectionParams& params() const noexcept { return *params_; }

  // Whether a server has answered on this pool once; obtaining a client tests the connection
  // until it has.
  bool verified() const noexcept { return verified_.load(std::memory_order_acquire); }
  void mark_verified() noexcept { verified_.store(true, std::memory_order_release); }

 private:
  void release(std::shared_ptr<Conn> connection, std::uint64_t generation, bool discarded) noexcept {
    std::unique_lock lock(mutex_);
    --in_use_;
    if (!discarded && !closed_ && generation == generation_ && connection->is_connected()) {
      idle_.push_back(std::move(connection));
      return;
    }
    lock.unlock();
    // Released on the thread (and loop) that used it, so it is closed right here.
    connection->close();
  }

  std::shared_ptr<const ConnectionParams> params_;
  Factory factory_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Conn>> idle_;
  std::size_t in_use_ = 0;
  std::uint64_t generation_ = 0;
  bool closed_ = false;
  std::atomic<bool> verified_ = false;
};

}  // namespace vozarerid::redis
