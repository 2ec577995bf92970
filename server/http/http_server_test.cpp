#include "server/http/http_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "common/exceptions/error_answer.hpp"
#include "common/exceptions/errors.hpp"
#include "common/exceptions/http_error.hpp"
#include "common/testing/certificates.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/http/listen_socket.hpp"
#include "server/logging/init_logging.hpp"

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

// The accepted sockets of this process that serve `port`: bound to it and connected to a peer
// (the listening socket has none).
std::vector<int> accepted_sockets(std::uint16_t port) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_length = sizeof local;
    socklen_t peer_length = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 || local.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) != port) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) continue;
    found.push_back(fd);
  }
  return found;
}

TEST_F(HttpServerTest, AcceptedSocketsSendWithoutDelay) {
  start({});
  tcp::socket client(loop_);
  bool connected = false;
  client.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()),
                       [&](boost::system::error_code ec) { connected = !ec; });
  run_until([&] { return connected && app_.connections.size() == 1; });
  ASSERT_EQ(app_.connections.size(), 1u);
  const auto sockets = accepted_sockets(server_->port());
  ASSERT_EQ(sockets.size(), 1u);
  int no_delay = 0;
  socklen_t length = sizeof no_delay;
  ASSERT_EQ(::getsockopt(sockets.front(), IPPROTO_TCP, TCP_NODELAY, &no_delay, &length), 0);
  EXPECT_NE(no_delay, 0);
}

// Sends `raw` as it is and reads the answer: "<status> <body>", or "closed" when the connection
// ended without one.
template <class Stream>
asio::awaitable<std::string> write_and_read(Stream& stream, const std::string& raw) {
  auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
  (void)write_ec;
  (void)written;
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> response;
  auto [ec, n] = co_await beast::http::async_read(stream, buffer, response, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return "closed";
  co_return std::to_string(response.result_int()) + " " + response.body();
}

asio::awaitable<std::string> exchange(std::uint16_t port, std::string raw) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  co_return co_await write_and_read(stream, raw);
}

