#include "server/grafana/reverse_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/log_capture.hpp"
#include "server/grafana/grafana_stand_in_testing.hpp"
#include "server/http/http_client.hpp"
#include "server/http/http_server.hpp"
#include "server/http/listen_socket.hpp"

namespace vozarerid::grafana {
namespace {

namespace asio = boost::asio;
using application::Headers;
using application::Request;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;

ReverseProxySettings grafana_like() {
  ReverseProxySettings settings;
  settings.methods = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"};
  settings.forward_cookies = {"grafana_session", "grafana_session_expiry"};
  settings.preserve_host = true;
  settings.forward_response_headers = {"Content-Type", "Content-Length", "Content-Encoding", "Last-Modified", "Location"};
  return settings;
}

std::optional<std::string> header(const Headers& headers, std::string_view name) {
  auto value = headers.get(name);
  return value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
}

TEST(ReverseProxyRules, PathsStayBelowTheBaseUrl) {
  application::VozareridApp app;
  const ReverseProxy plain(app, "/grafana", "http://localhost:3000", grafana_like());
  EXPECT_EQ(plain.base_url(), "http://localhost:3000");
  EXPECT_EQ(plain.base_path(), "");
  const ReverseProxy below(app, "/grafana", "https://service:s3cr%40t@grafana.example:8443/grafana/", grafana_like());
  EXPECT_EQ(below.base_url(), "https://grafana.example:8443");
  EXPECT_EQ(below.base_path(), "/grafana");
  struct Case {
    const ReverseProxy& proxy;
    std::string request_path;
    std::optional<std::string> upstream;
  };
  const std::vector<Case> cases = {
      {plain, "/grafana", "/"},
      {plain, "/grafana/", "/"},
      {plain, "/grafana/api/search", "/api/search"},
      {plain, "/grafana//api/search", "/api/search"},
      {plain, "/grafana/public/../api/health", "/api/health"},
      {plain, "/grafana/../../etc/passwd", std::nullopt},
      {plain, "/grafana/a/../../..", "/"},
      {below, "/grafana/api/health", "/grafana/api/health"},
      {below, "/grafana", "/grafana/"},
      {below, "/grafana/a/./b/../c", "/grafana/a/c"},
      {below, "/grafana/../etc/passwd", std::nullopt},
      {below, "/grafana/api/../../admin", std::nullopt},
      {below, "/grafana/bad path", std::nullopt},
      // Encoded dots are dots to the upstream too.
      {below, "/grafana/%2e%2E/etc/passwd", std::nullopt},
      {below, "/grafana/api/%2E/health", "/grafana/api/health"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.proxy.map_path(c.request_path), c.upstream) << c.request_path;
  EXPECT_THROW(ReverseProxy(app, "/x", "ftp://localhost", {}), std::invalid_argument);
}

TEST(ReverseProxyRules, RequestHeadersForTheUpstream) {
  application::VozareridApp app;
  const ReverseProxy proxy(app, "/grafana", "http://localhost:3000", grafana_like());
  Request request;
  request.method = "GET";
  request.path = "/grafana/";
  request.headers = {{"Host", "config.example:4447"},
                     {"Authorization", "Basic YWRtaW46c2VjcmV0"},
                     {"Accept", "text/html"},
                     {"Accept", "application/json"},
                     {"Cookie", "vozarerid-session=abc; grafana_session=g1 ;other=x"}};
  request.scope.client.host = "192.0.2.7";
  const Headers sent = proxy.request_headers(request);
  EXPECT_EQ(header(sent, "host"), "config.example:4447");
  EXPECT_FALSE(sent.contains("authorization"));
  EXPECT_EQ(header(sent, "accept"), "text/html");
  EXPECT_EQ(header(sent, "cookie"), "grafana_session=g1");
  EXPECT_EQ(header(sent, "x-forwarded-proto"), "https");
  EXPECT_EQ(header(sent, "x-forwarded-host"), "config.example");
  EXPECT_EQ(header(sent, "x-forwarded-server"), "config.example");
  EXPECT_EQ(header(sent, "x-forwarded-for"), "192.0.2.7");
  EXPECT_EQ(header(sent, "x-real-ip"), "192.0.2.7");

  request.headers.set("Cookie", "vozarerid-session=abc");
  EXPECT_FALSE(proxy.request_headers(request).contains("cookie"));

  // The general defaults: the upstream's own Host, every cookie with "*", credentials on request.
  ReverseProxySettings open;
  open.forward_cookies = {"*"};
  open.forward_authorization = true;
  const ReverseProxy general(app, "/other", "http://upstream.example:81/base", open);
  request.headers.set("Cookie", "vozarerid-session=abc; a=1; b=2");
  const Headers general_sent = general.request_headers(request);
  EXPECT_EQ(header(general_sent, "host"), "upstream.example:81");
  EXPECT_EQ(header(general_sent, "cookie"), "a=1; b=2");
  EXPECT_EQ(header(general_sent, "authorization"), "Basic YWRtaW46c2VjcmV0");
}

TEST(ReverseProxyRules, AnswerHeadersAndCookiesForTheClient) {
  application::VozareridApp app;
  const ReverseProxy proxy(app, "/grafana", "http://localhost:3000", grafana_like());
  const Headers upstream = {
      {"Content-Type", "text/html"},
      {"Location", "/grafana/login"},
      {"Cache-Control", "no-store"},
      {"Set-Cookie", "grafana_session_expiry=1700000000; Path=/grafana; HttpOnly; Secure; SameSite=Strict"},
      {"Set-Cookie", "grafana_session=abc; Max-Age=600; Expires=Wed, 16 Dec 2026 19:00:00 GMT; Domain=x.example"},
      {"Set-Cookie", "redirect_to=%2F; Path=/"},
  };
  EXPECT_THAT(proxy.response_headers(upstream).fields(),
              ElementsAre(Pair("Content-Type", "text/html"), Pair("Location", "/grafana/login"),
                          Pair("Set-Cookie", "grafana_session_expiry=1700000000; Path=/grafana; SameSite=Lax"),
                          Pair("Set-Cookie",
                               "grafana_session=abc; Max-Age=600; Expires=Wed, 16 Dec 2026 19:00:00 GMT; SameSite=Lax")));
}

// The proxy on a front server and the stand-in behind it, both on the test's loop; the test's
// client is server/http's own.
class ReverseProxyTest : public ::testing::Test {
 protected:
  void start(const std::string& base_url) {
    proxy_.emplace(front_app_, "/grafana", base_url, grafana_like());
    front_ = std::make_unique<http::HttpServer>(loop_, front_app_, http::HttpServerSettings{});
    front_->listen(http::bind_listening_socket("127.0.0.1", 0, 16));
  }

  void run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) loop_.run_for(10ms);
  }

