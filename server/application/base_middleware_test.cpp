/*
 * Sends made-up requests through the base middleware and checks what the route receives and which
 * headers leave with the answer. The fixture's tests go through `serve`, which builds an app
 * around the middleware, runs one request to its end on a private event loop and hands back the
 * recorded head and the request the route saw. The context test skips the app and calls the
 * middleware directly, because it needs two requests in flight on one loop. Path rewriting, the
 * CORS origin and the date text are also checked as plain functions.
 */
#include "server/application/base_middleware.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>

#include "common/async/context_executor.hpp"
#include "common/async/run_blocking.hpp"
#include "common/logging/levels.hpp"
#include "common/logging/logger.hpp"
#include "common/testing/log_capture.hpp"
#include "server/application/request_context.hpp"
#include "server/config/option_values.hpp"

namespace vozarerid::application {
namespace {

namespace asio = boost::asio;
using kelm::logging::WARNING;

// Keeps the head of whatever answer leaves.
class HeadSink : public ResponseSink {
 public:
  asio::awaitable<void> send_response(Response response) override {
    head = std::move(response);
    co_return;
  }
  asio::awaitable<void> send_head(Response response) override {
    head = std::move(response);
    co_return;
  }
  asio::awaitable<void> send_chunk(std::string) override { co_return; }
  asio::awaitable<void> send_end() override { co_return; }
  // Records the acceptance as a 101 head and returns a null socket, so a WebSocket route under
  // test must not use the socket it is handed.
  asio::awaitable<std::shared_ptr<WebSocket>> accept_websocket(Headers headers) override {
    head = Response{101, std::move(headers), {}};
    co_return nullptr;
  }
  Response head;
};

struct Served {
  Response head;
  // The request as the route saw it.
  Request request;
};

// GoogleTest makes a new fixture for each test, so edits to `options_` or a `base_` set in one
// test don't reach the next.
class BaseMiddlewareTest : public ::testing::Test {
 protected:
  BaseMiddlewareTest() {
    options_ = std::make_shared<BaseOptions>();
    options_->trusted_proxies = {kelm::types::parse_ip_network("127.0.0.1/32"),
                                 kelm::types::parse_ip_network("::1/128")};
  }

  // Runs one request to completion. With `answer` "streamed" the route replies through `start` and
  // `end`, with any other text it sends a whole response. When `base_` is set, the settings filled
  // in here go unused and that middleware answers instead.
  Served serve(Request request, std::string_view answer = "whole") {
    BaseMiddlewareSettings settings;
    settings.version = "4.3.0.1";
    settings.server_role = "configserver";
    settings.worker_id = "node.test.local:2";
    // The lambda copies the pointer, not the options, so the middleware reads the same object a
    // test edits through `options_`.
    settings.options = [options = options_] { return std::shared_ptr<const BaseOptions>(options); };
    auto base = base_ ? base_ : std::make_shared<BaseMiddleware>(settings);
    VozareridApp app;
    app.add_middleware(std::string(kBaseMiddleware),
                       [base](Request& r, Responder& s, const Endpoint& n) { return (*base)(r, s, n); });
    Served served;
    const auto route = [&served, answer](Request& r, Responder& responder) -> asio::awaitable<void> {
      served.request = r;
      Response response = text_response(200, "ok");
      if (answer == "streamed") {
        co_await responder.start(std::move(response));
        co_await responder.end();
      } else {
        co_await responder.send(std::move(response));
      }
    };
    app.add_route("/", route);
    app.add_route("/auth/login", route);
    app.add_route("/depot/", route);
    app.add_route("/metrics/grafana/query", route);
    app.add_websocket_route("/messagebus/v1", accept_websocket_with([&served](Request& r, std::shared_ptr<WebSocket>) -> asio::awaitable<void> {
      served.request = r;
      co_return;
    }));
    HeadSink sink;
    asio::io_context loop;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          Responder responder(sink);
          co_await app.handle(request, responder);
        },
        [](std::exception_ptr error) {
          if (error) std::rethrow_exception(error);
        });
    // The handler's rethrow leaves through `run`, so an exception from the app or the route fails
    // the test instead of vanishing.
    loop.run();
    served.head = std::move(sink.head);
    return served;
  }

  // Splits the target at the first question mark without decoding it: "/auth/login?a=%2F" gives
  // the path "/auth/login" and the query "a=%2F". Without one, `find` returns npos, the whole
  // target becomes the path and the query keeps its default.
  static Request request(std::string target, ClientAddress client = {"10.0.0.1", 50000}, Headers headers = {}) {
    Request r;
    r.method = "GET";
    r.target = target;
    const auto question = target.find('?');
    r.path = target.substr(0, question);
    if (question != std::string::npos) r.query = target.substr(question + 1);
    r.headers = std::move(headers);
    r.scope.client = std::move(client);
    return r;
  }