// The descriptors of this process run out while a connection waits to be accepted: accepting
// pauses instead of failing again at once, with one warning a second instead of one per failure,
// and the waiting connection is served once descriptors are free again.
// UBSan checks a virtual call of a type it has not met at that place through a pipe, which cannot
// be made while descriptors run out: one request served, one warning logged and one error text
// read first show it the calls of the loop, of the log and of the error code.
TEST_F(HttpServerTest, AcceptingPausesWhileDescriptorsRunOut) {
  start({});
  std::optional<std::string> warm_up;
  asio::co_spawn(loop_, exchange(server_->port(), "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n"),
                 [&](std::exception_ptr failure, std::string text) { warm_up = failure ? "failed" : text; });
  run_until([&] { return warm_up.has_value(); });
  ASSERT_EQ(warm_up.value_or("no answer"), "200 hello");
  kelm::testing::LogCapture capture(logging::kHttpErrorLogger);
  // The same for the warning's way through the logger.
  kelm::logging::get_logger(logging::kHttpErrorLogger).warning("Descriptors run out from now on");
  // And for the text of the accept failure's error code.
  EXPECT_FALSE(boost::system::error_code(asio::error::no_descriptors).message().empty());
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
  rlimit lower = previous;
  lower.rlim_cur = std::min<rlim_t>(previous.rlim_cur, open_now + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
  std::vector<int> held;
  const auto release = [&] {
    for (const int fd : held) ::close(fd);
    held.clear();
    ::setrlimit(RLIMIT_NOFILE, &previous);
  };
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  ASSERT_FALSE(held.empty());
  // The last free descriptor goes to the client; the kernel completes its connection unaccepted.
  ::close(held.back());
  held.pop_back();
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) release();
  ASSERT_GE(client, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(server_->port());
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const std::string request = "GET /hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  const bool sent = connected && ::send(client, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size());
  // A spinning loop fails thousands of times in this while; a pausing one a few times.
  run_until([] { return false; }, 1500ms);
  release();
  ASSERT_TRUE(sent);
  const auto accept_warnings = [&] {
    std::size_t n = 0;
    for (const auto& record : capture.records()) n += record.message.starts_with("Failed to accept connection") ? 1 : 0;
    return n;
  };
  EXPECT_GE(accept_warnings(), 1u);
  EXPECT_LE(accept_warnings(), 3u);

  std::string answer;
  ASSERT_EQ(::fcntl(client, F_SETFL, O_NONBLOCK), 0);
  run_until(
      [&] {
        char buffer[512];
        for (ssize_t n; (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
        return answer.find("hello") != std::string::npos;
      },
      10000ms);
  ::close(client);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
}

// Requests with an "X-Login" header count as authenticated on their head, as the session
// middleware's head check decides for credentials and logged-in sessions.
class HttpBodyLimitTest : public HttpServerTest {
 protected:
  void start_with_head_check(HttpServerSettings settings) {
    app_.add_middleware(
        "login",
        [](application::Request& request, application::Responder& responder, const application::Endpoint& next) {
          return next(request, responder);
        },
        [](const application::Request& head) -> asio::awaitable<application::HeadAccess> {
          co_return head.headers.contains("X-Login") ? application::HeadAccess::authenticated
                                                     : application::HeadAccess::unauthenticated;
        });
    app_.add_route("/size", [](application::Request& request, application::Responder& responder) -> asio::awaitable<void> {
      application::Response response = application::text_response(200, std::to_string(request.body.size()));
      co_await responder.send(std::move(response));
    });
    start(settings);
  }

  std::string send(std::string raw) {
    std::optional<std::string> answer;
    asio::co_spawn(loop_, exchange(server_->port(), std::move(raw)), [&](std::exception_ptr failure, std::string text) {
      answer = failure ? "failed" : text;
    });
    run_until([&] { return answer.has_value(); });
    return answer.value_or("no answer");
  }
};

std::string post(std::string_view extra_headers, std::string_view length_header, std::string_view body) {
  return fmt::format("POST /size HTTP/1.1\r\nHost: x\r\n{}{}\r\n{}", extra_headers, length_header, body);
}

std::string chunked(std::size_t size) {
  return fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", size, std::string(size, 'c'));
}

TEST_F(HttpBodyLimitTest, TheHeadDecidesTheBodyLimit) {
  HttpServerSettings settings;
  settings.unauthenticated_body_limit = 1024;
  settings.body_limit = 100 * 1024;
  start_with_head_check(settings);
  const std::string small(1000, 's');
  const std::string large(50 * 1024, 'l');
  const struct {
    const char* name;
    std::string request;
    std::string answer;
  } cases[] = {
      // Refused on the head alone: the declared bodies are never sent.
      {"unauthenticated, 2 GB declared", post("", "Content-Length: 2000000000\r\n", ""), "413 Payload Too Large"},
      {"authenticated, 2 GB declared", post("X-Login: 1\r\n", "Content-Length: 2000000000\r\n", ""),
       "413 Payload Too Large"},
      {"unauthenticated, just above", post("", "Content-Length: 1025\r\n", ""), "413 Payload Too Large"},
      {"unauthenticated, within", post("", "Content-Length: 1000\r\n", small), "200 1000"},
      {"unauthenticated, at the limit", post("", "Content-Length: 1024\r\n", std::string(1024, 'a')), "200 1024"},
      {"authenticated, above the small limit", post("X-Login: 1\r\n", fmt::format("Content-Length: {}\r\n", large.size()), large),
       "200 51200"},
      // Chunked bodies declare nothing: the limit stops them while they are read.
      {"unauthenticated, chunked above", post("", "Transfer-Encoding: chunked\r\n", chunked(2000)), "413 Payload Too Large"},
      {"authenticated, chunked", post("X-Login: 1\r\n", "Transfer-Encoding: chunked\r\n", chunked(2000)), "200 2000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send(c.request), c.answer);
  }
}

// Without any head check in the application nothing in it authenticates: every body gets the
// authenticated limit.
TEST_F(HttpBodyLimitTest, WithoutAHeadCheckTheLargerLimitApplies) {
  HttpServerSettings settings;
  settings.unauthenticated_body_limit = 10;
  settings.body_limit = 100;
  app_.add_route("/size", [](application::Request& request, application::Responder& responder) -> asio::awaitable<void> {
    application::Response response = application::text_response(200, std::to_string(request.body.size()));
    co_await responder.send(std::move(response));
  });
  start(settings);
  EXPECT_EQ(send(post("", "Content-Length: 50\r\n", std::string(50, 'x'))), "200 50");
  EXPECT_EQ(send(post("", "Content-Length: 101\r\n", "")), "413 Payload Too Large");
}

// A body that stops coming ends the connection after the body time-out instead of holding it.
TEST_F(HttpBodyLimitTest, AStalledBodyEndsTheConnection) {
  HttpServerSettings settings;
  settings.body_timeout = 0.3;
  start_with_head_check(settings);
  EXPECT_EQ(send(post("", "Content-Length: 100\r\n", "only a part")), "closed");
  run_until([&] { return app_.connections.size() == 0; });
  EXPECT_EQ(app_.connections.size(), 0u);
}

TEST_F(HttpBodyLimitTest, ConnectionsPerAddressAreCapped) {
  HttpServerSettings settings;
  settings.max_connections_per_address = 2;
  start_with_head_check(settings);
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<tcp::socket>(loop_));
    held.back()->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
  }
  run_until([&] { return app_.connections.size() == 2; });
  ASSERT_EQ(app_.connections.size(), 2u);
  // The third is closed unanswered; a request on one held connection is still answered.
  EXPECT_EQ(send(post("", "Content-Length: 2\r\n", "ab")), "closed");
  std::string answer;
  asio::co_spawn(loop_, [&]() -> asio::awaitable<void> {
    const std::string raw = post("", "Content-Length: 2\r\n", "ab");
    co_await asio::async_write(*held.front(), asio::buffer(raw), asio::use_awaitable);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> response;
    co_await beast::http::async_read(*held.front(), buffer, response, asio::use_awaitable);
    answer = std::to_string(response.result_int()) + " " + response.body();
  }, asio::detached);
  run_until([&] { return !answer.empty(); });
  EXPECT_EQ(answer, "200 2");
  // Once one closes, the address may connect again.
  held.back()->close();
  run_until([&] { return app_.connections.size() == 1; });
  EXPECT_EQ(send(post("", "Content-Length: 2\r\n", "ab")), "200 2");
}

// Raw answers, as the client reads them off the connection.
TEST_F(HttpBodyLimitTest, AnswersCarryTheirOwnFramingOnly) {
  app_.add_route("/framed", [](application::Request& request, application::Responder& responder) -> asio::awaitable<void> {
    application::Response response = application::text_response(200, "four");
    response.headers.add("Content-Length", "99");
    response.headers.add("X-Query", request.query);
    co_await responder.send(std::move(response));
  });
  app_.add_route("/injected", [](application::Request&, application::Responder& responder) -> asio::awaitable<void> {
    application::Response response = application::text_response(200, "injected");
    response.headers.add("X-Name", "a\r\nSet-Cookie: x");
    co_await responder.send(std::move(response));
  });
  app_.add_route("/empty", [](application::Request&, application::Responder& responder) -> asio::awaitable<void> {
    application::Response response{204, {}, {}};
    co_await responder.send(std::move(response));
  });
  start_with_head_check({});
  struct Case {
    std::string request;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"GET /framed?x HTTP/1.1\r\nHost: x\r\n\r\n", "200 four"},
      {"GET /empty HTTP/1.1\r\nHost: x\r\n\r\n", "204 "},
      {"GET /framed HTTP/1.0\r\n\r\n", "200 four"},
      // A line break in a field is refused, not sent as a field of its own.
      {"GET /injected HTTP/1.1\r\nHost: x\r\n\r\n", "500 Internal Server Error"},
  };
  for (const auto& c : cases) EXPECT_EQ(send(c.request), c.answer) << c.request;
}

// Routes that stream their bodies: "/echo" reads every piece and answers with what came,
// "/refuse" answers 403 without reading, "/hold" reads one piece and waits for `release_` before
// the rest.
class StreamedBodyTest : public HttpBodyLimitTest {
 protected:
  void start_streaming(HttpServerSettings settings) {
    auto streamed = [this](std::string path, application::Endpoint handler) {
      application::Route route(application::RouteKind::http, std::move(path), {}, std::move(handler));
      route.streamed_body = true;
      app_.routes.push_back(std::move(route));
    };
    streamed("/echo", [this](application::Request& request, application::Responder& responder) -> asio::awaitable<void> {
      ++calls_;
      std::string body;
      std::optional<int> failed;
      try {
        while (request.body_stream) {
          std::string piece = co_await request.body_stream->read();
          if (piece.empty()) break;
          body += piece;
        }
      } catch (const kelm::exceptions::HttpError& error) {
        failed = error.status_code();
      }
      if (failed) {
        failures_.push_back(*failed);
        throw kelm::exceptions::HttpError(*failed, "Failed");
      }
      application::Response echo = application::text_response(200, std::move(body));
      co_await responder.send(std::move(echo));
    });
    streamed("/refuse", [this](application::Request&, application::Responder& responder) -> asio::awaitable<void> {
      ++calls_;
      application::Response refusal = application::text_response(403, "refused");
      co_await responder.send(std::move(refusal));
    });
    streamed("/hold", [this](application::Request& request, application::Responder& responder) -> asio::awaitable<void> {
      const std::string first = co_await request.body_stream->read();
      std::size_t size = first.size();
      held_ = true;
      while (!release_) {
        asio::steady_timer pause(co_await asio::this_coro::executor, 10ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
      for (;;) {
        const std::string piece = co_await request.body_stream->read();
        if (piece.empty()) break;
        size += piece.size();
      }
      application::Response counted = application::text_response(200, std::to_string(size));
      co_await responder.send(std::move(counted));
    });
    start_with_head_check(settings);
  }

  int calls_ = 0;
  std::vector<int> failures_;
  bool held_ = false;
  bool release_ = false;
};

std::string patterned(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

std::string post_to(std::string_view path, std::string_view headers, std::string_view body) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nX-Login: 1\r\n{}\r\n{}", path, headers, body);
}

// Reads one answer off `stream` (an interim one included) and returns its head; the body that its
// Content-Length announces is read and dropped.
asio::awaitable<std::string> read_head(beast::tcp_stream& stream, std::string& buffer) {
  auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec) co_return "closed";
  std::string head = buffer.substr(0, n);
  buffer.erase(0, n);
  std::size_t length = 0;
  if (const auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
  if (buffer.size() < length) {
    auto [body_ec, got] = co_await asio::async_read(stream, asio::dynamic_buffer(buffer),
                                                    asio::transfer_exactly(length - buffer.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    (void)got;
    if (body_ec) co_return "closed";
  }
  buffer.erase(0, length);
  co_return head;
}

TEST_F(StreamedBodyTest, PiecesArriveInOrder) {
  start_streaming({});
  const std::string body = patterned(700 * 1024);
  EXPECT_EQ(send(post_to("/echo", fmt::format("Content-Length: {}\r\n", body.size()), body)), "200 " + body);
  std::string chunks;
  for (std::size_t at = 0; at < body.size(); at += 100000) {
    const std::string piece = body.substr(at, 100000);
    chunks += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  EXPECT_EQ(send(post_to("/echo", "Transfer-Encoding: chunked\r\n", chunks + "0\r\n\r\n")), "200 " + body);
  EXPECT_EQ(send(post_to("/echo", "Content-Length: 0\r\n", "")), "200 ");
}

// The limits and the time-out of whole bodies hold for streamed ones.
TEST_F(StreamedBodyTest, LimitsAndTimeOut) {
  HttpServerSettings settings;
  settings.unauthenticated_body_limit = 1024;
  settings.body_limit = 100 * 1024;
  settings.body_timeout = 0.3;
  start_streaming(settings);
  const auto unauthenticated = [](std::string_view headers, std::string_view body) {
    return fmt::format("POST /echo HTTP/1.1\r\nHost: x\r\n{}\r\n{}", headers, body);
  };
  // Declared above the limit: refused before the route runs.
  EXPECT_EQ(send(unauthenticated("Content-Length: 1025\r\n", "")), "413 Payload Too Large");
  EXPECT_EQ(send(post_to("/echo", "Content-Length: 2000000000\r\n", "")), "413 Payload Too Large");
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(send(unauthenticated("Content-Length: 1000\r\n", std::string(1000, 'u'))), "200 " + std::string(1000, 'u'));
  // Growing above it while read: the route's read fails, and so does the request.
  EXPECT_EQ(send(unauthenticated("Transfer-Encoding: chunked\r\n", chunked(2000))), "413 Failed");
  EXPECT_EQ(send(post_to("/echo", "Transfer-Encoding: chunked\r\n", chunked(200 * 1024))), "413 Failed");
  // A body that stops coming ends the connection.
  EXPECT_EQ(send(post_to("/echo", "Content-Length: 100\r\n", "only a part")), "closed");
  run_until([&] { return app_.connections.size() == 0; });
  EXPECT_EQ(app_.connections.size(), 0u);
  EXPECT_EQ(failures_, (std::vector<int>{413, 413, 408}));
}

// "100 Continue" goes out when the route first reads, and not when it answers first: then the
// connection ends after the answer, since the client may never send the body.
TEST_F(StreamedBodyTest, ContinueOnTheFirstRead) {
  start_streaming({});
  std::vector<std::string> seen;
  bool done = false;
  asio::co_spawn(loop_, [&]() -> asio::awaitable<void> {
    beast::tcp_stream stream(loop_);
    co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()), asio::use_awaitable);
    std::string buffer;
    const std::string head = post_to("/echo", "Expect: 100-continue\r\nContent-Length: 5\r\n", "");
    co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
    seen.push_back(co_await read_head(stream, buffer));
    co_await asio::async_write(stream, asio::buffer(std::string_view("hello")), asio::use_awaitable);
    seen.push_back((co_await read_head(stream, buffer)).substr(0, 15));
    // The whole-body route: the server reads the body itself, after "100 Continue".
    const std::string whole = "POST /size HTTP/1.1\r\nHost: x\r\nX-Login: 1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(whole), asio::use_awaitable);
    seen.push_back(co_await read_head(stream, buffer));
    co_await asio::async_write(stream, asio::buffer(std::string_view("abc")), asio::use_awaitable);
    seen.push_back((co_await read_head(stream, buffer)).substr(0, 15));
    const std::string refused = post_to("/refuse", "Expect: 100-continue\r\nContent-Length: 5\r\n", "");
    co_await asio::async_write(stream, asio::buffer(refused), asio::use_awaitable);
    const std::string answer = co_await read_head(stream, buffer);
    seen.push_back(answer.substr(0, 15));
    seen.push_back(answer.find("Connection: close\r\n") != std::string::npos ? "closes" : "stays");
    done = true;
  }, asio::detached);
  run_until([&] { return done; });
  EXPECT_EQ(seen, (std::vector<std::string>{"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK",
                                            "HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK", "HTTP/1.1 403 Fo",
                                            "closes"}));
  run_until([&] { return app_.connections.size() == 0; });
  EXPECT_EQ(app_.connections.size(), 0u);
}

// A rest that the route left unread is drained when it is small, so the connection serves on;
// a larger one ends the connection after the answer.
TEST_F(StreamedBodyTest, UnreadRestDrainedOrConnectionClosed) {
  start_streaming({});
  std::vector<std::string> answers;
  bool done = false;
  asio::co_spawn(loop_, [&]() -> asio::awaitable<void> {
    beast::tcp_stream stream(loop_);
    co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()), asio::use_awaitable);
    answers.push_back(co_await write_and_read(stream, post_to("/refuse", "Content-Length: 5000\r\n", std::string(5000, 'r'))));
    answers.push_back(co_await write_and_read(stream, post_to("/echo", "Content-Length: 2\r\n", "ok")));
    const std::string large = post_to("/refuse", "Content-Length: 4000000\r\n", "");
    co_await asio::async_write(stream, asio::buffer(large), asio::use_awaitable);
    std::string buffer;
    const std::string head = co_await read_head(stream, buffer);
    answers.push_back(head.find("Connection: close\r\n") != std::string::npos ? "closes" : "stays");
    done = true;
  }, asio::detached);
  run_until([&] { return done; });
  EXPECT_EQ(answers, (std::vector<std::string>{"403 refused", "200 ok", "closes"}));
  run_until([&] { return app_.connections.size() == 0; });
  EXPECT_EQ(app_.connections.size(), 0u);
}

// A route that does not read holds the sender back: the connection reads no further than the
// socket buffers take while the route waits.
TEST_F(StreamedBodyTest, ASlowRouteHoldsTheSenderBack) {
  start_streaming({});
  constexpr std::size_t kBody = 64u << 20;
  std::size_t sent = 0;
  std::string answer;
  asio::co_spawn(loop_, [&]() -> asio::awaitable<void> {
    beast::tcp_stream stream(loop_);
    co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()), asio::use_awaitable);
    const std::string head = post_to("/hold", fmt::format("Content-Length: {}\r\n", kBody), "");
    co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
    const std::string block(1 << 20, 'h');
    while (sent < kBody) sent += co_await stream.async_write_some(asio::buffer(block), asio::use_awaitable);
    beast::flat_buffer read_buffer;
    beast::http::response<beast::http::string_body> response;
    co_await beast::http::async_read(stream, read_buffer, response, asio::use_awaitable);
    answer = response.body();
  }, asio::detached);
  run_until([&] { return held_; });
  ASSERT_TRUE(held_);
  // However long the route waits, the sender gets no further than the buffers of both ends.
  run_until([&] { return sent >= kBody; }, 2000ms);
  EXPECT_LT(sent, 32u << 20);
  release_ = true;
  run_until([&] { return !answer.empty(); }, 60000ms);
  EXPECT_EQ(answer, std::to_string(kBody));
}

