/*
 * Runs an HTTP server on a single thread. The constructor binds the port, queues the accept
 * coroutine and then starts the thread; each accepted connection becomes a coroutine that reads
 * one request, calls the handler, writes the answer and shuts the socket down. The coroutines
 * share one handler by reference, and its calls never overlap, so a slow call holds up the other
 * connections.
 */
#include "server/http/plain_http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <chrono>
#include <thread>

namespace vozarerid::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr std::uint64_t kPlainBodyLimit = 64 * 1024;
constexpr std::chrono::seconds kPlainRequestTime{10};

asio::awaitable<void> serve_plain(tcp::socket socket, const PlainHandler& handler) {
  beast::tcp_stream stream(std::move(socket));
  try {
    beast::flat_buffer buffer;
    beast::http::request_parser<beast::http::string_body> parser;
    parser.body_limit(kPlainBodyLimit);
    // Set once and not renewed, so a single deadline spans the reading, the handler and the
    // writing.
    stream.expires_after(kPlainRequestTime);
    co_await beast::http::async_read(stream, buffer, parser, asio::use_awaitable);
    const auto& message = parser.get();
    PlainRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Assignment makes the last of several fields with the same name win.
      request.headers[name] = std::string(field.value());
    }
    request.body = message.body();
    PlainAnswer answer;
    // An inner try of its own: a handler that throws still gets its client a 500, while errors of
    // reading and writing go to the outer catch and end without an answer.
    try {
      answer = handler(request);
    } catch (const std::exception&) {
      answer = PlainAnswer{500, {}, "Internal Server Error"};
    }
    beast::http::response<beast::http::string_body> response(static_cast<beast::http::status>(answer.status), 11);
    for (const auto& [name, value] : answer.headers) response.set(name, value);
    if (request.method != "HEAD") response.body() = std::move(answer.body);
    response.keep_alive(false);
    // Derives Content-Length from the body, so it must come after the body is set.
    response.prepare_payload();
    co_await beast::http::async_write(stream, response, asio::use_awaitable);
  } catch (const std::exception&) {
    // A peer that broke off or sent no valid request gets nothing.
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> accept_plain(tcp::acceptor& acceptor, const PlainHandler& handler) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    // The socket moves into a coroutine of its own, so accepting goes on while earlier connections
    // are still being served.
    asio::co_spawn(acceptor.get_executor(), serve_plain(std::move(socket), handler), asio::detached);
  }
}

}  // namespace

// Members are destroyed in reverse order: the acceptor goes before the loop it uses, and the loop,
// with any coroutines still suspended on it, before the handler they refer to.
struct PlainHttpServer::Impl {
  PlainHandler handler;
  asio::io_context loop;
  tcp::acceptor acceptor{loop};
  std::thread thread;
};

PlainHttpServer::PlainHttpServer(std::uint16_t port, PlainHandler handler, bool loopback_only)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  tcp::acceptor& acceptor = impl_->acceptor;
  auto listen_on = [&](const tcp::endpoint& endpoint, bool dual_stack) {
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    if (dual_stack) acceptor.set_option(asio::ip::v6_only(false));
    acceptor.bind(endpoint);
    acceptor.listen();
  };
  if (loopback_only) {
    listen_on(tcp::endpoint(asio::ip::address_v4::loopback(), port), false);
  } else {
    try {
      listen_on(tcp::endpoint(tcp::v6(), port), true);
    } catch (const std::system_error&) {
      // No IPv6 on this host: IPv4 alone.
      beast::error_code ignored;
      // The failed attempt may have left the acceptor open, and opening an open acceptor is an
      // error.
      acceptor.close(ignored);
      listen_on(tcp::endpoint(tcp::v4(), port), false);
    }
  }
  // Queued before the thread starts, since run returns at once when the loop has no work.
  asio::co_spawn(impl_->loop, accept_plain(acceptor, impl_->handler), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->loop.run(); });
}

// Connections still in progress are abandoned, but a handler call already running is waited for.
// Must not run on the loop's own thread, which cannot join itself.
PlainHttpServer::~PlainHttpServer() {
  impl_->loop.stop();
  impl_->thread.join();
}

// Asks the socket rather than keeping the constructor's argument, so port 0 gives the port that
// the system chose.
std::uint16_t PlainHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace vozarerid::http