  std::shared_ptr<BaseOptions> options_;
  // Used by `serve` instead of a middleware on `options_` when set.
  std::shared_ptr<const BaseMiddleware> base_;
};

// `nullopt` means the path is left alone. "/depot/" already has its slash and "/sessions/login"
// merely starts like "/session", so neither may change. In both Grafana rows the new path ends in
// the last segment of the old one: "query" for the first, "proxy" for the second.
TEST(BaseMiddlewarePathTest, LegacyPathsAreRewritten) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"/dav", "/dav/"},
      {"/depot", "/depot/"},
      {"/public", "/public/"},
      {"/repository", "/repository/"},
      {"/workbench", "/workbench/"},
      {"/session/login", "/auth/login"},
      {"/session/logout", "/auth/logout"},
      {"/session/authenticated", "/auth/authenticated"},
      {"/grafana/api/datasources/proxy/7/query", "/metrics/grafana/query"},
      {"/grafana/api/datasources/proxy", "/metrics/grafana/proxy"},
      {"/depot/", std::nullopt},
      {"/depot/product/file.exe", std::nullopt},
      {"/sessions/login", std::nullopt},
      {"/rpc", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(rewritten_path(path), expected) << path;
}

TEST_F(BaseMiddlewareTest, RewrittenPathKeepsItsQuery) {
  auto login = serve(request("/session/login?redirect=%2Fadmin"));
  EXPECT_EQ(login.head.status, 200);
  EXPECT_EQ(login.request.path, "/auth/login");
  EXPECT_EQ(login.request.target, "/auth/login?redirect=%2Fadmin");
  EXPECT_EQ(login.request.query, "redirect=%2Fadmin");
  EXPECT_EQ(serve(request("/depot")).request.path, "/depot/");
  EXPECT_EQ(serve(request("/grafana/api/datasources/proxy/7/query")).request.path, "/metrics/grafana/query");
  EXPECT_NE(serve(request("/")).request.scope.request_id, 0u);
}

struct ClientCase {
  std::string name;
  ClientAddress socket;
  std::vector<std::string> forwarded;  // X-Forwarded-For fields
  ClientAddress expected;
  bool warning = false;
};

TEST_F(BaseMiddlewareTest, ClientAddressIsSettledBehindTrustedProxies) {
  const ClientCase cases[] = {
      {"mapped address", {"::ffff:10.1.2.3", 4000}, {}, {"10.1.2.3", 4000}},
      {"compressed form", {"2001:0db8:0:0::0001", 4000}, {}, {"2001:db8::1", 4000}},
      {"trusted proxy", {"127.0.0.1", 4000}, {"203.0.113.9, 10.0.0.5"}, {"10.0.0.5", 0}},
      {"single entry", {"127.0.0.1", 4000}, {" 10.0.0.5 "}, {"10.0.0.5", 0}},
      {"nearest proxy's field", {"127.0.0.1", 4000}, {"198.51.100.1", "10.0.0.6"}, {"10.0.0.6", 0}},
      {"mapped entry", {"::1", 4000}, {"::ffff:10.0.0.7"}, {"10.0.0.7", 0}},
      {"entry that is no address", {"127.0.0.1", 4000}, {"10.0.0.5, evil/../x"}, {"127.0.0.1", 4000}, true},
      {"entry with a port", {"127.0.0.1", 4000}, {"10.0.0.5:80"}, {"127.0.0.1", 4000}, true},
      {"untrusted sender", {"10.9.9.9", 4000}, {"10.0.0.5"}, {"10.9.9.9", 4000}},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps a warning of one row from counting for the next.
    kelm::testing::LogCapture capture;
    Headers headers;
    for (const auto& value : c.forwarded) headers.add("X-Forwarded-For", value);
    const auto served = serve(request("/", c.socket, headers));
    EXPECT_EQ(served.request.scope.client.host, c.expected.host) << c.name;
    EXPECT_EQ(served.request.scope.client.port, c.expected.port) << c.name;
    bool warned = false;
    for (const auto& record : capture.records()) warned |= record.levelno == WARNING;
    EXPECT_EQ(warned, c.warning) << c.name;
  }
  options_->trusted_proxies.clear();
  const auto served = serve(request("/", {"127.0.0.1", 4000}, {{"X-Forwarded-For", "10.0.0.5"}}));
  EXPECT_EQ(served.request.scope.client.host, "127.0.0.1");
}

