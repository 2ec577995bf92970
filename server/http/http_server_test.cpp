#include "server/http/http_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/exceptions/error_answer.hpp"
#include "common/exceptions/errors.hpp"
#include "common/exceptions/http_error.hpp"
#include "common/testing/certificates.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/http/connection_stream.hpp"
#include "server/http/http_client.hpp"
#include "server/http/listen_socket.hpp"
#include "server/logging/init_logging.hpp"

namespace vozarerid::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The one client here that sends bytes as they are given, malformed ones too, over a connection
// of the server's own stream type, plain or TLS. It reads answers with only the framing that the
// server writes: a head, then the body that its one Content-Length announces.
class RawConnection {
 public:
  struct Answer {
    // Up to and with its blank line.
    std::string head;
    std::string body;
  };

  // Connected to `port` on the loopback address; with `tls`, its handshake done.
  static asio::awaitable<RawConnection> open(std::uint16_t port, SSL_CTX* tls = nullptr) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    RawConnection connection(ConnectionStream(std::move(socket), tls, boost::beast::role_type::client));
    if (tls != nullptr) co_await connection.stream_.async_handshake(asio::use_awaitable);
    co_return std::move(connection);
  }

  // False when the connection failed first.
  asio::awaitable<bool> write(std::string_view bytes) {
    while (!bytes.empty()) {
      auto [ec, n] = co_await stream_.async_write_some(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      bytes.remove_prefix(n);
    }
    co_return true;
  }

  // The next answer, an interim one too; none when the connection ended first or the answer is
  // framed otherwise (Transfer-Encoding, more than one Content-Length).
  asio::awaitable<std::optional<Answer>> read() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!co_await fill()) co_return std::nullopt;
    }
    Answer answer{buffer_.substr(0, end + 4), {}};
    buffer_.erase(0, end + 4);
    std::string lower = answer.head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!lower.starts_with("http/1.") || lower.size() < 12) co_return std::nullopt;
    if (lower.find("\r\ntransfer-encoding:") != std::string::npos) co_return std::nullopt;
    std::size_t length = 0;
    constexpr std::string_view kLength = "\r\ncontent-length:";
    if (const auto at = lower.find(kLength); at != std::string::npos) {
      if (lower.find(kLength, at + 1) != std::string::npos) co_return std::nullopt;
      const char* digits = lower.data() + lower.find_first_not_of(' ', at + kLength.size());
      if (std::from_chars(digits, lower.data() + lower.size(), length).ec != std::errc()) co_return std::nullopt;
    }
    while (buffer_.size() < length) {
      if (!co_await fill()) co_return std::nullopt;
    }
    answer.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    co_return answer;
  }

  // The head of the next answer (its body read and dropped), or "closed".
  asio::awaitable<std::string> read_head() {
    const auto answer = co_await read();
    co_return answer ? answer->head : "closed";
  }

  // The next answer as "<status> <body>", or "closed".
  asio::awaitable<std::string> read_text() {
    const auto answer = co_await read();
    co_return answer ? answer->head.substr(9, 3) + " " + answer->body : "closed";
  }

  // Sends `raw`, whether or not the server still reads, and reads the answer (read_text).
  asio::awaitable<std::string> exchange(std::string_view raw) {
    co_await write(raw);
    co_return co_await read_text();
  }

  void close() {
    boost::system::error_code ignored;
    stream_.socket().close(ignored);
  }

 private:
  explicit RawConnection(ConnectionStream stream) : stream_(std::move(stream)) {}

  // Appends what the next read brings; false at the connection's end.
  asio::awaitable<bool> fill() {
    constexpr std::size_t kPiece = 64 * 1024;
    const std::size_t had = buffer_.size();
    buffer_.resize(had + kPiece);
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer_.data() + had, kPiece),
                                                    asio::as_tuple(asio::use_awaitable));
    buffer_.resize(had + n);
    co_return !ec;
  }

  ConnectionStream stream_;
  std::string buffer_;
};

// An answer read through the server's HTTP client.
struct ClientAnswer {
  ClientResponseHead head;
  std::string body;

  // "<status> <body>"
  std::string text() const { return std::to_string(head.status) + " " + body; }
};

asio::awaitable<ClientAnswer> read_answer(HttpClientExchange& exchange) {
  ClientAnswer answer{co_await exchange.read_head(false), {}};
  for (std::string piece = co_await exchange.read_body(); !piece.empty(); piece = co_await exchange.read_body()) {
    answer.body += piece;
  }
  co_return answer;
}

