#pragma once
// One connection to a Redis server over TCP, TLS or a unix socket, written once as coroutines.
//
// `Connection` is bound to the executor it was made with and is used by one coroutine at a time.
// The asynchronous client runs it on the caller's event loop; `SyncConnection` gives the same
// connection a private loop and runs each operation to completion on the calling thread, so the
// synchronous client shares every line of the protocol code.
//
// Any failure during an exchange closes the connection (its reply stream is then out of step);
// the next exchange reconnects. Connecting sends AUTH and SELECT as the URL asks.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "server/redis/reply.hpp"
#include "server/redis/url.hpp"

namespace boost::asio {
class io_context;
}

namespace vozarerid::redis {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::any_io_executor executor, std::shared_ptr<const ConnectionParams> params);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends `request` (commands in wire form) and appends `count` replies to `replies`, connecting
  // first when needed. Throws ConnectionError, TimeoutError or ProtocolError; error replies are
  // returned as replies.
  boost::asio::awaitable<void> exchange(std::string_view request, std::size_t count, std::vector<Reply>& replies);
  boost::asio::awaitable<void> connect();
  // Waits without blocking the executor.
  boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration);

  // Waits, without time-out, for what the server sends unasked (the messages of a subscribed
  // connection) and appends the replies that are complete; returns once there is at least one.
  // Throws as `exchange` does when the connection fails or is cancelled.
  boost::asio::awaitable<void> receive(std::vector<Reply>& replies);
  // Whether something has arrived that the connection has not turned into replies yet: bytes in
  // the socket or the TLS layer, a reply read in part, a read under way, or the server's close.
  // One poll of the socket, no round trip.
  bool input_pending() const noexcept;
  // Ends a pending `exchange` or `receive` (it fails with ConnectionError) and closes the socket;
  // safe while one is under way. The next exchange reconnects.
  void cancel() noexcept;

  // Closes the socket. Must not be called while an exchange is under way.
  void close() noexcept;
  bool is_connected() const noexcept;
  // Between exchanges: whether the server has closed the connection (a restart, CLIENT KILL, its
  // idle time-out) or sent something nobody asked for. Either way the connection is useless. One
  // poll of the socket, no round trip; none within `kFreshReply` of the last reply, when the
  // server has just shown that it serves the connection (a busy pool asks this for every command).
  bool dropped_by_server() const noexcept;
  static constexpr std::chrono::microseconds kFreshReply{1000};

  const ConnectionParams& params() const noexcept { return *params_; }
  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

  // Drops a connection that may belong to another thread's loop: it is destroyed on its own loop.
  static void dispose(std::shared_ptr<Connection> connection);

 private:
  struct Impl;
  boost::asio::awaitable<void> transfer(std::string_view request, std::size_t count, std::vector<Reply>& replies);
  void arm_watchdog(double seconds);
  void disarm_watchdog(double seconds);
  [[noreturn]] void fail(const char* doing, const boost::system::error_code& ec);
  int native_socket() const noexcept;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const ConnectionParams> params_;
  std::unique_ptr<Impl> impl_;
  // When the last exchange ended with all its replies.
  std::chrono::steady_clock::time_point last_reply_;
};

// A connection with a private event loop, for the synchronous client. One thread at a time.
class SyncConnection {
 public:
  explicit SyncConnection(std::shared_ptr<const ConnectionParams> params);
  ~SyncConnection();
  SyncConnection(const SyncConnection&) = delete;
  SyncConnection& operator=(const SyncConnection&) = delete;

  // Runs `operation` on the connection until it completes; its failure is rethrown.
  void run(const std::function<boost::asio::awaitable<void>(Connection&)>& operation);

  Connection& connection() noexcept { return *connection_; }
  void close() noexcept { connection_->close(); }
  bool is_connected() const noexcept { return connection_->is_connected(); }
  bool dropped_by_server() const noexcept { return connection_->dropped_by_server(); }
  const ConnectionParams& params() const noexcept { return connection_->params(); }

  static void dispose(std::shared_ptr<SyncConnection> connection) { connection.reset(); }

 private:
  std::unique_ptr<boost::asio::io_context> loop_;
  std::shared_ptr<Connection> connection_;
};

}  // namespace vozarerid::redis
