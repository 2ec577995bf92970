/*
 * Exercises how requests are authenticated and authorized: first the header, cookie, path and
 * error-text helpers as plain functions, then the whole middleware against a Redis-backed session
 * store. The fixture wires a session manager, an authenticator with a fake backend and the
 * middleware together, and `serve` sends one request through them to a route that answers "ok". A
 * 200 with that body therefore means that the request got past the middleware, and another status
 * means that it was stopped before the route. Tests steer the outcome through fixture members that
 * the settings read by callback, so changing a member affects the next request without rebuilding
 * anything.
 */
#include "server/auth/session_middleware.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/exceptions/http_error.hpp"
#include "common/logging/context.hpp"
#include "common/logging/levels.hpp"
#include "common/logging/record.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/testing/log_capture.hpp"
#include "common/utils/base64.hpp"
#include "server/application/request_context.hpp"
#include "server/redis/test_support.hpp"
#include "server/redis/time_series.hpp"
#include "server/session/session_manager.hpp"

namespace vozarerid::auth {
namespace {

namespace asio = boost::asio;
using application::Headers;
using application::Request;
using application::Responder;
using application::Response;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Serves both as the password of client1.test.local and as a bearer token. It has 32 characters,
// the length that the `{:032x}` keys below are padded to as well.
constexpr std::string_view kHostKey = "0123456789abcdef0123456789abcdef";

std::string basic(std::string_view credentials) { return "Basic " + kelm::utils::base64_encode(credentials); }

// The split between user name and password depends on the form of the name. A hardware address
// keeps its own five colons, so the sixth one separates; any other name ends at the first colon,
// and "user:pass:word" gives the password "pass:word".
TEST(HeaderAuthTest, Credentials) {
  auto auth = get_header_auth(Headers{{"Authorization", basic("aa:bb:cc:dd:ee:ff:secret")}});
  EXPECT_EQ(std::get<BasicAuth>(auth).username, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(std::get<BasicAuth>(auth).password, "secret");
  auth = get_header_auth(Headers{{"Authorization", basic("user:pass:word")}});
  EXPECT_EQ(std::get<BasicAuth>(auth).username, "user");
  EXPECT_EQ(std::get<BasicAuth>(auth).password, "pass:word");
  auth = get_header_auth(Headers{{"Authorization", "Bearer abc"}});
  EXPECT_EQ(std::get<BearerAuth>(auth).token, "abc");

  // A missing or unsupported header is reported as an HttpError. `www_authenticate` tells whether
  // the error carries headers; a request marked as XMLHttpRequest gets none, so a browser has no
  // challenge to open its login dialog for.
  struct Case {
    Headers headers;
    int status;
    std::string detail;
    bool www_authenticate;
  };
  const std::vector<Case> cases = {
      {Headers{}, 401, "Authorization header missing", true},
      {Headers{{"X-Requested-With", "XMLHttpRequest"}}, 401, "Authorization header missing", false},
      {Headers{{"Authorization", "Digest x"}}, 401, "Authorization method unsupported", true},
  };
  for (const Case& c : cases) {
    try {
      (void)get_header_auth(c.headers);
      // Reached when the call returns instead of throwing; without it such a row would pass
      // unnoticed.
      ADD_FAILURE() << c.detail;
    } catch (const kelm::exceptions::HttpError& error) {
      EXPECT_EQ(error.status_code(), c.status);
      EXPECT_EQ(error.detail(), c.detail);
      EXPECT_EQ(!error.headers().empty(), c.www_authenticate) << c.detail;
    }
  }
  // Three ways for a Basic header to be unreadable: not base64, decoded text without a colon, and
  // a decoded name that is not UTF-8. These raise the service's authentication error, not the
  // HttpError of the table above.
  for (std::string bad : {std::string("Basic !!!"), basic("no-colon"), basic("\xff\xfe:x")}) {
    EXPECT_THROW((void)get_header_auth(Headers{{"Authorization", bad}}), kelm::exceptions::KelmServiceAuthenticationError)
        << bad;
  }
}

TEST(HeaderAuthTest, ClientCredentialsAreMaskedThroughTheirRequestNotProcessWide) {
  auto& filter = kelm::logging::secret_filter();
  // Both baselines are taken before the first request scope exists, so the comparisons below show
  // what the requests themselves left behind.
  const std::size_t registered = filter.size();
  const auto outside = kelm::logging::task_secrets();
  // Each round uses a different host name and key. If parsing registered secrets process-wide, the
  // filter would have grown by thousands of entries after this loop.
  for (int i = 0; i < 10000; ++i) {
    const application::RequestScope request(i, std::nullopt);
    (void)get_header_auth(Headers{{"Authorization", basic(fmt::format("pc{}.example.org:{:032x}", i, i))}});
  }
  EXPECT_EQ(filter.size(), registered);

  // A Basic header carries the key inside its base64 text, so masking the plain key alone would
  // leave the encoded credentials readable in a log line.
  const std::string encoded = kelm::utils::base64_encode("pc1.example.org:" + std::string(kHostKey));
  for (const std::string& header : {"Basic " + encoded, "Bearer " + std::string(kHostKey)}) {
    {
      const application::RequestScope request(1, std::nullopt);
      (void)get_header_auth(Headers{{"Authorization", header}});
      // The record is made while the request scope is alive, because it takes the request's
      // secrets along in `record.secrets`. The message holds the plain key and the whole header,
      // and both must come out masked while the scheme word stays readable.
      const auto record = kelm::logging::make_record("test", kelm::logging::WARNING, std::source_location::current(),
                                                     fmt::format("{} {}", kHostKey, header));
      EXPECT_EQ(filter.masked(record.message, record.secrets), header.starts_with("Basic")
                                                                   ? "***secret*** Basic ***secret***"
                                                                   : "***secret*** Bearer ***secret***");
    }
    // The request's end takes its credentials along.
    EXPECT_EQ(kelm::logging::task_secrets(), outside);
  }
}

TEST(SessionMiddlewareHelpersTest, SessionIdAndRoles) {
  // The cookie name is matched without regard to case, blanks around name and value are dropped,
  // and the value is lower-cased: " Vozarerid-Session = ABC " yields "abc". No cookie, or only
  // others, gives nullopt.
  EXPECT_EQ(get_session_id_from_headers(Headers{{"Cookie", "a=1; Vozarerid-Session = ABC ;b=2"}}), "abc");
  EXPECT_EQ(get_session_id_from_headers(Headers{{"Cookie", "a=1"}}), std::nullopt);
  EXPECT_EQ(get_session_id_from_headers(Headers{}), std::nullopt);

  // The argument lists features whose paths are left out of the public set; an empty list keeps
  // them all.
  const auto public_paths = default_public_paths({});
  struct Case {
    std::string method;
    std::string path;
    std::string_view role;
  };
  // Public paths match as prefixes, which is why "/statusx" is public along with "/status". Below
  // "/depot" the method decides: PROPFIND needs a login, PUT an administrator. A path that no rule
  // names, such as "/repository/x", falls to the strictest role.
  const std::vector<Case> cases = {
      {"GET", "/", ACCESS_ROLE_PUBLIC},
      {"GET", "/static/app.js", ACCESS_ROLE_PUBLIC},
      {"GET", "/statusx", ACCESS_ROLE_PUBLIC},
      {"POST", "/auth/login", ACCESS_ROLE_PUBLIC},
      {"GET", "/auth/authenticated", ACCESS_ROLE_AUTHENTICATED},
      {"POST", "/rpc", ACCESS_ROLE_AUTHENTICATED},
      {"GET", "/messagebus/v1", ACCESS_ROLE_AUTHENTICATED},
      {"PROPFIND", "/depot/x", ACCESS_ROLE_AUTHENTICATED},
      {"PUT", "/depot/x", ACCESS_ROLE_ADMIN},
      {"GET", "/admin/", ACCESS_ROLE_ADMIN},
      {"GET", "/repository/x", ACCESS_ROLE_ADMIN},
  };
  for (const Case& c : cases) EXPECT_EQ(required_access_role(c.path, c.method, public_paths), c.role) << c.path;
  const auto without_status = default_public_paths({"status-page", "public-folder"});
  // A path taken out of the public set does not become merely authenticated; it drops to the
  // administrator default.
  EXPECT_EQ(required_access_role("/status", "GET", without_status), ACCESS_ROLE_ADMIN);
  EXPECT_EQ(required_access_role("/public/x", "GET", without_status), ACCESS_ROLE_ADMIN);
}

TEST(SessionMiddlewareHelpersTest, ErrorTextsInHeadersAndCloses) {
  // Line breaks are removed so that text taken from a request cannot start a header of its own;
  // the remainder stays on one line.
  EXPECT_EQ(error_header_value("User-Agent 'x\r\nSet-Cookie: a=b' is not allowed"),
            "User-Agent 'xSet-Cookie: a=b' is not allowed");
  // The limit counts characters, not bytes. The input has 65 characters in 67 bytes; 64 characters
  // are kept, which are 65 bytes, and the last two-byte letter stays whole.
  const std::string long_text = std::string(63, 'a') + "\xc3\xa4\xc3\xa4";
  EXPECT_EQ(error_header_value(long_text), std::string(63, 'a') + "\xc3\xa4");

  // A WebSocket control frame carries at most 125 bytes, two of which are the close code, so 123
  // remain for the reason and the 200 here are cut to that.
  const std::string reason(200, 'x');
  auto close = websocket_close_for(403, reason, std::nullopt);
  EXPECT_EQ(close.code, 1008);
  EXPECT_EQ(close.reason.size(), 123u);
  EXPECT_EQ(websocket_close_for(500, "boom", std::nullopt).code, 1011);
  // Each euro sign takes three bytes. The retry suffix has 17 bytes, which leaves 106 for the
  // text; after 60 times 'm' there are 46 left, enough for 15 whole signs or 45 bytes. The reason
  // is thus 122 bytes long, since a 16th sign would have to be split.
  std::string euros;
  for (int i = 0; i < 40; ++i) euros += "\xe2\x82\xac";
  close = websocket_close_for(503, std::string(60, 'm') + euros, "600");
  EXPECT_EQ(close.code, 1013);
  EXPECT_LE(close.reason.size(), 123u);
  EXPECT_TRUE(close.reason.ends_with("\nRetry-After: 600"));
  EXPECT_EQ(close.reason, std::string(60, 'm') + euros.substr(0, 45) + "\nRetry-After: 600");
}

// The head and body of the answer a request got.
class HeadSink : public application::ResponseSink {
 public:
  // An answer sent in one piece lands in `head` complete with its body.
  asio::awaitable<void> send_response(Response response) override {
    head = std::move(response);
    co_return;
  }
  asio::awaitable<void> send_head(Response response) override {
    head = std::move(response);
    co_return;
  }
  // Chunks are appended to the body of the stored head, so a streamed answer reads the same to a
  // test as one sent whole. The head has to arrive first, because it replaces what was there.
  asio::awaitable<void> send_chunk(std::string chunk) override {
    head.body += chunk;
    co_return;
  }
  asio::awaitable<void> send_end() override { co_return; }
  // Records the upgrade as status 101 but hands back no socket. A route that accepts a WebSocket
  // here must not use the result.
  asio::awaitable<std::shared_ptr<application::WebSocket>> accept_websocket(Headers headers) override {
    head = Response{101, std::move(headers), {}};
    co_return nullptr;
  }
  Response head;
};

// The middleware over a session store in the test Redis and a backend that knows one client.
class SessionMiddlewareTest : public redis::testing::PrefixedRedisTest {
 protected:
  // Builds from the bottom up: the authenticator takes a raw pointer to the session manager, and
  // the middleware takes raw pointers to both.
  void SetUp() override {
    PrefixedRedisTest::SetUp();
    // The base class may have skipped the test. The members then stay null, which TearDown copes
    // with, since it still runs and resetting an empty pointer does nothing.
    if (IsSkipped()) return;
    // Set through a free function rather than on an object of this fixture, so TearDown has to put
    // it back for the tests that follow.
    redis::set_time_series_mode(redis::TimeSeriesMode::plain);
    session::SessionManagerSettings session_settings;
    session_settings.redis = redis::testing::test_access();
    session_settings.options = [] {
      session::SessionOptions options;
      options.max_session_per_ip = 0;
      return options;
    };
    sessions_ = std::make_unique<session::SessionManager>(std::move(session_settings));
    AuthenticatorParts parts;
    // Stands in for the host database. It captures the fixture, so the host object shows the
    // one-time password as it is at the time of the call, not as it was in SetUp.
    parts.backend = [this](std::string_view method, List args, Map kwargs) -> Value {
      if (method == "host_getObjects") {
        const Value* id = kwargs.find("id");
        // The permanent key of this host is 32 times 'f', so a login with "one-time-1" can succeed
        // through the one-time password alone.
        if (id != nullptr && id->as_string() == "otp1.test.local") {
          return Value(List{Value(Map{{"type", "KelmClient"}, {"id", "otp1.test.local"},
                                      {"kelmHostKey", std::string(32, 'f')}, {"oneTimePassword", one_time_password_}})});
        }
        // An unknown host, or a lookup by something other than an id, gives an empty list and not
        // an error.
        if (id == nullptr || id->as_string() != "client1.test.local") return Value(List{});
        return Value(List{Value(Map{{"type", "KelmClient"}, {"id", "client1.test.local"}, {"kelmHostKey", std::string(kHostKey)}})});
      }
      // The login spends the one-time password while it is still the one presented.
      if (method == "host_spendOneTimePassword" && args.size() == 2) {
        // The comparison and the clearing happen in one call. A second attempt with the same
        // password meets an empty stored value, so it gets false.
        if (args[0].as_string() != "otp1.test.local" || args[1].as_string() != one_time_password_) return Value(false);
        one_time_password_.clear();
        return Value(true);
      }
      // Other backend methods answer with an empty value.
      return Value();
    };
    // Read by callback, so a test can change `auth_options_` after the authenticator has been
    // built.
    parts.options = [this] { return auth_options_; };
    parts.redis = redis::testing::test_access();
    parts.sessions = sessions_.get();
    // Many rows below fail to log in on purpose; one millisecond of delay per failure keeps them
    // quick.
    parts.failure_delay = std::chrono::milliseconds(1);
    authenticator_ = std::make_unique<Authenticator>(std::move(parts));
    SessionMiddlewareSettings settings;
    settings.public_path = default_public_paths({});
    // Returns the current shared pointer at each call, which lets a test switch to maintenance and
    // back on the same middleware.
    settings.app_state = [this] { return app_state_; };
    settings.sessions = sessions_.get();
    settings.authenticator = authenticator_.get();
    settings.networks = [this] { return networks_; };
    // The name must equal the group that `session_of` gives the "fileadmin" kind, otherwise the
    // depot write rows would be refused.
    settings.file_admin_group = [] { return std::string("fileadmins"); };
    middleware_ = std::make_unique<SessionMiddleware>(std::move(settings));
  }
  // Tears down in the reverse order of SetUp, so that no object outlives one it holds a raw
  // pointer to.
  void TearDown() override {
    layer_.reset();
    middleware_.reset();
    authenticator_.reset();
    sessions_.reset();
    redis::reset_time_series_mode();
    PrefixedRedisTest::TearDown();
  }

  // A stored session of a kind: "client", "user", "admin", "fileadmin", "readonly" (an
  // administrator in the read-only group), "depot".
  std::string session_of(std::string_view kind) {
    // Sessions of clients without user agent are never stored.
    const session::HeaderFields agent{{"User-Agent", "test-agent"}};
    // The address and user agent are the defaults that `serve` fills in, so a later request with
    // the cookie looks like the same client.
    auto session = redis::testing::run_on(loop_, sessions_->get_session("192.0.2.10", &agent));
    session->set_authenticated(true);
    // Host kinds get a name such as "client1.test.local" that doubles as the host id. A depot
    // counts as administrator, a client does not.
    if (kind == "client" || kind == "depot") {
      session->set_username(fmt::format("{}1.test.local", kind));
      session->set_host_id(session->username());
      session->set_host_type(std::string(kind == "client" ? session::kClientType : session::kDepotserverType));
      session->set_is_admin(kind == "depot");
    } else {
      session->set_username(std::string(kind));
      // Of the user kinds everything but "user" is an administrator, "readonly" included; the
      // read-only mark restricts it separately.
      session->set_is_admin(kind != "user");
      // Without this group an administrator may not write to the depot, which is the difference
      // between the "admin" and "fileadmin" rows.
      if (kind == "fileadmin") session->set_user_groups({"kelmadmin", "fileadmins"});
      session->set_is_read_only(kind == "readonly");
    }
    // The session is written to the store before its id is handed out, so it can also be found by
    // a session manager that does not have it in its cache.
    redis::testing::run_on(loop_, sessions_->store(session));
    return *session->session_id;
  }

  // Runs one request to completion and returns what the sink recorded. The sink, responder and
  // route are locals, which works because `run_on` returns only after the middleware has finished
  // with them.
  Response serve(std::string method, std::string path, Headers headers = {}, std::string client = "192.0.2.10",
                 bool websocket = false) {
    Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.headers = std::move(headers);
    // A session without a user agent is not stored, so a default one is added unless the test
    // names its own.
    if (!request.headers.contains("User-Agent")) request.headers.add("User-Agent", "test-agent");
    request.scope.client.host = std::move(client);
    request.websocket = websocket;
    HeadSink sink;
    Responder responder(sink);
    // The route behind the middleware. It notes the session that the request arrived with before
    // it answers.
    const application::Endpoint route = [this](Request& r, Responder& s) -> asio::awaitable<void> {
      served_session_ = r.scope.session;
      Response ok{200, {}, "ok"};
      co_await s.send(std::move(ok));
    };
    // Cleared first, so that after a refused request the member is null and does not show the
    // session of an earlier one.
    served_session_.reset();
    const SessionMiddleware& middleware = layer_ ? *layer_->middleware : *middleware_;
    redis::testing::run_on(loop_, middleware(request, responder, route));
    return sink.head;
  }

  // The failed logins counted for an address.
  std::int64_t failures(const std::string& client) {
    const std::string key = authenticator_->failed_logins().failed_auth_key(client);
    // The key is passed as a coroutine parameter and not captured: parameters are kept in the
    // coroutine's frame, whereas captures live in the lambda object, which can be gone when the
    // coroutine resumes.
    const auto buckets = redis::testing::run_on(loop_, [](std::string k) -> asio::awaitable<std::optional<std::vector<redis::TimeSeriesSample>>> {
      auto redis = co_await redis::testing::test_access().async_client();
      // Two to the 50th, about 1.1e15, lies far beyond the samples of a test run. The loop below
      // adds up whatever buckets come back, so the total does not depend on how the samples are
      // grouped.
      const std::int64_t far = std::int64_t(1) << 50;
      co_return co_await redis::time_series_range_sum(redis, std::move(k), 0, far, far);
    }(key));
    std::int64_t total = 0;
    // An address without a series counts as zero failures.
    if (buckets) {
      for (const auto& bucket : *buckets) total += static_cast<std::int64_t>(bucket.value);
    }
    return total;
  }

  // Declared first and so destroyed last, after the objects whose coroutines ran on it.
  asio::io_context loop_;
  AuthOptions auth_options_;
  // The one-time password of host otp1.test.local; a login with it empties it.
  std::string one_time_password_ = "one-time-1";
  std::shared_ptr<const application::AppState> app_state_ = std::make_shared<application::AppState>(
      application::AppState::normal(true));
  // An empty list restricts nobody; as soon as it has entries, an address outside of them is
  // refused.
  std::vector<std::string> networks_;
  std::unique_ptr<session::SessionManager> sessions_;
  std::unique_ptr<Authenticator> authenticator_;
  std::unique_ptr<SessionMiddleware> middleware_;
  // When set, requests go through this installed layer instead of `middleware_`.
  std::shared_ptr<SessionLayer> layer_;
  // The session seen by the route in the last `serve` call. It is null if the request was refused
  // or had no session.
  std::shared_ptr<session::KELMSession> served_session_;
};

// A missing header reads as "-", which keeps it apart from an empty one and lets a table row state
// that it is absent.
std::string header(const Response& response, std::string_view name) {
  const auto value = response.headers.get(name);
  return value ? std::string(*value) : "-";
}

TEST_F(SessionMiddlewareTest, PathMethodAndSession) {
  // `session` is a kind for `session_of`, or empty for a request without cookie. An empty `body`
  // means that the text is not compared.
  struct Case {
    std::string method;
    std::string path;
    std::string session;
    Headers headers;
    int status;
    std::string body;
    std::string www_authenticate;
  };
  const std::string challenge = R"(Basic realm="kelm", charset="UTF-8")";
  // The rows also fix the form of a refusal. "/rpc" answers with id, result and error, other paths
  // with a JSON error if the Accept header names JSON and with plain text otherwise, and "/admin/"
  // without a login is redirected to the login page. A logged-in user lacking the right gets 401
  // on plain paths but 403 below "/ws/".
  const std::vector<Case> cases = {
      {"GET", "/", "", {}, 200, "ok", "-"},
      {"GET", "/static/app.js", "", {}, 200, "ok", "-"},
      {"GET", "/status", "", {}, 200, "ok", "-"},
      {"POST", "/rpc", "", {{"Accept", "application/json"}}, 401,
       R"({"id":null,"result":null,"error":"Authorization header missing"})", challenge},
      {"GET", "/auth/authenticated", "", {{"X-Requested-With", "xmlHTTPrequest"}}, 401, "Authorization header missing",
       "-"},
      {"GET", "/repository/x", "", {{"Accept", "text/html, application/json"}}, 401,
       R"({"error":"Authorization header missing"})", challenge},
      {"GET", "/admin/", "", {}, 307, "", challenge},
      {"POST", "/rpc", "client", {}, 200, "ok", "-"},
      {"GET", "/depot/file", "client", {}, 200, "ok", "-"},
      {"PUT", "/depot/file", "client", {}, 401, "Permission denied", challenge},
      {"PUT", "/depot/file", "admin", {}, 401, "Permission denied", challenge},
      {"PUT", "/depot/file", "fileadmin", {}, 200, "ok", "-"},
      {"PUT", "/depot/file", "depot", {}, 200, "ok", "-"},
      {"GET", "/admin/x", "user", {}, 401, "Permission denied", challenge},
      {"GET", "/admin/x", "admin", {}, 200, "ok", "-"},
      {"GET", "/ws/echo", "", {}, 401, "", challenge},
      {"GET", "/ws/echo", "user", {}, 403, "Permission denied", challenge},
      {"GET", "/ws/log_viewer", "client", {}, 403, "Permission denied", challenge},
      {"GET", "/ws/echo", "admin", {}, 200, "ok", "-"},
      // A bad Authorization header is ignored on a public path and is a failed login on others.
      {"POST", "/auth/login", "", {{"Authorization", "Basic !!!"}}, 200, "ok", "-"},
      {"POST", "/rpc", "", {{"Authorization", "Basic !!!"}}, 401, "", challenge},
      {"POST", "/rpc", "", {{"Authorization", "Digest x"}}, 401, "", challenge},
      {"POST", "/rpc", "", {{"Authorization", basic("client1.test.local:" + std::string(kHostKey))}}, 200, "ok", "-"},
      {"POST", "/rpc", "", {{"Authorization", basic("client1.test.local:wrong")}}, 401,
       R"({"id":null,"result":null,"error":"Authentication error"})", challenge},
  };
  for (const Case& c : cases) {
    Headers headers = c.headers;
    // Each row gets a fresh session, so a row cannot profit from what an earlier one did to its
    // session.
    if (!c.session.empty()) headers.add("Cookie", "vozarerid-session=" + session_of(c.session));
    const Response response = serve(c.method, c.path, headers);
    const std::string label = fmt::format("{} {} [{}]", c.method, c.path, c.session);
    EXPECT_EQ(response.status, c.status) << label << ": " << response.body;
    if (!c.body.empty()) {
      EXPECT_EQ(response.body, c.body) << label;
    }
    EXPECT_EQ(header(response, "WWW-Authenticate"), c.www_authenticate) << label;
    // Every error answer also carries its text in a header, for callers that do not read the body.
    if (c.status >= 400) {
      EXPECT_NE(header(response, "x-kelm-error"), "-") << label;
    }
    if (c.status == 307) {
      EXPECT_EQ(header(response, "Location"), "/login?redirect=/admin/");
    }
  }
}

// Every path a request names is judged: a COPY or MOVE needs the right to write at its
// Destination (as given, percent-encoded or with dot segments; unreadable, it needs every right),
// "/dav/depot" the depot's file-admin rule; read-only administrators only read.
TEST_F(SessionMiddlewareTest, EveryNamedPathAndReadOnlyAdministrators) {
  // An empty `destination` sends no Destination header at all.
  struct Case {
    std::string method;
    std::string path;
    std::string session;
    std::string destination;
    int status;
  };
  // "%64" is the letter d and "%2e%2e" stands for two dots, so these destinations all lead to
  // "/dav/depot/p" and must be judged like it. "depot" has no leading slash and cannot be read as
  // a path. The status shows which side was refused: an administrator outside the file-admin group
  // gets 401 for a PUT to the depot itself, but 403 when just the destination of a COPY lies
  // there.
  const std::vector<Case> cases = {
      {"COPY", "/dav/public/f", "", "https://host:4447/dav/depot/p", 401},
      {"COPY", "/dav/public/f", "", "https://host:4447/dav/workbench/p", 401},
      {"COPY", "/dav/public/f", "", "/dav/%64epot/p", 401},
      {"COPY", "/dav/public/f", "", "/dav/public/../depot/p", 401},
      {"COPY", "/dav/public/f", "", "/dav/public/%2e%2e/depot/p", 401},
      {"COPY", "/dav/public/f", "", "depot", 401},
      {"MOVE", "/dav/public/f", "", "https://host/dav/depot/p?x", 401},
      {"COPY", "/dav/public/f", "", "/dav/public/g", 200},
      {"COPY", "/dav/public/f", "", "", 200},
      {"COPY", "/dav/public/f", "client", "/dav/depot/p", 403},
      {"COPY", "/dav/public/f", "admin", "/dav/depot/p", 403},
      {"COPY", "/dav/public/f", "admin", "/dav/workbench/p", 200},
      {"COPY", "/dav/public/f", "fileadmin", "/dav/depot/p", 200},
      {"COPY", "/depot/a", "fileadmin", "/depot/b", 200},
      {"PUT", "/dav/depot/p", "admin", "", 401},
      {"PUT", "/dav/%64epot/p", "admin", "", 401},
      {"PUT", "/dav/depot/p", "fileadmin", "", 200},
      {"PUT", "/dav/depot/p", "depot", "", 200},
      {"GET", "/dav/depot/p", "admin", "", 200},
      {"GET", "/admin/users", "readonly", "", 200},
      {"PROPFIND", "/dav/depot/", "readonly", "", 200},
      {"POST", "/admin/create-user", "readonly", "", 403},
      {"POST", "/redis-interface", "readonly", "", 403},
      {"PUT", "/dav/workbench/p", "readonly", "", 403},
      {"COPY", "/dav/public/f", "readonly", "/dav/workbench/p", 403},
      {"POST", "/rpc", "readonly", "", 200},
  };
  for (const Case& c : cases) {
    Headers headers;
    if (!c.session.empty()) headers.add("Cookie", "vozarerid-session=" + session_of(c.session));
    if (!c.destination.empty()) headers.add("Destination", c.destination);
    const Response response = serve(c.method, c.path, headers);
    EXPECT_EQ(response.status, c.status) << fmt::format("{} {} [{}] -> {}: {}", c.method, c.path, c.session,
                                                        c.destination, response.body);
  }
}

// On the head alone, the id of a logged-in session counts as authenticated, and so do Basic
// credentials that logged in a session that still stands; an Authorization header alone does
// not. The session may be one that only another worker has served (stored, not in this cache).
TEST_F(SessionMiddlewareTest, HeadCheck) {
  const std::string logged_in = session_of("user");
  const session::HeaderFields agent{{"User-Agent", "test-agent"}};
  // Exists in the session manager but was never marked as authenticated, so its id is valid and
  // still must not count as a login.
  const std::string anonymous = *redis::testing::run_on(loop_, sessions_->get_session("192.0.2.10", &agent))->session_id;
  auto cookie = [](const std::string& id) { return Headers{{"Cookie", fmt::format("{}={}", session::kSessionCookieName, id)}}; };
  const std::string host_credentials = basic("client1.test.local:" + std::string(kHostKey));
  // Logs the host in once from 192.0.2.10. The table below relies on these credentials being
  // remembered for that address, and on their not being remembered for 192.0.2.11.
  ASSERT_EQ(serve("POST", "/rpc", {{"Authorization", host_credentials}}).status, 200);
  using application::HeadAccess;
  const struct {
    const char* name;
    Headers headers;
    HeadAccess access;
    std::string client = "192.0.2.10";
  } cases[] = {
      {"nothing", {}, HeadAccess::unauthenticated},
      {"empty Authorization", {{"Authorization", ""}}, HeadAccess::unauthenticated},
      {"Authorization x", {{"Authorization", "x"}}, HeadAccess::unauthenticated},
      {"lower-case name", {{"authorization", basic("user:wrong")}}, HeadAccess::unauthenticated},
      {"user without password", {{"Authorization", "Basic eA=="}}, HeadAccess::unauthenticated},
      {"wrong credentials", {{"Authorization", basic("client1.test.local:wrong")}}, HeadAccess::unauthenticated},
      {"credentials that logged in", {{"Authorization", host_credentials}}, HeadAccess::authenticated},
      {"the same from elsewhere", {{"Authorization", host_credentials}}, HeadAccess::unauthenticated, "192.0.2.11"},
      {"logged-in session", cookie(logged_in), HeadAccess::authenticated},
      {"session not logged in", cookie(anonymous), HeadAccess::unauthenticated},
      {"unknown session", cookie(std::string(32, 'a')), HeadAccess::unauthenticated},
  };
  // The second pass empties the cache first, so the same answers have to come from the stored
  // sessions, as they would in another worker.
  for (const bool cached : {true, false}) {
    if (!cached) sessions_->sessions.clear();
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, cached {}", c.name, cached));
      Request head;
      head.method = "POST";
      head.path = "/rpc";
      head.headers = c.headers;
      head.scope.client.host = c.client;
      EXPECT_EQ(redis::testing::run_on(loop_, middleware_->check_head(head)), c.access);
    }
  }
  // Reading a stored session on the head does not make it this worker's.
  EXPECT_TRUE(sessions_->sessions.empty());

  // Credentials not remembered log in on a head that declares a body length (the server asks
  // only when it is above the small limit); wrong ones are counted there, once.
  Request head;
  head.method = "POST";
  head.path = "/rpc";
  head.scope.client.host = "192.0.2.12";
  // The declared length is what makes the head check try a login here. The address is new, so its
  // failure count starts at zero.
  head.headers = {{"Authorization", basic("client1.test.local:wrong")}, {"Content-Length", "100000"}};
  EXPECT_EQ(redis::testing::run_on(loop_, middleware_->check_head(head)), HeadAccess::unauthenticated);
  EXPECT_EQ(failures("192.0.2.12"), 1);
  // This request is built by hand and gets no default from `serve`, so it names its user agent
  // itself; the session could not be stored otherwise.
  head.headers = {{"Authorization", host_credentials}, {"Content-Length", "100000"}, {"User-Agent", "test-agent"}};
  EXPECT_EQ(redis::testing::run_on(loop_, middleware_->check_head(head)), HeadAccess::authenticated);
  // Still one: the successful login added no failure.
  EXPECT_EQ(failures("192.0.2.12"), 1);
  // The request goes on in the session its head logged in.
  ASSERT_TRUE(head.scope.session && head.scope.session->session_id);
  const std::string at_head = *head.scope.session->session_id;
  // `serve` builds a new request that shares nothing with `head` but the address and the
  // credentials, so these alone must lead back to the session.
  ASSERT_EQ(serve("POST", "/rpc", {{"Authorization", host_credentials}}, "192.0.2.12").status, 200);
  EXPECT_EQ(served_session_->session_id, at_head);
}

// A one-time password logs in once: on a head that declares a large body it serves that request,
// which goes on in the head's session, and no call after it.
TEST_F(SessionMiddlewareTest, OneTimePasswordOnAHeadServesItsOwnRequestOnly) {
  const Headers credentials{{"Authorization", basic("otp1.test.local:one-time-1")}};
  Request head;
  head.method = "POST";
  head.path = "/rpc";
  head.scope.client.host = "192.0.2.13";
  head.headers = {{"Authorization", basic("otp1.test.local:one-time-1")}, {"Content-Length", "100000"},
                  {"User-Agent", "test-agent"}};
  ASSERT_EQ(redis::testing::run_on(loop_, middleware_->check_head(head)), application::HeadAccess::authenticated);
  ASSERT_TRUE(head.scope.session && head.scope.session->session_id);
  // Presents a password that the head check has already spent. It succeeds because the login of
  // the head is kept for this one request.
  ASSERT_EQ(serve("POST", "/rpc", credentials, "192.0.2.13").status, 200);
  EXPECT_EQ(served_session_->session_id, head.scope.session->session_id);
  // The kept login has been used up by the call before, and the backend no longer knows the
  // password, so a repetition fails.
  EXPECT_EQ(serve("POST", "/rpc", credentials, "192.0.2.13").status, 401);
  // The session put on the request by the first check is removed, so that the second check has to
  // judge the credentials again.
  head.scope.session.reset();
  EXPECT_EQ(redis::testing::run_on(loop_, middleware_->check_head(head)), application::HeadAccess::unauthenticated);
}

// A caller that sends its Basic credentials on every call without the cookie goes on in the
// session they logged in: one login, not one session per call. A session that has ended is
// replaced by a new login.
TEST_F(SessionMiddlewareTest, BasicCredentialsGoOnInTheirSession) {
  const Headers credentials{{"Authorization", basic("client1.test.local:" + std::string(kHostKey))}};
  ASSERT_EQ(serve("POST", "/rpc", credentials).status, 200);
  ASSERT_TRUE(served_session_ && served_session_->session_id);
  const std::string first = *served_session_->session_id;
  // Keeps the session object alive for the deletion below, because every `serve` call resets the
  // member.
  const auto session = served_session_;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(serve("POST", "/rpc", credentials).status, 200);
    EXPECT_EQ(served_session_->session_id, first);
  }
  // Wrong credentials never reach the remembered session.
  EXPECT_EQ(serve("POST", "/rpc", {{"Authorization", basic("client1.test.local:wrong")}}).status, 401);

