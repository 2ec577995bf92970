/*
 * Carries out Redis exchanges as coroutines over one stream that is a TCP, unix or TLS socket, or
 * nothing while disconnected. `exchange` connects when needed and hands over to `transfer`, which
 * writes the request and feeds what it reads to the `ReplyReader` until the expected replies are
 * complete; `receive` uses the same reader for unasked messages. A watchdog timer bounds reads and
 * writes by closing the socket under the pending operation, and `fail` turns the resulting error
 * into an exception. `SyncConnection` drives the same coroutines on a private loop.
 */
#include "server/redis/connection.hpp"

#include <openssl/ssl.h>
#include <poll.h>

#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "server/redis/command.hpp"
#include "server/redis/errors.hpp"
#include "server/redis/settings.hpp"

namespace vozarerid::redis {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using UnixSocket = asio::local::stream_protocol::socket;
using TlsStream = asio::ssl::stream<tcp::socket>;

namespace {

// The most one read can deliver; a larger reply takes several rounds through the reader.
constexpr std::size_t kReadBufferSize = 64 * 1024;

// Keeps fractions of a second: 0.25 becomes 250 ms.
std::chrono::steady_clock::duration seconds_to_duration(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

struct Connection::Impl {
  explicit Impl(const asio::any_io_executor& executor) : timer(executor) {}

  // `std::monostate` stands for no connection. A socket closed by `cancel_stream` keeps its
  // alternative, so holding a socket does not mean that it is open.
  std::variant<std::monostate, tcp::socket, UnixSocket, TlsStream> stream;
  asio::steady_timer timer;
  // Identifies the latest arming. Cancelling a timer cannot recall a handler that is already
  // queued, so a handler compares its own number with this one.
  std::uint64_t watchdog_generation = 0;
  // Set by the watchdog before it closes the socket, so that `fail` can tell a time-out from other
  // errors.
  bool timed_out = false;
  // Between the socket turning readable and its bytes reaching `reader` in `receive`.
  bool receiving = false;
  ReplyReader reader;
  std::vector<char> buffer = std::vector<char>(kReadBufferSize);

  // Cancels whatever waits on the socket without destroying the stream objects that the pending
  // operation still refers to.
  void cancel_stream() noexcept {
    error_code ignored;
    if (auto* s = std::get_if<tcp::socket>(&stream)) s->close(ignored);
    if (auto* s = std::get_if<UnixSocket>(&stream)) s->close(ignored);
    if (auto* s = std::get_if<TlsStream>(&stream)) s->lowest_layer().close(ignored);
  }
};

// `impl_` is built from the member `executor_`, as the parameter has been moved from; this relies
// on `executor_` being declared first.
Connection::Connection(asio::any_io_executor executor, std::shared_ptr<const ConnectionParams> params)
    : executor_(std::move(executor)), params_(std::move(params)), impl_(std::make_unique<Impl>(executor_)) {}

Connection::~Connection() { close(); }

// Tells the local state only: a socket the server has closed still counts as open until an
// operation fails or `close` runs.
bool Connection::is_connected() const noexcept {
  if (auto* s = std::get_if<tcp::socket>(&impl_->stream)) return s->is_open();
  if (auto* s = std::get_if<UnixSocket>(&impl_->stream)) return s->is_open();
  if (auto* s = std::get_if<TlsStream>(&impl_->stream)) return s->lowest_layer().is_open();
  return false;
}

int Connection::native_socket() const noexcept {
  if (auto* s = std::get_if<tcp::socket>(&impl_->stream)) return s->is_open() ? s->native_handle() : -1;
  if (auto* s = std::get_if<UnixSocket>(&impl_->stream)) return s->is_open() ? s->native_handle() : -1;
  if (auto* s = std::get_if<TlsStream>(&impl_->stream)) {
    return s->lowest_layer().is_open() ? s->lowest_layer().native_handle() : -1;
  }
  return -1;
}

bool Connection::dropped_by_server() const noexcept {
  const int fd = native_socket();
  // A connection closed on this side does not count as dropped; the next exchange opens it again.
  if (fd < 0) return false;
  // With a reply 0.4 ms ago the poll is skipped, with one 5 ms ago it is made. `close` clears
  // `last_reply_`, so a new connection does not inherit the old one's freshness.
  if (std::chrono::steady_clock::now() - last_reply_ < kFreshReply) return false;
  pollfd entry{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&entry, 1, 0) <= 0) return false;
  if ((entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  // Over TLS the server may send records of the protocol itself (session tickets) unasked.
  return !std::holds_alternative<TlsStream>(impl_->stream) && (entry.revents & POLLIN) != 0;
}

bool Connection::input_pending() const noexcept {
  if (impl_->receiving || impl_->reader.buffered()) return true;
  if (auto* tls = std::get_if<TlsStream>(&impl_->stream)) {
    // Bytes that OpenSSL has already decrypted have left the socket, and a poll would not show
    // them.
    if (SSL_pending(tls->native_handle()) > 0) return true;
  }
  const int fd = native_socket();
  // A closed connection has nothing more to say, and nothing it said is lost: its owner saw the
  // failure that closed it.
  if (fd < 0) return false;
  pollfd entry{fd, POLLIN | POLLRDHUP, 0};
  // A failed poll (-1) counts as pending input here, whereas `dropped_by_server` takes it for no
  // news.
  return ::poll(&entry, 1, 0) != 0;
}

// The pending operation completes with an error, and the coroutine waiting on it then cleans up
// through `fail`. The stream object must survive until then, so this does not call `close`.
void Connection::cancel() noexcept { impl_->cancel_stream(); }

void Connection::close() noexcept {
  last_reply_ = {};
  impl_->cancel_stream();
  impl_->stream.emplace<std::monostate>();
  // Part of a reply from the old stream would otherwise be joined to the first bytes of the next
  // connection.
  impl_->reader.reset();
}

void Connection::dispose(std::shared_ptr<Connection> connection) {
  if (!connection) return;
  // Copied before the pointer is moved into the handler, which drops this reference on the
  // connection's own executor.
  auto executor = connection->executor();
  asio::post(executor, [c = std::move(connection)]() mutable { c.reset(); });
}

// Zero or less means no time limit. The connection must be owned by a `shared_ptr`: otherwise
// `weak_from_this` is empty and the handler does nothing. The weak pointer also keeps a pending
// timer from prolonging the connection's life.
void Connection::arm_watchdog(double seconds) {
  if (seconds <= 0) return;
  impl_->timed_out = false;
  const std::uint64_t generation = ++impl_->watchdog_generation;
  impl_->timer.expires_after(seconds_to_duration(seconds));
  impl_->timer.async_wait([weak = weak_from_this(), generation](const error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->impl_->watchdog_generation != generation) return;
    self->impl_->timed_out = true;
    self->impl_->cancel_stream();
  });
}

// Must get the same value as `arm_watchdog`, so that both skip their work when there is no limit.
// Raising the number makes a queued handler stale: one armed as 7 finds 8 and returns.
void Connection::disarm_watchdog(double seconds) {
  if (seconds <= 0) return;
  ++impl_->watchdog_generation;
  impl_->timer.cancel();
}

void Connection::fail(const char* doing, const error_code& ec) {
  const bool timed_out = impl_->timed_out;
  close();
  // Comes first because after a time-out `ec` merely reports the operation that the watchdog broke
  // off.
  if (timed_out) throw TimeoutError(fmt::format("Timeout {} {}", doing, params_->display));
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    throw ConnectionError(fmt::format("Connection closed by server {}", params_->display));
  }
  throw ConnectionError(fmt::format("Error while {} {}: {}", doing, params_->display, ec.message()));
}

asio::awaitable<void> Connection::connect() {
  close();
  const ConnectionParams& p = *params_;
  error_code ec;
  // Errors land in `ec` instead of being thrown, so the steps below can be chained on it and the
  // watchdog is disarmed on failure too.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  arm_watchdog(p.connect_timeout);
  if (p.transport == ConnectionParams::Transport::Unix) {
    UnixSocket socket(executor_);
    co_await socket.async_connect(asio::local::stream_protocol::endpoint(p.path), token);
    if (!ec) impl_->stream.emplace<UnixSocket>(std::move(socket));
  } else {
    tcp::resolver resolver(executor_);
    auto endpoints = co_await resolver.async_resolve(p.host, std::to_string(p.port), token);
    tcp::socket socket(executor_);
    if (!ec) co_await asio::async_connect(socket, endpoints, token);
    if (!ec) {
      error_code ignored;
      // Without this option a small command could be held back until earlier data is acknowledged.
      // Failing to set either option is tolerated, as the connection works without them.
      socket.set_option(tcp::no_delay(true), ignored);
      socket.set_option(asio::socket_base::keep_alive(true), ignored);
      if (p.transport == ConnectionParams::Transport::Tcp) {
        impl_->stream.emplace<tcp::socket>(std::move(socket));
      } else {
        // The stream goes into `impl_` before the handshake so that the watchdog can close it
        // while the handshake is pending. `tls_context` must be set for this transport.
        auto& tls = impl_->stream.emplace<TlsStream>(std::move(socket), *p.tls_context);
        error_code not_an_address;
        asio::ip::make_address(p.host, not_an_address);
        // The TLS server name extension carries host names, not numeric addresses, so it is left
        // out when the host parses as an address.
        if (not_an_address) SSL_set_tlsext_host_name(tls.native_handle(), p.host.c_str());
        tls.set_verify_callback(asio::ssl::host_name_verification(p.host));
        co_await tls.async_handshake(asio::ssl::stream_base::client, token);
      }
    }
  }
  disarm_watchdog(p.connect_timeout);
  if (ec) {
    const bool timed_out = impl_->timed_out;
    close();
    // A time-out while connecting is a `ConnectionError`, unlike one in an exchange, which `fail`
    // reports as `TimeoutError`.
    if (timed_out) throw ConnectionError(fmt::format("Timeout connecting to {}", p.display));
    throw ConnectionError(fmt::format("Error connecting to {}: {}", p.display, ec.message()));
  }

  // AUTH and SELECT go out in one write. With a password and database 2, `count` is 2 and the
  // replies come in that order; with neither a password nor a nonzero database, nothing is sent.
  std::string request;
  std::size_t count = 0;
  if (!p.password.empty()) {
    (p.username.empty() ? Command("AUTH", p.password) : Command("AUTH", p.username, p.password)).append_to(request);
    ++count;
  }
  if (p.db != 0) {
    Command("SELECT", p.db).append_to(request);
    ++count;
  }
  if (count == 0) co_return;
  std::vector<Reply> replies;
  co_await transfer(request, count, replies);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (!replies[i].is_error()) continue;
    // Closed on the first refusal, so that a later exchange cannot run unauthenticated or on the
    // wrong database.
    close();
    // The first reply belongs to AUTH only if a password was sent; otherwise it is SELECT's.
    // LOADING means that the server is still reading its data set, which says nothing about the
    // credentials.
    if (i == 0 && !p.password.empty() && !replies[i].str.starts_with("LOADING")) {
      throw AuthenticationError(replies[i].str);
    }
    throw_response_error(replies[i].str);
  }
}

// `request` is a view, so its bytes must stay alive until the coroutine has finished.
asio::awaitable<void> Connection::exchange(std::string_view request, std::size_t count, std::vector<Reply>& replies) {
  if (!is_connected()) co_await connect();
  co_await transfer(request, count, replies);
}

// Needs an open stream and does not connect by itself. If it fails midway, replies already
// completed remain in `replies`.
asio::awaitable<void> Connection::transfer(std::string_view request, std::size_t count, std::vector<Reply>& replies) {
  Impl& i = *impl_;
  const double timeout = params_->socket_timeout;
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);

