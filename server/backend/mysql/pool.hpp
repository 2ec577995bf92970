#pragma once
// The connection pool of one MySQLConnection: at most `size` idle connections kept, `size` plus
// `overflow` open at once (no limit when `size` is 0), checkout waiting up to `timeout` for a free
// one. Connections are checked at checkout (pre-ping) and replaced when dead or older than the
// recycling age. Outlives its MySQLConnection while sessions still hold connections.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "server/backend/mysql/pooled_connection.hpp"

namespace vozarerid::backend::mysql {

class ConnectionPool {
 public:
  struct Limits {
    int size = 0;
    int overflow = 0;
    double timeout = 30;
    int recycle = -1;
  };

  ConnectionPool(ConnectTarget target, Limits limits);
  ~ConnectionPool();

  // Throws PoolTimeoutError when no connection frees within the time-out, DatabaseError when a
  // new connection cannot be opened.
  std::unique_ptr<PooledConnection> checkout();
  // Keeps a reusable connection for the next checkout, closes others.
  void checkin(std::unique_ptr<PooledConnection> connection);
  // Closes the idle connections; connections in use are closed when they come back.
  void dispose();

  const ConnectTarget& target() const { return target_; }
  int open_connections() const;
  int idle_connections() const;

 private:
  // Opens a connection for a slot already counted in `open_`; the slot is freed on failure.
  std::unique_ptr<PooledConnection> open_in_slot();

  ConnectTarget target_;
  Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable available_;
  // Most recently returned last, taken from the back: warm connections are reused first.
  std::deque<std::unique_ptr<PooledConnection>> idle_;
  int open_ = 0;
  bool disposed_ = false;
};

}  // namespace vozarerid::backend::mysql