  // Ends the session while its credentials are still remembered. The next call must notice that
  // and log in anew, with a different id, instead of going on in a session that is gone.
  redis::testing::run_on(loop_, sessions_->delete_session(*session));
  ASSERT_EQ(serve("POST", "/rpc", credentials).status, 200);
  ASSERT_TRUE(served_session_ && served_session_->session_id);
  EXPECT_NE(*served_session_->session_id, first);
  EXPECT_TRUE(served_session_->authenticated());
}

// Credentials that cannot be read, or that name a host by a marker they do not fill, are failed
// logins: 401 with the challenge, one failure counted for the address, and an info line, never
// an error with a stack.
TEST_F(SessionMiddlewareTest, MalformedCredentialsAreCountedFailures) {
  struct Case {
    std::string name;
    std::string authorization;
  };
  const std::vector<Case> cases = {
      {"Basic without colon", basic("no-colon")},
      {"Basic not base64", "Basic !!!"},
      {"Basic not UTF-8", basic("\xff\xfe:x")},
      {"Bearer token of wrong length", "Bearer abc"},
      {"system UUID that is none", basic("{system_uuid}garbage:secret")},
      {"hardware address that is none", basic("{hardware_address}zz:secret")},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string client = fmt::format("192.0.2.{}", 100 + n++);
    const kelm::testing::LogCapture capture;
    const Response response = serve("POST", "/rpc", {{"Authorization", c.authorization}}, client);
    EXPECT_EQ(response.status, 401) << response.body;
    // The client reads the same text whatever was wrong with its credentials; the reason goes to
    // the log.
    EXPECT_EQ(response.body, R"({"id":null,"result":null,"error":"Authentication error"})");
    EXPECT_EQ(header(response, "WWW-Authenticate"), R"(Basic realm="kelm", charset="UTF-8")");
    EXPECT_EQ(failures(client), 1);
    EXPECT_THAT(capture.at_least(kelm::logging::ERROR), ::testing::IsEmpty());
    bool info = false;
    for (const auto& record : capture.records()) {
      info = info || (record.levelno == kelm::logging::INFO &&
                      record.message.starts_with(fmt::format("Authentication of client {} failed: ", client)));
    }
    EXPECT_TRUE(info);
  }
}

TEST_F(SessionMiddlewareTest, SessionHeadersAndNoSecondAuthentication) {
  const Response first = serve("POST", "/rpc", {{"Authorization", basic("client1.test.local:" + std::string(kHostKey))}});
  EXPECT_EQ(header(first, "X-kelm-user-id"), "client:client1.test.local");
  const std::string cookie = header(first, "Set-Cookie");
  ASSERT_TRUE(cookie.starts_with("vozarerid-session=")) << cookie;
  // The prefix "vozarerid-session=" is 18 characters long, and the 32 after it are the session id
  // without the cookie's attributes.
  const std::string id = cookie.substr(18, 32);
  // The session stays authenticated; another Authorization header does not replace it.
  const Response second = serve("POST", "/rpc", {{"Cookie", "vozarerid-session=" + id},
                                                 {"Authorization", basic("someone:else")}});
  EXPECT_EQ(second.status, 200);
  ASSERT_TRUE(served_session_);
  EXPECT_EQ(served_session_->username(), "client1.test.local");
  // A public request without cookie or credentials gets no session.
  serve("GET", "/static/x");
  EXPECT_FALSE(served_session_);
}

TEST_F(SessionMiddlewareTest, MaintenanceNetworksAndWebSockets) {
  app_state_ = std::make_shared<application::AppState>(application::AppState::maintenance());
  Response refused = serve("GET", "/");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Maintenance mode, please try again later");
  EXPECT_EQ(header(refused, "Retry-After"), "600");
  // Loopback is still served during maintenance, so the server can be reached from its own
  // machine.
  EXPECT_EQ(serve("GET", "/", {}, "127.0.0.1").status, 200);
  // A WebSocket request is turned away with an ordinary 503 before any upgrade; had it been
  // accepted, the sink would show 101.
  refused = serve("GET", "/messagebus/v1", {{"Upgrade", "websocket"}}, "192.0.2.10", true);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "ERROR XYZ AAAA");
  EXPECT_EQ(header(refused, "Retry-After"), "600");