// The same server over TLS, with a throwaway self-signed certificate.
class HttpsServerTest : public HttpBodyLimitTest {
 protected:
  void start_tls() {
    const auto ca = kelm::testing::make_test_ca("localhost");
    kelm::testing::write_file(dir_ / "cert.pem", ca.pem());
    kelm::testing::write_file(dir_ / "key.pem", kelm::ssl::as_pem(ca.key.get()), 0600);
    HttpServerSettings settings;
    settings.tls = TlsSettings{(dir_ / "key.pem").string(), "", (dir_ / "cert.pem").string(), "TLSv1.2", "", false};
    start_with_head_check(settings);
  }

  kelm::testing::TempDir dir_;
  asio::ssl::context client_tls_{asio::ssl::context::tls_client};
};

using TlsClientStream = beast::ssl_stream<beast::tcp_stream>;

asio::awaitable<std::string> tls_exchange(TlsClientStream& stream, std::string raw) {
  co_return co_await write_and_read(stream, raw);
}

TEST_F(HttpsServerTest, AnIdleKeepAliveConnectionServesTheNextRequests) {
  start_tls();
  TlsClientStream stream(loop_, client_tls_);
  std::vector<std::string> answers;
  bool idle_seen = false;
  bool done = false;
  asio::co_spawn(loop_, [&]() -> asio::awaitable<void> {
    co_await beast::get_lowest_layer(stream).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()), asio::use_awaitable);
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    answers.push_back(co_await tls_exchange(stream, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Idle between requests: the connection has given its request buffers back.
    while (server_->active_requests() != 0) {
      asio::steady_timer timer(loop_, 10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    idle_seen = true;
    // Larger than any buffer the first request needed, then small again.
    answers.push_back(co_await tls_exchange(stream, post("", "Content-Length: 40000\r\n", std::string(40000, 'b'))));
    answers.push_back(co_await tls_exchange(stream, post("", "Transfer-Encoding: chunked\r\n", chunked(3))));
    answers.push_back(co_await tls_exchange(stream, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    done = true;
  }, asio::detached);
  run_until([&] { return done; });
  EXPECT_TRUE(idle_seen);
  EXPECT_EQ(answers, (std::vector<std::string>{"200 hello", "200 40000", "200 3", "200 hello"}));
  EXPECT_EQ(app_.connections.size(), 1u);
}

// Requests sent back to back arrive together and are taken from the socket in one read: the
// second is answered from what that read brought in, without waiting for the socket again.
TEST_F(HttpsServerTest, RequestsArrivingTogetherAreAllAnswered) {
  start_tls();
  TlsClientStream stream(loop_, client_tls_);
  std::vector<std::string> answers;
  bool done = false;
  asio::co_spawn(loop_, [&]() -> asio::awaitable<void> {
    co_await beast::get_lowest_layer(stream).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()), asio::use_awaitable);
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    const std::string first = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string second = post("", "Content-Length: 5\r\n", "abcde");
    const std::string third = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    for (const std::string* request : {&first, &second, &third}) {
      co_await asio::async_write(stream, asio::buffer(*request), asio::use_awaitable);
    }
    beast::flat_buffer buffer;
    for (int i = 0; i < 3; ++i) {
      beast::http::response<beast::http::string_body> response;
      auto [ec, n] = co_await beast::http::async_read(stream, buffer, response, asio::as_tuple(asio::use_awaitable));
      (void)n;
      answers.push_back(ec ? "closed" : std::to_string(response.result_int()) + " " + response.body());
    }
    done = true;
  }, asio::detached);
  run_until([&] { return done; });
  EXPECT_EQ(answers, (std::vector<std::string>{"200 hello", "200 5", "200 hello"}));
}

// A peer that hangs up while its answer is being written costs its connection only: the process
// keeps SIGPIPE's default action here, as processes other than the daemon's may.
TEST_F(HttpsServerTest, APeerHangingUpDuringAnAnswerEndsOnlyItsConnection) {
  app_.add_route("/big", [](application::Request&, application::Responder& responder) -> asio::awaitable<void> {
    // The peer's end is closed by the time the answer goes out.
    asio::steady_timer pause(co_await asio::this_coro::executor, 200ms);
    co_await pause.async_wait(asio::use_awaitable);
    co_await responder.send(application::text_response(200, std::string(16 << 20, 'x')));
  });
  start_tls();
  bool hung_up = false;
  asio::co_spawn(loop_, [&]() -> asio::awaitable<void> {
    TlsClientStream stream(loop_, client_tls_);
    co_await beast::get_lowest_layer(stream).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()), asio::use_awaitable);
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    const std::string request = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(request), asio::use_awaitable);
    beast::get_lowest_layer(stream).socket().close();
    hung_up = true;
  }, asio::detached);
  run_until([&] { return hung_up && app_.connections.size() == 0; });
  EXPECT_TRUE(hung_up);
  EXPECT_EQ(app_.connections.size(), 0u);

  std::string answer;
  asio::co_spawn(loop_, [&]() -> asio::awaitable<void> {
    TlsClientStream stream(loop_, client_tls_);
    co_await beast::get_lowest_layer(stream).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()), asio::use_awaitable);
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    answer = co_await tls_exchange(stream, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  }, asio::detached);
  run_until([&] { return !answer.empty(); });
  EXPECT_EQ(answer, "200 hello");
}