asio::awaitable<ClientAnswer> fetch(ClientEndpoint endpoint, std::string path) {
  auto exchange = co_await HttpClientExchange::open(std::move(endpoint));
  co_await exchange->send_head("GET", path, application::Headers(), false, std::nullopt);
  co_return co_await read_answer(*exchange);
}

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

  // Runs `task` on the loop to its end or the time-out; its failure fails the test.
  void run(std::function<asio::awaitable<void>()> task, std::chrono::milliseconds timeout = 5000ms) {
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(loop_, std::move(task), [done](std::exception_ptr failure) {
      if (failure) ADD_FAILURE() << kelm::exceptions::exception_text(failure);
      *done = true;
    });
    run_until([&] { return *done; }, timeout);
    EXPECT_TRUE(*done) << "not finished";
  }

  // The server for the HTTP client; TLS certificates are not checked.
  ClientEndpoint endpoint(bool tls = false) const {
    return ClientEndpoint{tls, "127.0.0.1", server_->port(), false, "", std::chrono::seconds(30)};
  }

  // A WebSocket to "/ws", in `ws` once open. With `closed` it reads, and so answers the server's
  // pings, until the connection ends, and sets `closed` then; without, it never reads.
  void open_websocket(std::shared_ptr<application::WebSocket>& ws, bool* closed = nullptr) {
    asio::co_spawn(loop_, [this, &ws, closed]() -> asio::awaitable<void> {
      auto opened = co_await connect_websocket(endpoint(), "/ws", application::Headers());
      ws = opened;
      if (closed == nullptr) co_return;
      (void)co_await opened->receive();
      *closed = true;
    }, asio::detached);
  }

  asio::io_context loop_;
  application::VozareridApp app_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, PlainRequestAndWebSocketEcho) {
  start({});
  std::string answer;
  run([&]() -> asio::awaitable<void> { answer = (co_await fetch(endpoint(), "/hello")).text(); });
  EXPECT_EQ(answer, "200 hello");

  std::optional<application::WebSocketMessage> echo;
  run([&]() -> asio::awaitable<void> {
    auto ws = co_await connect_websocket(endpoint(), "/ws", application::Headers());
    co_await ws->send("ping me", false);
    echo = co_await ws->receive();
    co_await ws->close(1000, "");
  });
  run_until([&] { return app_.connections.size() == 0; });
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->data, "ping me");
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
    run([&]() -> asio::awaitable<void> {
      const ClientAnswer got = co_await fetch(endpoint(), c.path);
      if (!c.extra_header.empty()) {
        const std::string name = c.extra_header.substr(0, c.extra_header.find(':'));
        extra = name + ": " + std::string(got.head.headers.get(name).value_or(""));
      }
      answer = got.text();
    });
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(extra, c.extra_header);
  }
}

TEST_F(HttpServerTest, PeerWithholdingPongsIsDropped) {
  HttpServerSettings settings;
  settings.websocket_ping_interval = 0.2;
  settings.websocket_ping_timeout = 0.3;
  start(settings);
  std::shared_ptr<application::WebSocket> silent;
  std::shared_ptr<application::WebSocket> answering;
  bool answering_closed = false;
  open_websocket(silent);
  open_websocket(answering, &answering_closed);
  run_until([&] { return silent && answering; });
  ASSERT_EQ(app_.connections.size(), 2u);
  // The silent client never reads, so it never answers a ping: after interval and time-out the
  // server drops it; the answering one stays.
  run_until([&] { return app_.connections.size() == 1; }, 3000ms);
  EXPECT_EQ(app_.connections.size(), 1u);
  run_until([] { return false; }, 800ms);
  EXPECT_EQ(app_.connections.size(), 1u);
  EXPECT_FALSE(answering_closed);
}

TEST_F(HttpServerTest, NoPingsWithAnIntervalOfZero) {
  HttpServerSettings settings;
  settings.websocket_ping_interval = 0;
  settings.websocket_ping_timeout = 0.1;
  start(settings);
  std::shared_ptr<application::WebSocket> silent;
  open_websocket(silent);
  run_until([&] { return silent != nullptr; });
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
  std::optional<RawConnection> client;
  run([&]() -> asio::awaitable<void> { client.emplace(co_await RawConnection::open(server_->port())); });
  run_until([&] { return app_.connections.size() == 1; });
  ASSERT_EQ(app_.connections.size(), 1u);
  const auto sockets = accepted_sockets(server_->port());
  ASSERT_EQ(sockets.size(), 1u);
  int no_delay = 0;
  socklen_t length = sizeof no_delay;
  ASSERT_EQ(::getsockopt(sockets.front(), IPPROTO_TCP, TCP_NODELAY, &no_delay, &length), 0);
  EXPECT_NE(no_delay, 0);
}

