#include "server/backend/mysql/pool.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/async/fiber.hpp"

#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/errors.hpp"

namespace vozarerid::backend::mysql {

namespace {
// A connection used within this time is taken as it is; one idle longer gets the local check of
// its socket, and one idle longer than kPingAfterIdle the server's ping as well.
constexpr auto kTrustRecentUse = std::chrono::milliseconds(500);
constexpr auto kPingAfterIdle = std::chrono::seconds(5);
// How often a fiber waiting for a free connection looks again.
constexpr auto kFiberRetry = std::chrono::milliseconds(2);
}  // namespace

ConnectionPool::ConnectionPool(ConnectTarget target, Limits limits)
    : target_(std::move(target)), limits_(limits) {}

ConnectionPool::~ConnectionPool() { dispose(); }

std::unique_ptr<PooledConnection> ConnectionPool::checkout() {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(limits_.timeout > 0 ? limits_.timeout : 0));
  std::unique_lock lock(mutex_);
  while (true) {
    if (!idle_.empty()) {
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      const bool too_old = limits_.recycle > 0 &&
                           std::chrono::steady_clock::now() - connection->opened_at() > std::chrono::seconds(limits_.recycle);
      if (!too_old && connection->check_alive(kTrustRecentUse, kPingAfterIdle)) {
        try {
          connection->restore_settings_if_changed();
          return connection;
        } catch (const DatabaseError&) {
          // replaced below
        }
      }
      connection.reset();
      // The slot of the dead connection goes to its replacement.
      return open_in_slot();
    }
    const bool unlimited = limits_.size <= 0;
    if (unlimited || open_ < limits_.size + limits_.overflow) {
      ++open_;
      lock.unlock();
      return open_in_slot();
    }
    bool timed_out = false;
    if (kelm::async::in_fiber()) {
      // A fiber must leave its loop thread free: it looks again after a short pause on the loop.
      timed_out = std::chrono::steady_clock::now() >= deadline;
      if (!timed_out) {
        lock.unlock();
        kelm::async::pause_for(std::min<std::chrono::steady_clock::duration>(kFiberRetry, deadline - std::chrono::steady_clock::now()));
        lock.lock();
      }
    } else {
      timed_out = available_.wait_until(lock, deadline) == std::cv_status::timeout;
    }
    if (timed_out && idle_.empty() && open_ >= limits_.size + limits_.overflow) {
      throw PoolTimeoutError(fmt::format(
          "Timed out after {} s waiting for a free database connection (pool size {}, overflow {})", limits_.timeout,
          limits_.size, limits_.overflow));
    }
  }
}

std::unique_ptr<PooledConnection> ConnectionPool::open_in_slot() {
  try {
    return PooledConnection::open(target_);
  } catch (...) {
    std::lock_guard lock(mutex_);
    --open_;
    available_.notify_one();
    throw;
  }
}

void ConnectionPool::checkin(std::unique_ptr<PooledConnection> connection) {
  if (!connection) return;
  std::unique_lock lock(mutex_);
  const bool keep = !disposed_ && connection->reusable() &&
                    (limits_.size <= 0 || static_cast<int>(idle_.size()) < limits_.size);
  if (keep) {
    idle_.push_back(std::move(connection));
  } else {
    --open_;
  }
  available_.notify_one();
  lock.unlock();
  // Closing talks to the server: outside the lock.
  connection.reset();
}

void ConnectionPool::dispose() {
  std::deque<std::unique_ptr<PooledConnection>> closing;
  {
    std::lock_guard lock(mutex_);
    disposed_ = true;
    open_ -= static_cast<int>(idle_.size());
    closing.swap(idle_);
  }
  available_.notify_all();
}

int ConnectionPool::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

int ConnectionPool::idle_connections() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(idle_.size());
}

}  // namespace vozarerid::backend::mysql