  app_state_ = std::make_shared<application::AppState>(application::AppState::normal(true));
  networks_ = {"10.0.0.0/8", "127.0.0.1/32"};
  refused = serve("GET", "/");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Host '192.0.2.10' is not allowed to connect");
  EXPECT_EQ(serve("GET", "/", {}, "10.9.8.7").status, 200);
}

// The installed layer reads networks and the file-admin group from the options source for every
// request, so a reload that replaces the options reaches requests without a new layer.
TEST_F(SessionMiddlewareTest, ReloadedOptionsReachTheInstalledLayer) {
  AuthOptions options;
  options.file_admin_group = "fileadmins";
  const AuthOptionsSource source(options);
  application::VozareridApp app;
  SessionLayerSettings settings;
  // The layer gets a copy of the source, yet the update made below through `source` reaches it, so
  // copies must share one set of options.
  settings.options = source;
  settings.redis = redis::testing::test_access();
  settings.public_path = default_public_paths({});
  settings.session_options = [] { return session::SessionOptions{}; };
  // The requests here run the loop until it has nothing left to do.
  settings.cache_session_versions = false;
  layer_ = install_session_middleware(app, std::move(settings));
  // The session is created by the fixture's own manager. The layer is given Redis access and not
  // that manager, so it has to find the session in the store.
  const Headers admin{{"Cookie", "vozarerid-session=" + session_of("fileadmin")}};

  EXPECT_EQ(serve("GET", "/").status, 200);
  EXPECT_EQ(serve("PUT", "/depot/x", admin).status, 200);

  options.guards.networks = {"10.0.0.0/8"};
  options.file_admin_group = "otheradmins";
  // Changing the local `options` has no effect until this call publishes them.
  source.update(options);
  const Response refused = serve("GET", "/");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Host '192.0.2.10' is not allowed to connect");
  EXPECT_EQ(serve("GET", "/", {}, "10.9.8.7").status, 200);
  EXPECT_EQ(serve("PUT", "/depot/x", admin, "10.9.8.7").status, 401);
}