// What a route saw of the request context: before and after a suspension, and in the pool.
struct SeenContext {
  // Starts as true, so the check for false below passes just when the route has run and written
  // it.
  bool session_at_start = true;
  std::optional<std::int64_t> request_id;
  std::optional<std::string> address;
  std::optional<std::string> address_after_wait;
  std::optional<std::string> address_in_pool;
};

// Two connections share one single-threaded loop, and the first serves two requests in a row. A
// value could thus go astray between interleaved tasks or from one request to the next in the same
// task.
TEST(BaseMiddlewareContextTest, RequestIdAndAddressFollowTheirOwnRequest) {
  auto options = std::make_shared<BaseOptions>();
  options->trusted_proxies = {kelm::types::parse_ip_network("127.0.0.1/32")};
  BaseMiddlewareSettings settings;
  settings.options = [options] { return std::shared_ptr<const BaseOptions>(options); };
  const BaseMiddleware base(settings);

  asio::io_context loop;
  // A separate thread, so a value kept merely in the loop thread's own storage would be missing
  // there.
  asio::thread_pool pool(1);
  std::map<std::string, SeenContext> seen;
  // Both requests are in flight at once: each waits until the other has started.
  int started = 0;
  const Endpoint route = [&](Request& request, Responder& responder) -> asio::awaitable<void> {
    // Held across suspensions while the other request inserts its own entry; `std::map` keeps
    // references valid then.
    SeenContext& mine = seen[request.path];
    mine.session_at_start = contextvar_client_session.get() != nullptr;
    mine.request_id = contextvar_request_id.get();
    mine.address = contextvar_client_address.get();
    // As the session middleware does: the session is set for the rest of the request.
    contextvar_client_session.set(std::make_shared<session::KELMSession>(*mine.address));
    // A plain int is enough because the routes run on the one thread that calls `loop.run`.
    // "/first-again" raises it to 3 and doesn't wait.
    ++started;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Waiting on a timer gives the thread back to the loop. Whichever route comes first sees 1 and
    // suspends; the other raises the count to 2, having set its own context values in between.
    while (started < 2) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    mine.address_after_wait = contextvar_client_address.get();
    auto read = [] { return contextvar_client_address.get(); };
    mine.address_in_pool = co_await kelm::async::run_blocking(pool.get_executor(), read);
    co_await responder.send(text_response(200, "ok"));
  };
  // Requests and sinks sit behind `unique_ptr` because the tasks keep pointers and references to
  // them while these vectors grow. Both must outlive `loop.run`.
  std::vector<std::unique_ptr<Request>> requests;
  std::vector<std::unique_ptr<HeadSink>> sinks;
  const auto make_request = [&](std::string path, std::uint64_t id, ClientAddress client, Headers headers) -> Request& {
    auto& request = *requests.emplace_back(std::make_unique<Request>());
    request.method = "GET";
    request.path = request.target = std::move(path);
    request.headers = std::move(headers);
    request.scope.client = std::move(client);
    request.scope.request_id = id;
    return request;
  };
  // Each connection serves its requests one after the other in one task.
  const auto spawn = [&](std::vector<Request*> connection) {
    auto& sink = *sinks.emplace_back(std::make_unique<HeadSink>());
    // The coroutine reads its captures from the lambda object, which `co_spawn` keeps alive until
    // the coroutine ends. `connection` is captured by value because the parameter is gone once
    // `spawn` returns.
    auto serve = [&base, &route, connection, &sink]() -> asio::awaitable<void> {
      for (Request* request : connection) {
        Responder responder(sink);
        co_await base(*request, responder, route);
      }
    };
    asio::co_spawn(kelm::async::context_executor(loop.get_executor()), serve, [](std::exception_ptr error) {
      if (error) std::rethrow_exception(error);
    });
  };
  // "/first-again" starts after "/first" has finished in the same task, so a session left over
  // from it would show in `session_at_start`.
  spawn({&make_request("/first", 7, {"::ffff:10.1.2.3", 4000}, {}),
         &make_request("/first-again", 9, {"10.1.2.4", 4000}, {})});
  spawn({&make_request("/second", 8, {"127.0.0.1", 4001}, {{"X-Forwarded-For", "203.0.113.9"}})});
  loop.run();
  pool.join();

  // Stops here when a route didn't run, because `operator[]` below would otherwise add a blank
  // entry under the missing path.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen["/first"].request_id, 7);
  EXPECT_EQ(seen["/second"].request_id, 8);
  EXPECT_EQ(seen["/first-again"].request_id, 9);
  for (const auto& [path, address] : {std::pair<std::string, std::string>{"/first", "10.1.2.3"},
                                      {"/second", "203.0.113.9"},
                                      {"/first-again", "10.1.2.4"}}) {
    SCOPED_TRACE(path);
    // Nothing of an earlier request of the same connection is left.
    EXPECT_FALSE(seen[path].session_at_start);
    EXPECT_EQ(seen[path].address, address);
    EXPECT_EQ(seen[path].address_after_wait, address);
    EXPECT_EQ(seen[path].address_in_pool, address);
  }
  // Outside a request every value is unset.
  EXPECT_EQ(contextvar_request_id.get(), std::nullopt);
  EXPECT_EQ(contextvar_client_address.get(), std::nullopt);
  EXPECT_EQ(contextvar_client_session.get(), nullptr);
}