  arm_watchdog(timeout);
  const auto out = asio::buffer(request.data(), request.size());
  if (auto* s = std::get_if<tcp::socket>(&i.stream)) {
    co_await asio::async_write(*s, out, token);
  } else if (auto* s = std::get_if<UnixSocket>(&i.stream)) {
    co_await asio::async_write(*s, out, token);
  } else if (auto* s = std::get_if<TlsStream>(&i.stream)) {
    co_await asio::async_write(*s, out, token);
  } else {
    ec = asio::error::not_connected;
  }
  disarm_watchdog(timeout);
  if (ec) fail("writing to", ec);

  replies.reserve(replies.size() + count);
  Reply reply;
  while (count > 0) {
    bool complete = false;
    try {
      // The reader is asked before the socket because one read can bring several replies. If two
      // and a half of three arrive, two are taken here and another read fetches the rest.
      complete = i.reader.next(reply);
    } catch (const ProtocolError&) {
      close();
      throw;
    }
    if (complete) {
      replies.push_back(std::move(reply));
      --count;
      continue;
    }
    // Each read gets the full time-out anew, so a long reply may take longer in total as long as
    // data keeps coming.
    arm_watchdog(timeout);
    const auto in = asio::buffer(i.buffer);
    std::size_t n = 0;
    if (auto* s = std::get_if<tcp::socket>(&i.stream)) {
      n = co_await s->async_read_some(in, token);
    } else if (auto* s = std::get_if<UnixSocket>(&i.stream)) {
      n = co_await s->async_read_some(in, token);
    } else if (auto* s = std::get_if<TlsStream>(&i.stream)) {
      n = co_await s->async_read_some(in, token);
    } else {
      ec = asio::error::not_connected;
    }
    disarm_watchdog(timeout);
    if (ec) fail("reading from", ec);
    i.reader.feed(i.buffer.data(), n);
  }
  // Reached only with every expected reply read, which is what `dropped_by_server` takes as proof
  // of a live server.
  last_reply_ = std::chrono::steady_clock::now();
}

