#include "server/http/http_server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/exceptions/errors.hpp"
#include "common/exceptions/http_error.hpp"
#include "server/http/listen_socket.hpp"

namespace vozarerid::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A server on a loopback port (plain HTTP) with an echo WebSocket route, run on the test thread.
class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpServerSettings settings) {
    app_.add_websocket_route("/ws", application::accept_websocket_with([](application::Request&, std::shared_ptr<application::WebSocket> ws) -> asio::awaitable<void> {
      for (;;) {
        auto message = co_await ws->receive();
        if (!message) break;
        co_await ws->send(std::move(message->data), message->binary);
      }
    }));
    app_.add_route("/hello", [](application::Request&, application::Responder& responder) -> asio::awaitable<void> {
      application::Response response = application::text_response(200, "hello");
      co_await responder.send(std::move(response));
    });
    server_ = std::make_unique<HttpServer>(loop_, app_, settings);
    server_->listen(bind_listening_socket("127.0.0.1", 0, 16));
  }

  // Runs the loop until `done` or the time-out.
  void run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) loop_.run_for(20ms);
  }

  asio::io_context loop_;
  application::VozareridApp app_;
  std::unique_ptr<HttpServer> server_;
};

struct Client {
  explicit Client(asio::io_context& loop) : ws(loop) {}
  websocket::stream<beast::tcp_stream> ws;
  bool open = false;
  bool closed = false;
};

asio::awaitable<void> connect_client(Client& client, std::uint16_t port, bool read) {
  co_await beast::get_lowest_layer(client.ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                            asio::use_awaitable);
  co_await client.ws.async_handshake("localhost", "/ws", asio::use_awaitable);
  client.open = true;
  if (!read) co_return;
  beast::flat_buffer buffer;
  // Reading answers the server's pings.
  auto [ec, n] = co_await client.ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
  client.closed = true;
}

TEST_F(HttpServerTest, PlainRequestAndWebSocketEcho) {
  start({});
  std::string answer;
  asio::co_spawn(loop_, [&]() -> asio::awaitable<void> {
    beast::tcp_stream stream(loop_);
    co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()), asio::use_awaitable);
    beast::http::request<beast::http::empty_body> request{beast::http::verb::get, "/hello", 11};
    co_await beast::http::async_write(stream, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> response;
    co_await beast::http::async_read(stream, buffer, response, asio::use_awaitable);
    answer = std::to_string(response.result_int()) + " " + response.body();
  }, asio::detached);
  run_until([&] { return !answer.empty(); });
  EXPECT_EQ(answer, "200 hello");

  Client client(loop_);
  std::string echo;
  asio::co_spawn(loop_, [&]() -> asio::awaitable<void> {
    co_await connect_client(client, server_->port(), false);
    std::string text = "ping me";
    co_await client.ws.async_write(asio::buffer(text), asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await client.ws.async_read(buffer, asio::use_awaitable);
    echo = beast::buffers_to_string(buffer.data());
    co_await client.ws.async_close(websocket::close_code::normal, asio::use_awaitable);
  }, asio::detached);
  run_until([&] { return !echo.empty() && app_.connections.size() == 0; });
  EXPECT_EQ(echo, "ping me");
  EXPECT_EQ(app_.connections.size(), 0u);
}

// An error that no middleware answered is answered here by the common mapping; a fault of ours
// is not explained, and a throw of something that is no std::exception ends no connection loop.
TEST_F(HttpServerTest, ErrorsThatLeaveTheApplication) {
  const struct {
    std::string path;
    std::function<void()> raise;
    std::string answer;
    std::string extra_header;
  } cases[] = {
      {"/teapot", [] { throw kelm::exceptions::HttpError(418, "teapot", {{"X-A", "1"}}); }, "418 teapot", "X-A: 1"},
      {"/denied", [] { throw kelm::exceptions::KelmServicePermissionError("x"); }, "401 Permission denied",
       R"(WWW-Authenticate: Basic realm="kelm", charset="UTF-8")"},
      {"/refused", [] { throw kelm::exceptions::KelmServiceConnectionRefusedError("Client '1.2.3.4' is blocked"); },
       "403 Client '1.2.3.4' is blocked", ""},
      {"/fault", [] { throw std::runtime_error("secret internals"); }, "500 Internal Server Error", ""},
      {"/odd", [] { throw 42; }, "500 Internal Server Error", ""},
  };
  for (const auto& c : cases) {
    app_.add_route(c.path, [raise = c.raise](application::Request&, application::Responder&) -> asio::awaitable<void> {
      raise();
      co_return;
    });
  }
  start({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string answer;
    std::string extra;
    asio::co_spawn(loop_, [&]() -> asio::awaitable<void> {
      beast::tcp_stream stream(loop_);
      co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()), asio::use_awaitable);
      beast::http::request<beast::http::empty_body> request{beast::http::verb::get, c.path, 11};
      co_await beast::http::async_write(stream, request, asio::use_awaitable);
      beast::flat_buffer buffer;
      beast::http::response<beast::http::string_body> response;
      co_await beast::http::async_read(stream, buffer, response, asio::use_awaitable);
      if (!c.extra_header.empty()) {
        const std::string name = c.extra_header.substr(0, c.extra_header.find(':'));
        extra = name + ": " + std::string(response[name]);
      }
      answer = std::to_string(response.result_int()) + " " + response.body();
    }, asio::detached);
    run_until([&] { return !answer.empty(); });
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(extra, c.extra_header);
  }
}

TEST_F(HttpServerTest, PeerWithholdingPongsIsDropped) {
  HttpServerSettings settings;
  settings.websocket_ping_interval = 0.2;
  settings.websocket_ping_timeout = 0.3;
  start(settings);
  Client silent(loop_);
  Client answering(loop_);
  asio::co_spawn(loop_, connect_client(silent, server_->port(), false), asio::detached);
  asio::co_spawn(loop_, connect_client(answering, server_->port(), true), asio::detached);
  run_until([&] { return silent.open && answering.open; });
  ASSERT_EQ(app_.connections.size(), 2u);
  // The silent client never reads, so it never answers a ping: after interval and time-out the
  // server drops it; the answering one stays.
  run_until([&] { return app_.connections.size() == 1; }, 3000ms);
  EXPECT_EQ(app_.connections.size(), 1u);
  run_until([] { return false; }, 800ms);
  EXPECT_EQ(app_.connections.size(), 1u);
  EXPECT_FALSE(answering.closed);
}

TEST_F(HttpServerTest, NoPingsWithAnIntervalOfZero) {
  HttpServerSettings settings;
  settings.websocket_ping_interval = 0;
  settings.websocket_ping_timeout = 0.1;
  start(settings);
  Client silent(loop_);
  asio::co_spawn(loop_, connect_client(silent, server_->port(), false), asio::detached);
  run_until([&] { return silent.open; });
  run_until([] { return false; }, 800ms);
  EXPECT_EQ(app_.connections.size(), 1u);
}

}  // namespace
}  // namespace vozarerid::http