TEST_F(SessionMiddlewareTest, ErrorMapping) {
  Request request;
  request.path = "/rpc";
  // Taking the error by value as its own type matters, because `make_exception_ptr` copies the
  // static type and a base class parameter would lose the derived one. The request is captured by
  // reference, so changes to it further down count for later calls.
  auto answer = [&](auto error) { return error_answer(std::make_exception_ptr(error), request); };
  // The exception type does not settle the status: the refusal of a version that is too old
  // becomes 426, while a blocked address, thrown as the same type, becomes 403.
  EXPECT_EQ(answer(kelm::exceptions::KelmServiceConnectionRefusedError(
                       "Vestrel 1.0 is not allowed to connect (min-vestrel-version: 4.3.2.18)"))
                .status,
            426);
  EXPECT_EQ(answer(kelm::exceptions::KelmServiceConnectionRefusedError("Client '1.2.3.4' is blocked")).status, 403);
  EXPECT_EQ(answer(kelm::exceptions::KelmServiceAuthenticationError("x", 403)).status, 403);
  // An HttpError passes through with its own status, text and headers; an exception of no known
  // type ends as 500.
  const kelm::exceptions::ErrorAnswer http = answer(kelm::exceptions::HttpError(418, "teapot", {{"X-A", "1"}}));
  EXPECT_EQ(http.status, 418);
  EXPECT_EQ(http.refusal, "teapot");
  EXPECT_EQ(http.headers, (kelm::exceptions::HttpError::HeaderList{{"X-A", "1"}}));
  EXPECT_EQ(answer(std::runtime_error("boom")).status, 500);
  // The log level depends on the request as well as on the error: a refused PROPFIND on the root
  // is logged at debug level.
  request.method = "PROPFIND";
  request.path = "/";
  EXPECT_EQ(answer(kelm::exceptions::KelmServicePermissionError("x")).log_level, kelm::exceptions::ErrorLogLevel::debug);
}

}  // namespace
}  // namespace vozarerid::auth