asio::awaitable<void> Connection::receive(std::vector<Reply>& replies) {
  Impl& i = *impl_;
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  while (true) {
    Reply reply;
    bool complete = false;
    try {
      // Takes all complete replies at once; a partial one stays in the reader for the next call.
      while (i.reader.next(reply)) {
        replies.push_back(std::move(reply));
        complete = true;
      }
    } catch (const ProtocolError&) {
      close();
      throw;
    }
    if (complete) co_return;
    // Waiting for readability leaves the bytes in the socket until this coroutine runs again, so
    // `input_pending` sees them in the meantime; a read would take them at once and hand them
    // over only later.
    if (auto* s = std::get_if<tcp::socket>(&i.stream)) {
      co_await s->async_wait(tcp::socket::wait_read, token);
    } else if (auto* s = std::get_if<UnixSocket>(&i.stream)) {
      co_await s->async_wait(UnixSocket::wait_read, token);
    } else if (auto* s = std::get_if<TlsStream>(&i.stream)) {
      // If OpenSSL already holds decrypted bytes, the socket may not turn readable again, and
      // waiting for it could stall a message that is already here.
      if (SSL_pending(s->native_handle()) == 0) co_await s->lowest_layer().async_wait(tcp::socket::wait_read, token);
    } else {
      ec = asio::error::not_connected;
    }
    if (ec) fail("reading from", ec);
    i.receiving = true;
    const auto in = asio::buffer(i.buffer);
    std::size_t n = 0;
    if (auto* s = std::get_if<tcp::socket>(&i.stream)) {
      n = co_await s->async_read_some(in, token);
    } else if (auto* s = std::get_if<UnixSocket>(&i.stream)) {
      n = co_await s->async_read_some(in, token);
    } else if (auto* s = std::get_if<TlsStream>(&i.stream)) {
      n = co_await s->async_read_some(in, token);
    } else {
      ec = asio::error::not_connected;
    }
    // Cleared before the error check because `fail` throws, and `input_pending` would otherwise
    // keep reporting a read under way.
    i.receiving = false;
    if (ec) fail("reading from", ec);
    i.reader.feed(i.buffer.data(), n);
  }
}