// The descriptors of this process run out while a connection waits to be accepted: accepting
// pauses instead of failing again at once, with one warning a second instead of one per failure,
// and the waiting connection is served once descriptors are free again.
// UBSan checks a virtual call of a type it has not met at that place through a pipe, which cannot
// be made while descriptors run out: one request served and one warning logged first show it the
// calls of the loop and of the log. The accept failure's own text is not shown to it first: the
// server must log it without such a call.
TEST_F(HttpServerTest, AcceptingPausesWhileDescriptorsRunOut) {
  start({});
  std::string warm_up;
  run([&]() -> asio::awaitable<void> { warm_up = (co_await fetch(endpoint(), "/hello")).text(); });
  ASSERT_EQ(warm_up, "200 hello");
  kelm::testing::LogCapture capture(logging::kHttpErrorLogger);
  // The same for the warning's way through the logger.
  kelm::logging::get_logger(logging::kHttpErrorLogger).warning("Descriptors run out from now on");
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

  // `raw` sent as it is on a connection of its own: "<status> <body>" of the answer, or "closed".
  std::string send(std::string raw) {
    std::string answer = "no answer";
    run([&]() -> asio::awaitable<void> {
      RawConnection connection = co_await RawConnection::open(server_->port());
      answer = co_await connection.exchange(raw);
    });
    return answer;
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
  std::vector<RawConnection> held;
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) held.push_back(co_await RawConnection::open(server_->port()));
  });
  run_until([&] { return app_.connections.size() == 2; });
  ASSERT_EQ(app_.connections.size(), 2u);
  // The third is closed unanswered; a request on one held connection is still answered.
  EXPECT_EQ(send(post("", "Content-Length: 2\r\n", "ab")), "closed");
  std::string answer;
  run([&]() -> asio::awaitable<void> {
    answer = co_await held.front().exchange(post("", "Content-Length: 2\r\n", "ab"));
  });
  EXPECT_EQ(answer, "200 2");
  // Once one closes, the address may connect again.
  held.back().close();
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

// An authenticated body that keeps trickling in, each gap well within the time-out, ends once it
// has taken the time-out and what its bytes earned, as a body read whole does.
TEST_F(StreamedBodyTest, TricklingBodyEndsWithTheWholeTimeOut) {
  HttpServerSettings settings;
  settings.body_timeout = 0.4;
  // Declared above what anyone may send: the head is checked, and found logged in.
  settings.unauthenticated_body_limit = 10;
  start_streaming(settings);
  run([&]() -> asio::awaitable<void> {
    RawConnection connection = co_await RawConnection::open(server_->port());
    co_await connection.write(post_to("/echo", "Content-Length: 30\r\n", ""));
    // One byte every 100 ms: three seconds for the whole.
    for (int i = 0; i < 30 && failures_.empty(); ++i) {
      asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
      co_await pause.async_wait(asio::use_awaitable);
      if (!co_await connection.write("t")) break;
    }
  }, 10000ms);
  EXPECT_EQ(failures_, (std::vector<int>{408}));
}