TEST_F(HttpsServerTest, WebSocketEchoAndCloseOverTls) {
  // Larger than one TLS record.
  const std::size_t kEchoSize = 70000;
  start_tls();
  websocket::stream<TlsClientStream> ws(loop_, client_tls_);
  std::string echoed;
  bool closed = false;
  std::string stage;
  asio::co_spawn(loop_, [&]() -> asio::awaitable<void> {
    co_await beast::get_lowest_layer(ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()),
                                                       asio::use_awaitable);
    stage = "tls";
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    stage = "ws";
    co_await ws.async_handshake("localhost", "/ws", asio::use_awaitable);
    stage = "write";
    co_await ws.async_write(asio::buffer(std::string(kEchoSize, 'w')), asio::use_awaitable);
    beast::flat_buffer buffer;
    stage = "read";
    co_await ws.async_read(buffer, asio::use_awaitable);
    echoed = beast::buffers_to_string(buffer.data());
    stage = "close";
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
    closed = true;
  }, [&](std::exception_ptr failure) {
    if (failure) ADD_FAILURE() << stage << ": " << kelm::exceptions::exception_text(failure);
  });
  run_until([&] { return closed && app_.connections.size() == 0; });
  EXPECT_EQ(echoed, std::string(kEchoSize, 'w'));
  EXPECT_TRUE(closed);
  EXPECT_EQ(app_.connections.size(), 0u);
}

TEST_F(HttpsServerTest, AFailedHandshakeEndsTheConnection) {
  start_tls();
  EXPECT_EQ(send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"), "closed");
  run_until([&] { return app_.connections.size() == 0; });
  EXPECT_EQ(app_.connections.size(), 0u);
}

}  // namespace
}  // namespace vozarerid::http