  struct Answer {
    int status = 0;
    Headers headers;
    std::vector<std::string> pieces;
    std::string body() const {
      std::string all;
      for (const auto& piece : pieces) all += piece;
      return all;
    }
  };

  // One request to the front; `body` in the given pieces, chunked unless `length` is given.
  Answer request(std::string method, std::string target, Headers headers = {}, std::vector<std::string> body = {},
                 bool with_length = false) {
    std::optional<Answer> answer;
    std::string failure;
    asio::co_spawn(loop_, [&]() -> asio::awaitable<void> {
      http::ClientEndpoint endpoint{.host = "127.0.0.1", .port = front_->port()};
      auto exchange = co_await http::HttpClientExchange::open(endpoint);
      if (!headers.contains("Host")) headers.add("Host", "localhost:4447");
      std::uint64_t length = 0;
      for (const auto& piece : body) length += piece.size();
      co_await exchange->send_head(method, target, headers, !body.empty(),
                                   with_length ? std::optional<std::uint64_t>(length) : std::nullopt);
      for (const auto& piece : body) co_await exchange->send_body(piece);
      if (!body.empty()) co_await exchange->end_body();
      auto head = co_await exchange->read_head(method == "HEAD");
      Answer result{head.status, head.headers, {}};
      for (;;) {
        std::string piece = co_await exchange->read_body();
        if (piece.empty()) break;
        result.pieces.push_back(std::move(piece));
      }
      answer = std::move(result);
    }, [&](std::exception_ptr error) {
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    run_until([&] { return answer.has_value() || !failure.empty(); });
    EXPECT_EQ(failure, "");
    return answer.value_or(Answer{});
  }

  asio::io_context loop_;
  testing::GrafanaStandIn stand_in_{loop_};
  application::VozareridApp front_app_;
  std::optional<ReverseProxy> proxy_;
  std::unique_ptr<http::HttpServer> front_;
};

TEST_F(ReverseProxyTest, RequestsReachTheUpstreamWithTheirHeadersAndBodies) {
  start(stand_in_.url());
  const Answer root = request("GET", "/grafana", {{"Cookie", "vozarerid-session=s1; grafana_session=g1; lang=de"}});
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body(), "page /");
  const Answer query = request("DELETE", "/grafana/api/search?query=a%20b&limit=5");
  EXPECT_EQ(query.status, 200);
  // A body in pieces, chunked and with a length.
  const Answer chunked = request("POST", "/grafana/echo", {{"Content-Type", "application/json"}}, {"{\"a\":", "1", "}"});
  EXPECT_EQ(chunked.body(), "{\"a\":1}");
  EXPECT_EQ(header(chunked.headers, "Content-Type"), "application/json");
  const std::string large(300 * 1024, 'x');
  const Answer sized = request("PUT", "/grafana/echo", {}, {large.substr(0, 100000), large.substr(100000)}, true);
  EXPECT_EQ(sized.body().size(), large.size());
  EXPECT_EQ(sized.body(), large);

  const auto seen = stand_in_.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/");
  EXPECT_EQ(header(seen[0].headers, "Host"), "localhost:4447");
  EXPECT_EQ(header(seen[0].headers, "x-forwarded-proto"), "https");
  EXPECT_EQ(header(seen[0].headers, "x-forwarded-host"), "localhost");
  EXPECT_EQ(header(seen[0].headers, "x-forwarded-for"), "127.0.0.1");
  EXPECT_EQ(header(seen[0].headers, "Cookie"), "grafana_session=g1");
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[1].target, "/api/search?query=a%20b&limit=5");
  EXPECT_EQ(seen[2].body, "{\"a\":1}");
  EXPECT_EQ(header(seen[2].headers, "Transfer-Encoding"), "chunked");
  EXPECT_EQ(seen[3].body, large);
  EXPECT_EQ(header(seen[3].headers, "Content-Length"), std::to_string(large.size()));
}

TEST_F(ReverseProxyTest, AnswersKeepStatusChosenHeadersAndStreamedBodies) {
  start(stand_in_.url());
  const Answer redirect = request("GET", "/grafana/login");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(header(redirect.headers, "Location"), "/grafana/home");
  const auto cookies = redirect.headers.fields();
  std::vector<std::string> set_cookies;
  for (const auto& [name, value] : cookies) {
    if (application::header_name_equal(name, "Set-Cookie")) set_cookies.push_back(value);
  }
  EXPECT_THAT(set_cookies, ElementsAre("grafana_session_expiry=1700000000; Path=/grafana; SameSite=Lax"));

  const Answer health = request("GET", "/grafana/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_FALSE(health.headers.contains("X-Grafana-Internal"));
  EXPECT_EQ(header(health.headers, "Set-Cookie"), "grafana_session=fresh; Path=/; Max-Age=600; SameSite=Lax");

  const Answer missing = request("GET", "/grafana/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body(), "no such page");

  // Compressed bytes pass as they are, in the pieces the upstream sent, without a length.
  const Answer streamed = request("GET", "/grafana/stream", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(streamed.body(), "first second third");
  EXPECT_EQ(header(streamed.headers, "Content-Encoding"), "gzip");
  EXPECT_EQ(header(streamed.headers, "Transfer-Encoding"), "chunked");

  const Answer head = request("HEAD", "/grafana/api/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body(), "");

  const Answer not_allowed = request("TRACE", "/grafana/api/health");
  EXPECT_EQ(not_allowed.status, 405);
}

TEST_F(ReverseProxyTest, AnUpstreamPathOutsideTheBasePathIsRefused) {
  start(stand_in_.url() + "/grafana/");
  kelm::testing::LogCapture log("vozarerid.reverse_proxy");
  const Answer refused = request("GET", "/grafana/%2e%2e/../secret");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body(), "Not found");
  EXPECT_TRUE(log.contains(kelm::logging::ERROR, "Invalid path: /grafana/%2e%2e/../secret"));
  EXPECT_EQ(request("GET", "/grafana/api/health").status, 200);
  ASSERT_EQ(stand_in_.requests().size(), 1u);
  EXPECT_EQ(stand_in_.requests()[0].target, "/grafana/api/health");
}

// A port on which nothing listens.
std::uint16_t closed_port() {
  const int fd = http::bind_listening_socket("127.0.0.1", 0, 1);
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

TEST_F(ReverseProxyTest, AnUnreachableUpstreamGivesBadGatewayAndCloseCode1014) {
  start("http://127.0.0.1:" + std::to_string(closed_port()));
  kelm::testing::LogCapture log("vozarerid.reverse_proxy");
  const Answer answer = request("GET", "/grafana/api/health");
  EXPECT_EQ(answer.status, 502);
  EXPECT_THAT(answer.body(), ::testing::HasSubstr("refused"));

  // The close frame on the wire (a code that WebSocket libraries may refuse to read): 1014.
  std::string received;
  bool done = false;
  asio::co_spawn(loop_, [&]() -> asio::awaitable<void> {
    asio::ip::tcp::socket socket(loop_);
    const asio::ip::tcp::endpoint front(asio::ip::make_address("127.0.0.1"), front_->port());
    co_await socket.async_connect(front, asio::use_awaitable);
    const std::string handshake =
        "GET /grafana/api/live/ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(handshake), asio::use_awaitable);
    for (;;) {
      char buffer[512];
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      received.append(buffer, n);
      const std::size_t head_end = received.find("\r\n\r\n");
      if (ec || (head_end != std::string::npos && received.size() >= head_end + 8)) break;
    }
    done = true;
  }, asio::detached);
  run_until([&] { return done; });
  const std::size_t head_end = received.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << received;
  EXPECT_THAT(received, ::testing::StartsWith("HTTP/1.1 101"));
  EXPECT_EQ(received.substr(head_end + 4, 4), std::string("\x88\x02\x03\xf6", 4));
}

TEST_F(ReverseProxyTest, WebSocketMessagesGoBothWaysUntilEitherSideCloses) {
  start(stand_in_.url());
  std::vector<application::WebSocketMessage> received;
  std::shared_ptr<application::WebSocket> socket;
  bool done = false;
  asio::co_spawn(loop_, [&]() -> asio::awaitable<void> {
    // Built before the co_await: GCC 12 cannot carry braced lists across a suspension.
    http::ClientEndpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = front_->port();
    application::Headers headers;
    headers.add("Cookie", "vozarerid-session=s; grafana_session=g");
    socket = co_await http::connect_websocket(std::move(endpoint), "/grafana/api/live/ws", std::move(headers));
    co_await socket->send("hello", false);
    received.push_back(*co_await socket->receive());
    co_await socket->send(std::string("\x00\x01\xff", 3), true);
    received.push_back(*co_await socket->receive());
    // The upstream closes: so does the proxy, with 1000.
    co_await socket->send("close", false);
    if (auto last = co_await socket->receive()) received.push_back(*last);
    done = true;
  }, asio::detached);
  run_until([&] { return done; });
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].data, "echo: hello");
  EXPECT_FALSE(received[0].binary);
  EXPECT_EQ(received[1].data, std::string("echo: \x00\x01\xff", 9));
  EXPECT_TRUE(received[1].binary);
  EXPECT_EQ(socket->peer_close_code(), 1000);

  // The client leaving closes the upstream connection too: the front ends up with no connection.
  std::shared_ptr<application::WebSocket> second;
  bool echoed = false;
  asio::co_spawn(loop_, [&]() -> asio::awaitable<void> {
    http::ClientEndpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = front_->port();
    application::Headers headers;
    second = co_await http::connect_websocket(std::move(endpoint), "/grafana/x", std::move(headers));
    co_await second->send("one", false);
    echoed = (co_await second->receive()).has_value();
    co_await second->close(1000);
    (void)co_await second->receive();
  }, asio::detached);
  run_until([&] { return echoed && front_app_.connections.size() == 0; });
  EXPECT_TRUE(echoed);
  EXPECT_EQ(front_app_.connections.size(), 0u);
}

}  // namespace
}  // namespace vozarerid::grafana