TEST(BaseMiddlewareCorsTest, OriginFollowsHostAndOrigin) {
  const std::pair<Headers, std::string> cases[] = {
      {{{"Host", "10.0.0.1:4447"}, {"Origin", "http://10.0.0.1:8080"}}, "http://10.0.0.1:8080"},
      {{{"Host", "10.0.0.1:4447"}, {"Origin", "http://console.test.local"}}, "http://10.0.0.1:4447"},
      {{{"Host", "10.0.0.1:4447"}}, "https://10.0.0.1:4447"},
      {{{"Host", "config.test.local"}}, "https://config.test.local:4447"},
      {{}, "https://localhost:4447"},
      {{{"Host", "10.0.0.1"}, {"Origin", "null"}}, "://10.0.0.1:4447"},
      {{{"Host", "10.0.0.1"}, {"Origin", "http://[bad"}}, "https://10.0.0.1:4447"},
  };
  for (const auto& [headers, expected] : cases) EXPECT_EQ(cors_origin_from_request(headers), expected) << expected;
}

TEST_F(BaseMiddlewareTest, AnswersCarryCorsSecurityDateAndDefaultHeaders) {
  for (const char* answer : {"whole", "streamed"}) {
    const auto served = serve(request("/", {"10.0.0.1", 1}, {{"Host", "10.0.0.1:4447"}}), answer);
    const Headers& headers = served.head.headers;
    EXPECT_EQ(headers.get("Access-Control-Allow-Origin"), "https://10.0.0.1:4447") << answer;
    EXPECT_EQ(headers.get("Access-Control-Allow-Methods"), "*");
    EXPECT_EQ(headers.get("Access-Control-Allow-Credentials"), "true");
    EXPECT_TRUE(headers.contains("Access-Control-Allow-Headers"));
    EXPECT_TRUE(headers.contains("Access-Control-Expose-Headers"));
    EXPECT_EQ(headers.get("Strict-Transport-Security"), "max-age=600; includeSubDomains");
    EXPECT_EQ(headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(headers.get("X-Frame-Options"), "DENY");
    EXPECT_TRUE(headers.get("date")->ends_with(" UTC"));
    EXPECT_TRUE(headers.contains("x-date-unix-timestamp"));
    EXPECT_EQ(headers.get("Server"), "vozarerid 4.3.0.1 (Boost.Beast)");
    EXPECT_EQ(headers.get("X-kelm-server-role"), "configserver");
    EXPECT_EQ(headers.get("X-kelm-worker-id"), "node.test.local:2");
    EXPECT_EQ(headers.get("X-kelm-auth-methods"), "password");
  }

  options_->http_security_headers = false;
  options_->cors_origin = "https://console.test.local";
  const auto served = serve(request("/"));
  for (const char* name : {"Strict-Transport-Security", "X-Content-Type-Options", "X-Frame-Options"}) {
    EXPECT_FALSE(served.head.headers.contains(name)) << name;
  }
  EXPECT_EQ(served.head.headers.get("Access-Control-Allow-Origin"), "https://console.test.local");
}

TEST_F(BaseMiddlewareTest, OptionsFollowTheConfigurationValuesItWasGiven) {
  BaseMiddlewareSettings settings;
  // Settings with neither `options` nor `values` leave the middleware without a source for its
  // options, which the constructor must refuse.
  EXPECT_THROW(BaseMiddleware{settings}, std::invalid_argument);
  auto values = std::make_shared<const config::OptionValues>(
      kelm::types::Map{{"trusted_proxies", kelm::types::List{}}, {"cors_origin", ""}, {"http_security_headers", true}});
  // Captures the variable by reference, so assigning a new map to `values` further down changes
  // what the middleware gets. A captured copy would go on returning the first map.
  settings.values = [&values] { return values; };
  // Makes both calls to `serve` use one middleware; otherwise each would build its own and the
  // rereading would go untested.
  base_ = std::make_shared<const BaseMiddleware>(settings);
  EXPECT_TRUE(serve(request("/")).head.headers.contains("X-Frame-Options"));

  // Replaced values are read again by the same middleware.
  values = std::make_shared<const config::OptionValues>(kelm::types::Map{
      {"trusted_proxies", kelm::types::List{}}, {"cors_origin", "https://console.test.local"}, {"http_security_headers", false}});
  const auto served = serve(request("/"));
  EXPECT_FALSE(served.head.headers.contains("X-Frame-Options"));
  EXPECT_EQ(served.head.headers.get("Access-Control-Allow-Origin"), "https://console.test.local");
}

TEST_F(BaseMiddlewareTest, WebSocketAcceptanceCarriesDateAndDefaultHeadersOnly) {
  auto upgrade = request("/messagebus/v1");
  upgrade.websocket = true;
  const auto served = serve(std::move(upgrade));
  const Headers& headers = served.head.headers;
  EXPECT_EQ(served.head.status, 101);
  for (const char* name : {"date", "x-date-unix-timestamp", "Server", "X-kelm-server-role", "X-kelm-worker-id",
                           "X-kelm-auth-methods"}) {
    EXPECT_TRUE(headers.contains(name)) << name;
  }
  EXPECT_FALSE(headers.contains("Access-Control-Allow-Origin"));
  EXPECT_FALSE(headers.contains("Strict-Transport-Security"));
}

TEST_F(BaseMiddlewareTest, OlderHttpVersionIsServedWithAWarning) {
  kelm::testing::LogCapture capture;
  auto old = request("/", {"10.0.0.1", 1}, {{"User-Agent", "wget/1.0"}});
  old.http_version = "1.0";
  EXPECT_EQ(serve(std::move(old)).head.status, 200);
  int warnings = 0;
  for (const auto& record : capture.records()) {
    if (record.levelno == WARNING) {
      ++warnings;
      EXPECT_EQ(record.message, "Client '10.0.0.1' ('wget/1.0') is using http version 1.0");
    }
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(BaseMiddlewareTest, HeaderTraceMasksCredentialsUnlessAtSecretLevel) {
  // The logger is shared by the process, so its level is put back to NOTSET at the end, or the
  // last level set here would stay in force for later tests.
  auto& header_logger = kelm::logging::get_logger(kHeaderLogger);
  const Headers sent = {{"Authorization", "Basic YWRtaW46c2VjcmV0"}, {"Cookie", "vozarerid-session=abc"}};
  for (const int level : {kelm::logging::TRACE, kelm::logging::SECRET}) {
    kelm::testing::LogCapture capture;
    header_logger.set_level(level);
    serve(request("/", {"10.0.0.1", 1}, sent));
    std::string trace;
    for (const auto& record : capture.records()) {
      if (record.name == kHeaderLogger) trace += record.message + "\n";
    }
    EXPECT_NE(trace.find("<<< HTTP/1.1 GET /\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find(">>> HTTP/1.1 200\n"), std::string::npos) << trace;
    // The two checks below compare with this flag, so the levels test opposites: at TRACE the
    // credentials must be missing and the placeholder present, at SECRET the reverse.
    const bool masked = level == kelm::logging::TRACE;
    EXPECT_EQ(trace.find("YWRtaW46c2VjcmV0") == std::string::npos, masked) << trace;
    EXPECT_EQ(trace.find("<<< Cookie: ***secret***") != std::string::npos, masked) << trace;
  }
  header_logger.set_level(kelm::logging::NOTSET);
}

TEST(ServerDateTest, DateTextUsesUtc) {
  EXPECT_EQ(server_date_text(1797171671), "Sun, 13 Dec 2026 14:21:11 UTC");
  EXPECT_EQ(server_date_text(0), "Thu, 01 Jan 1970 00:00:00 UTC");
  // Text and timestamp are compared with the second stored in the same object, not with the clock,
  // so a tick during the test can't make them differ.
  const ServerDate& date = get_server_date();
  EXPECT_EQ(date.timestamp, std::to_string(date.second));
  EXPECT_EQ(date.date, server_date_text(date.second));
}

}  // namespace
}  // namespace vozarerid::application