// "100 Continue" goes out when the route first reads, and not when it answers first: then the
// connection ends after the answer, since the client may never send the body.
TEST_F(StreamedBodyTest, ContinueOnTheFirstRead) {
  start_streaming({});
  std::vector<std::string> seen;
  run([&]() -> asio::awaitable<void> {
    RawConnection connection = co_await RawConnection::open(server_->port());
    co_await connection.write(post_to("/echo", "Expect: 100-continue\r\nContent-Length: 5\r\n", ""));
    seen.push_back(co_await connection.read_head());
    co_await connection.write("hello");
    seen.push_back((co_await connection.read_head()).substr(0, 15));
    // The whole-body route: the server reads the body itself, after "100 Continue".
    co_await connection.write(
        "POST /size HTTP/1.1\r\nHost: x\r\nX-Login: 1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    seen.push_back(co_await connection.read_head());
    co_await connection.write("abc");
    seen.push_back((co_await connection.read_head()).substr(0, 15));
    co_await connection.write(post_to("/refuse", "Expect: 100-continue\r\nContent-Length: 5\r\n", ""));
    const std::string answer = co_await connection.read_head();
    seen.push_back(answer.substr(0, 15));
    seen.push_back(answer.find("Connection: close\r\n") != std::string::npos ? "closes" : "stays");
  });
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
  run([&]() -> asio::awaitable<void> {
    RawConnection connection = co_await RawConnection::open(server_->port());
    const std::string unread(5000, 'r');
    answers.push_back(co_await connection.exchange(post_to("/refuse", "Content-Length: 5000\r\n", unread)));
    answers.push_back(co_await connection.exchange(post_to("/echo", "Content-Length: 2\r\n", "ok")));
    co_await connection.write(post_to("/refuse", "Content-Length: 4000000\r\n", ""));
    const std::string head = co_await connection.read_head();
    answers.push_back(head.find("Connection: close\r\n") != std::string::npos ? "closes" : "stays");
  });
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
    auto exchange = co_await HttpClientExchange::open(endpoint());
    application::Headers headers{{"X-Login", "1"}};
    co_await exchange->send_head("POST", "/hold", std::move(headers), true, kBody);
    const std::string block(1 << 20, 'h');
    for (; sent < kBody; sent += block.size()) co_await exchange->send_body(block);
    co_await exchange->end_body();
    answer = (co_await read_answer(*exchange)).body;
  }, [](std::exception_ptr failure) {
    if (failure) ADD_FAILURE() << kelm::exceptions::exception_text(failure);
  });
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
  void start_tls(HttpServerSettings settings = {}) {
    const auto ca = kelm::testing::make_test_ca("localhost");
    kelm::testing::write_file(dir_ / "cert.pem", ca.pem());
    kelm::testing::write_file(dir_ / "key.pem", kelm::ssl::as_pem(ca.key.get()), 0600);
    settings.tls = TlsSettings{(dir_ / "key.pem").string(), "", (dir_ / "cert.pem").string(), "TLSv1.2", "", false};
    start_with_head_check(settings);
  }

  asio::awaitable<RawConnection> open_tls() { return RawConnection::open(server_->port(), client_tls_.get()); }

  kelm::testing::TempDir dir_;
  // Checks no certificate.
  std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> client_tls_{::SSL_CTX_new(::TLS_client_method()),
                                                                   &::SSL_CTX_free};
};