// The timer is separate from the stream, so `cancel` does not cut the wait short.
asio::awaitable<void> Connection::sleep(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(executor_, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The loop is created first, as the connection takes its executor. The connection is held by a
// `shared_ptr` because the watchdog depends on it.
SyncConnection::SyncConnection(std::shared_ptr<const ConnectionParams> params)
    : loop_(std::make_unique<asio::io_context>(1)),
      connection_(std::make_shared<Connection>(loop_->get_executor(), std::move(params))) {}

SyncConnection::~SyncConnection() {
  // The connection's socket and timer belong to the loop: they go first.
  connection_.reset();
  loop_.reset();
}

void SyncConnection::run(const std::function<asio::awaitable<void>(Connection&)>& operation) {
  // `run` leaves the loop stopped once its work is done, and without a restart the next operation
  // would not start.
  loop_->restart();
  std::exception_ptr failure;
  // `operation` and `failure` are used by reference, which holds because `run` below returns only
  // after the coroutine has ended.
  asio::co_spawn(*loop_, operation(*connection_), [&failure](std::exception_ptr e) { failure = std::move(e); });
  loop_->run();
  if (failure) std::rethrow_exception(failure);
}

// Beside the connection code because it makes the TLS context.
std::shared_ptr<const ConnectionParams> make_connection_params(std::string_view url, int db,
                                                               const RedisSettings& settings) {
  auto params = std::make_shared<ConnectionParams>(parse_redis_url(url, db));
  params->connect_timeout = settings.connect_timeout;
  params->socket_timeout = settings.socket_timeout;
  params->max_connections = settings.max_connections;
  params->wait_timeout = settings.pool_timeout;
  // The context is made once and shared by the connections that use these parameters.
  if (params->transport == ConnectionParams::Transport::Tls) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    context->set_verify_mode(asio::ssl::verify_peer);
    if (settings.tls_ca_file.empty()) {
      context->set_default_verify_paths();
    } else {
      // Throws if the file cannot be loaded, so a bad path shows up here and not at the first
      // handshake.
      context->load_verify_file(settings.tls_ca_file);
    }
    params->tls_context = std::move(context);
  }
  return params;
}

}  // namespace vozarerid::redis