TEST_F(HttpsServerTest, AnIdleKeepAliveConnectionServesTheNextRequests) {
  start_tls();
  std::vector<std::string> answers;
  bool idle_seen = false;
  std::size_t connections_after = 0;
  run([&]() -> asio::awaitable<void> {
    RawConnection connection = co_await open_tls();
    answers.push_back(co_await connection.exchange("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Idle between requests: the connection has given its request buffers back.
    while (server_->active_requests() != 0) {
      asio::steady_timer timer(loop_, 10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    idle_seen = true;
    // Larger than any buffer the first request needed, then small again.
    answers.push_back(co_await connection.exchange(post("", "Content-Length: 40000\r\n", std::string(40000, 'b'))));
    answers.push_back(co_await connection.exchange(post("", "Transfer-Encoding: chunked\r\n", chunked(3))));
    answers.push_back(co_await connection.exchange("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    connections_after = app_.connections.size();
  });
  EXPECT_TRUE(idle_seen);
  EXPECT_EQ(answers, (std::vector<std::string>{"200 hello", "200 40000", "200 3", "200 hello"}));
  EXPECT_EQ(connections_after, 1u);
}

// Requests sent back to back arrive together and are taken from the socket in one read: the
// second is answered from what that read brought in, without waiting for the socket again.
TEST_F(HttpsServerTest, RequestsArrivingTogetherAreAllAnswered) {
  start_tls();
  std::vector<std::string> answers;
  run([&]() -> asio::awaitable<void> {
    RawConnection connection = co_await open_tls();
    const std::string first = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string second = post("", "Content-Length: 5\r\n", "abcde");
    const std::string third = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    for (const std::string* request : {&first, &second, &third}) co_await connection.write(*request);
    for (int i = 0; i < 3; ++i) answers.push_back(co_await connection.read_text());
  });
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
  run([&]() -> asio::awaitable<void> {
    RawConnection connection = co_await open_tls();
    co_await connection.write("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    connection.close();
  });
  run_until([&] { return app_.connections.size() == 0; });
  EXPECT_EQ(app_.connections.size(), 0u);

  std::string answer;
  run([&]() -> asio::awaitable<void> { answer = (co_await fetch(endpoint(true), "/hello")).text(); });
  EXPECT_EQ(answer, "200 hello");
}

TEST_F(HttpsServerTest, WebSocketEchoAndCloseOverTls) {
  // Larger than one TLS record.
  const std::size_t kEchoSize = 70000;
  start_tls();
  std::optional<application::WebSocketMessage> echoed;
  bool closed = false;
  run([&]() -> asio::awaitable<void> {
    auto ws = co_await connect_websocket(endpoint(true), "/ws", application::Headers());
    co_await ws->send(std::string(kEchoSize, 'w'), false);
    echoed = co_await ws->receive();
    co_await ws->close(1000, "");
    closed = true;
  });
  run_until([&] { return app_.connections.size() == 0; });
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->data, std::string(kEchoSize, 'w'));
  EXPECT_TRUE(closed);
  EXPECT_EQ(app_.connections.size(), 0u);
}

TEST_F(HttpsServerTest, AFailedHandshakeEndsTheConnection) {
  start_tls();
  EXPECT_EQ(send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"), "closed");
  run_until([&] { return app_.connections.size() == 0; });
  EXPECT_EQ(app_.connections.size(), 0u);
}

// A TCP connection to the server that never says a word; its `ended` is set once the server
// closed it.
struct SilentPeer {
  explicit SilentPeer(asio::io_context& loop) : socket(loop) {}
  tcp::socket socket;
  bool ended = false;
};

asio::awaitable<void> stay_silent(SilentPeer& peer, std::uint16_t port) {
  co_await peer.socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  char byte = 0;
  (void)co_await peer.socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  peer.ended = true;
}

// More silent peers than handshakes may be under way: the server takes no more than its bound of
// them at a time, drops each after the handshake time-out, and then serves a well-behaved client
// that queued behind them.
TEST_F(HttpsServerTest, HandshakesInProgressAreBoundedAndStalledOnesDropped) {
  HttpServerSettings settings;
  settings.max_handshakes_in_progress = 2;
  settings.tls_handshake_timeout = 1.0;
  start_tls(settings);
  std::vector<std::unique_ptr<SilentPeer>> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<SilentPeer>(loop_));
    asio::co_spawn(loop_, stay_silent(*silent.back(), server_->port()), asio::detached);
  }
  std::size_t most = 0;
  std::string answer;
  auto sample = [&] {
    most = std::max(most, server_->connection_count());
    return !answer.empty();
  };
  run_until([&] { return sample() || server_->connection_count() == 2; });
  asio::co_spawn(
      loop_,
      [&]() -> asio::awaitable<void> {
        RawConnection connection = co_await open_tls();
        answer = co_await connection.exchange("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
      },
      [](std::exception_ptr failure) {
        if (failure) ADD_FAILURE() << kelm::exceptions::exception_text(failure);
      });
  run_until(sample, 10000ms);
  EXPECT_EQ(answer, "200 hello");
  // The client may have taken the place of the first of the last two silent peers while the second
  // still waited for its time-out: that one is dropped a moment later.
  const auto all_ended = [&] {
    sample();
    return std::all_of(silent.begin(), silent.end(), [](const auto& peer) { return peer->ended; });
  };
  run_until(all_ended, 10000ms);
  EXPECT_EQ(most, 2u);
  for (const auto& peer : silent) EXPECT_TRUE(peer->ended);
}

// A client that gave up while its connection waited in the backlog (it closed its side after its
// hello) gets no handshake worked out for it once the server comes to it.
TEST_F(HttpsServerTest, APeerThatGaveUpInTheBacklogGetsNoHandshake) {
  HttpServerSettings settings;
  settings.max_handshakes_in_progress = 1;
  settings.tls_handshake_timeout = 1.0;
  start_tls(settings);
  SilentPeer blocker(loop_);
  asio::co_spawn(loop_, stay_silent(blocker, server_->port()), asio::detached);
  run_until([&] { return server_->connection_count() == 1; });
  ASSERT_EQ(server_->connection_count(), 1u);

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(server_->port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  SSL* ssl = ::SSL_new(client_tls_.get());
  ::SSL_set_fd(ssl, fd);
  // Sends the client's hello and finds no answer yet.
  EXPECT_EQ(::SSL_get_error(ssl, ::SSL_connect(ssl)), SSL_ERROR_WANT_READ);
  ::shutdown(fd, SHUT_WR);
  std::string received;
  bool closed = false;
  run_until(
      [&] {
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
        closed = n == 0;
        return closed;
      },
      10000ms);
  ::SSL_free(ssl);
  ::close(fd);
  EXPECT_TRUE(blocker.ended);
  EXPECT_TRUE(closed);
  // Not a byte of a server hello.
  EXPECT_EQ(received.size(), 0u);
}

}  // namespace
}  // namespace vozarerid::http
