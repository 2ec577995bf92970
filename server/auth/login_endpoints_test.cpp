/*
 * Drives the "/auth" routes as a client would: requests pass through the session middleware into
 * the router, and the tests judge status, body, cookie and what later requests see of the session.
 * LoginEndpointsServeTest wires a real session manager and authenticator to the test database and
 * Redis, with a password module that needs no directory. SamlEndpointsTest adds the SAML options
 * and an identity provider in the same process, whose signed answers are posted back to the
 * callback route. State passes between requests through the session id, so a test fetches an id
 * first and then uses it in a cookie, a query or a relay state.
 */
#include "server/auth/login_endpoints.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "common/config/kelm_config.hpp"
#include "common/types/json.hpp"
#include "server/application/websocket_endpoint.hpp"
#include "server/auth/authenticator.hpp"
#include "server/auth/saml.hpp"
#include "server/auth/saml_endpoints.hpp"
#include "server/auth/options_testing.hpp"
#include "server/auth/testing/saml_test_idp.hpp"
#include "server/config/config.hpp"
#include "server/auth/session_middleware.hpp"
#include "server/auth/test_support.hpp"
#include "server/redis/time_series.hpp"
#include "server/session/session_manager.hpp"

namespace vozarerid::auth {
namespace {

namespace asio = boost::asio;
using application::Headers;
using application::Request;
using application::Responder;
using application::Response;
using kelm::types::Value;
using ::testing::HasSubstr;

// Covers whole and fractional seconds, the cap, and bodies that give no wait: empty, unreadable,
// not an object, negative, or a number written as a string.
TEST(LoginEndpointsTest, WaitTimeIsCapped) {
  using std::chrono::milliseconds;
  EXPECT_EQ(authenticated_wait(R"({"wait_time": 5})"), milliseconds(5000));
  EXPECT_EQ(authenticated_wait(R"({"wait_time": 0.25})"), milliseconds(250));
  EXPECT_EQ(authenticated_wait(R"({"wait_time": 100000})"), milliseconds(120000));
  for (const char* body : {"", "x", "[]", R"({"wait_time": -3})", R"({"wait_time": "5"})"}) {
    EXPECT_EQ(authenticated_wait(body), milliseconds(0)) << body;
  }
}

// A module that accepts one password and puts its users into the admin group.
class AdminModule : public AuthModule {
 public:
  std::string_view authentication_method() const override { return "password_pam"; }
  void authenticate(const std::string& username, const std::string& password) override {
    if (password != "module-secret") throw std::runtime_error("refused " + username);
  }
  // The group comes from here for every user, which is why a login with the right password reports
  // is_admin as true.
  std::set<std::string> get_groupnames(const std::string&) override { return {"kelmadmin"}; }
  std::unique_ptr<AuthModule> get_instance() const override { return std::make_unique<AdminModule>(); }
};

// Keeps what the application sends in one Response, so that a test can look at it after the
// request. A streamed answer ends up in the same form, its chunks appended to the body of the
// head.
class Sink : public application::ResponseSink {
 public:
  Response response;
  asio::awaitable<void> send_response(Response r) override {
    response = std::move(r);
    co_return;
  }
  asio::awaitable<void> send_head(Response r) override {
    response = std::move(r);
    co_return;
  }
  asio::awaitable<void> send_chunk(std::string chunk) override {
    response.body += chunk;
    co_return;
  }
  asio::awaitable<void> send_end() override { co_return; }
  asio::awaitable<std::shared_ptr<application::WebSocket>> accept_websocket(Headers) override { co_return nullptr; }
};

// The "/auth" routes behind the session middleware, over the test database and Redis.
class LoginEndpointsServeTest : public testing::AuthDatabaseAndRedis {
 protected:
  void SetUp() override {
    AuthDatabaseAndRedis::SetUp();
    // A skip in the base class only marks the test; without this return the rest of the setup
    // would go on regardless.
    if (IsSkipped()) return;
    // The mode is global to the process, so TearDown resets it for the tests that follow.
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
    parts.backend = call_;
    parts.options = [] {
      AuthOptions options;
      options.guards.max_auth_failures = 100;
      // Read anew for every request, as the assembly's options after a reload.
      options.saml = SamlOptions::from_config(config::config());
      return options;
    };
    parts.redis = redis::testing::test_access();
    parts.auth_module = [] { return std::make_unique<AdminModule>(); };
    parts.sessions = sessions_.get();
    // Keeps the refused logins of these tests from waiting noticeably.
    parts.failure_delay = std::chrono::milliseconds(1);
    authenticator_ = std::make_unique<Authenticator>(std::move(parts));
    SessionMiddlewareSettings settings;
    settings.public_path = default_public_paths({});
    settings.sessions = sessions_.get();
    settings.authenticator = authenticator_.get();
    settings.networks = [] { return std::vector<std::string>{"0.0.0.0/0", "::/0"}; };
    settings.file_admin_group = [] { return std::string("fileadmins"); };
    // Held by shared pointer because the lambda below is copied into the application and its
    // copies must use the same middleware.
    auto middleware = std::make_shared<SessionMiddleware>(std::move(settings));
    app_.add_middleware("session", [middleware](Request& request, Responder& responder,
                                                const application::Endpoint& next) {
      return (*middleware)(request, responder, next);
    });
    // Steps of 20 ms make the waiting tests quick. The empty executor leaves the SAML work on the
    // loop, and Redis is given because SAML logins require it.
    auth_setup(app_, {sessions_.get(), authenticator_.get(), std::chrono::milliseconds(20), {}, redis::testing::test_access()});
  }
  void TearDown() override {
    // The authenticator goes first because it holds a plain pointer to the session manager.
    authenticator_.reset();
    sessions_.reset();
    redis::reset_time_series_mode();
    AuthDatabaseAndRedis::TearDown();
  }

  // Builds a request from a fixed browser and address, the pair that a test must repeat when it
  // loads a session directly. Tests for a foreign address overwrite the host afterwards.
  Request request(std::string method, std::string path, std::string body = {}, std::string cookie = {}) {
    Request r;
    r.method = std::move(method);
    r.target = r.path = std::move(path);
    // The target keeps the full text while path and query are split at the first "?":
    // "/auth/saml/login?redirect=x" gives the path "/auth/saml/login" and the query "redirect=x".
    if (const auto query = r.path.find('?'); query != std::string::npos) {
      r.query = r.path.substr(query + 1);
      r.path.resize(query);
    }
    r.body = std::move(body);
    r.headers.add("User-Agent", "test-browser");
    if (!cookie.empty()) r.headers.add("Cookie", "vozarerid-session=" + cookie);
    r.scope.client.host = "192.0.2.10";
    return r;
  }

  // Runs the loop until the request is answered. Other tasks spawned on the same loop make
  // progress meanwhile, which the waiting test relies on.
  Response serve(Request r) {
    Sink sink;
    Responder responder(sink);
    redis::testing::run_on(loop_, app_.handle(r, responder));
    return sink.response;
  }

  // Takes the text between the first "=" and the first ";": "vozarerid-session=abc; Path=/" gives
  // "abc". Without a ";" the rest of the header is taken, and without the header the result is
  // empty.
  static std::string cookie_of(const Response& response) {
    const auto header = response.headers.get("Set-Cookie");
    if (!header) return {};
    std::string text(*header);
    const auto start = text.find('=') + 1;
    return text.substr(start, text.find(';') - start);
  }

  asio::io_context loop_;
  application::VozareridApp app_;
  std::unique_ptr<session::SessionManager> sessions_;
  std::unique_ptr<Authenticator> authenticator_;
};

TEST_F(LoginEndpointsServeTest, LoginLogoutAndAuthenticated) {
  auto response = serve(request("POST", "/auth/login", R"({"username": "admin1", "password": "module-secret"})"));
  ASSERT_EQ(response.status, 200) << response.body;
  // auto copies the map, which must outlive the temporary value that json_decode returns.
  const auto body = kelm::types::json_decode(response.body).as_map();
  const std::string id = body.find("session_id")->as_string();
  EXPECT_EQ(id.size(), 32U);
  EXPECT_EQ(body.find("is_admin")->as_bool(), true);
  // The id in the body and the one in the cookie must agree, so that programs and browsers
  // continue the same session.
  EXPECT_EQ(cookie_of(response), id);

  response = serve(request("GET", "/auth/authenticated", {}, id));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "true");

  response = serve(request("POST", "/auth/logout", {}, id));
  EXPECT_EQ(response.body, "\"session deleted\"");
  // Max-Age=0 makes the browser drop its cookie; the request after it shows that the id is dead on
  // the server as well.
  EXPECT_THAT(std::string(response.headers.get("Set-Cookie").value_or("")), HasSubstr("Max-Age=0"));
  // The path needs an authenticated session: the middleware refuses.
  EXPECT_EQ(serve(request("GET", "/auth/authenticated", {}, id)).status, 401);
  // Without a cookie the middleware's fresh session is deleted.
  EXPECT_EQ(serve(request("GET", "/auth/logout")).body, "\"session deleted\"");
}

// A session id known before a login (one planted in someone's browser) never becomes a logged-in
// session: the login goes on under a new id and the old one is gone. A session id in the query
// string counts only on the SAML login start.
TEST_F(LoginEndpointsServeTest, LoginRenewsTheSessionIdAndQueryIdsAreIgnored) {
  const std::string login = R"({"username": "admin1", "password": "module-secret"})";
  // Stands for an id known before the login: it belongs to a stored session that is not
  // authenticated.
  const std::string planted = kelm::types::json_decode(serve(request("GET", "/auth/session_id")).body).as_string();
  auto response = serve(request("POST", "/auth/login", login, planted));
  ASSERT_EQ(response.status, 200) << response.body;
  const std::string id = kelm::types::json_decode(response.body).as_map().find("session_id")->as_string();
  EXPECT_NE(id, planted);
  EXPECT_EQ(cookie_of(response), id);
  // The old id must be refused and the new one accepted; a changed cookie alone would not show
  // that the old session is gone.
  EXPECT_EQ(serve(request("GET", "/auth/authenticated", {}, planted)).status, 401);
  EXPECT_EQ(serve(request("GET", "/auth/authenticated", {}, id)).status, 200);

  // The same login again raises nothing: the id stays.
  response = serve(request("POST", "/auth/login", login, id));
  EXPECT_EQ(kelm::types::json_decode(response.body).as_map().find("session_id")->as_string(), id);

  // The id is valid and authenticated here, but without a cookie the request gets a fresh session
  // and is refused.
  EXPECT_EQ(serve(request("GET", "/auth/authenticated?session_id=" + id)).status, 401);
  EXPECT_EQ(session_id_from_query("/auth/saml/login", "redirect=x&session_id=" + id), id);
  // The path has to match exactly: a trailing slash is enough to have the id ignored.
  EXPECT_EQ(session_id_from_query("/auth/saml/login/", "session_id=" + id), std::nullopt);
  EXPECT_EQ(session_id_from_query("/rpc", "session_id=" + id), std::nullopt);
}

// Separates a refused password, answered with 401, from a body that cannot be a login, answered
// with 422 before any password is checked.
TEST_F(LoginEndpointsServeTest, LoginRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string error_class;
    std::string message;  // the beginning of the message; empty: not checked
  };
  // Apart from the first row, each body breaks one rule of login_data. The JSON message is
  // compared only at its beginning because the parser's own text follows.
  for (const auto& item : std::vector<Case>{
           {R"({"username": "admin1", "password": "wrong"})", 401, "KelmServiceAuthenticationError", ""},
           {R"({"username": "admin1"})", 422, "RequestValidationError",
            "Validation error: 'password' is required and must be a string"},
           {R"({"username": 1, "password": "x"})", 422, "RequestValidationError",
            "Validation error: 'username' is required and must be a string"},
           {R"({"username": "admin1", "password": "x", "mfa_otp": 1})", 422, "RequestValidationError",
            "Validation error: 'mfa_otp' must be a string"},
           {"[]", 422, "RequestValidationError", "Validation error: The body must be a JSON object"},
           {"not json", 422, "RequestValidationError", "Validation error: Invalid JSON body: "}}) {
    SCOPED_TRACE(item.body);
    const auto response = serve(request("POST", "/auth/login", item.body));
    EXPECT_EQ(response.status, item.status);
    const auto body = kelm::types::json_decode(response.body).as_map();
    EXPECT_EQ(body.find("class")->as_string(), item.error_class);
    if (!item.message.empty()) {
      EXPECT_THAT(body.find("message")->as_string(), ::testing::StartsWith(item.message));
    }
    // Request validation has no details; other errors show them to administrators only.
    if (item.status == 422) {
      EXPECT_TRUE(body.find("details")->is_null());
    } else {
      // The requests come without a login, so the details key must be missing altogether and not
      // merely null.
      EXPECT_FALSE(body.contains("details"));
    }
  }
}

TEST_F(LoginEndpointsServeTest, SessionIdAndWaitAuthenticated) {
  auto response = serve(request("GET", "/auth/session_id"));
  ASSERT_EQ(response.status, 200) << response.body;
  const std::string id = kelm::types::json_decode(response.body).as_string();
  EXPECT_EQ(id.size(), 32U);

  // No body: no wait.
  response = serve(request("POST", "/auth/wait_authenticated", {}, id));
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.body, "false");

  // Another request (here: a task on the loop) authenticates the stored session meanwhile.
  asio::co_spawn(
      loop_,
      [this, id]() -> asio::awaitable<void> {
        // The delay lets the waiting request look first and find nothing: with steps of 20 ms it
        // looks at about 20 and 40 ms and can see the login at about 60 ms.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await timer.async_wait(asio::use_awaitable);
        // The same agent and address that request() sends, so that the task loads the session as
        // its own client.
        const session::HeaderFields agent{{"User-Agent", "test-browser"}};
        auto session = co_await sessions_->get_session("192.0.2.10", &agent, id, false);
        session->set_username("admin1");
        session->set_authenticated(true);
        // Without the store the change would stay in this task's object, since the waiting request
        // refreshes from the stored session.
        co_await sessions_->store(session);
      },
      asio::detached);
  // The task above starts only now, when serve() runs the loop. The 30 s are an upper limit; the
  // request returns as soon as the login is seen.
  response = serve(request("POST", "/auth/wait_authenticated", R"({"wait_time": 30})", id));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "true");
}

// SAML sign-on through the routes, against an identity provider played by the toolkit.
class SamlEndpointsTest : public LoginEndpointsServeTest {
 protected:
  void SetUp() override {
    LoginEndpointsServeTest::SetUp();
    if (IsSkipped()) return;
    // Created here and not as a plain member, so that a skipped test sets up no options root.
    root_.emplace();
    const std::filesystem::path global_file = root_->path() / "etc/kelm/kelm.conf";
    std::ofstream(global_file) << "[host]\nid = \"cs.example.org\"\nserver-role = \"configserver\"\n";
    // The configuration object is shared by the process, so TearDown has to take this path back.
    kelm::config::kelm_config().set_config_file(global_file);
    auto& options = config::config();
    options.set("external_url", Value("https://cs.example.org:4447"));
    options.set("saml_idp_entity_id", Value(idp().entity_id()));
    options.set("saml_idp_sso_url", Value(idp().sso_url()));
    options.set("saml_idp_x509_cert", Value(idp().certificate()));
    // Maps the role of the assertion to the administrators' group. Case differs on purpose:
    // admin() sends "admins" and AdminModule's group is "kelmadmin".
    options.set("saml_role_group_mappings", Value(kelm::types::List{"Admins=KelmAdmin"}));
  }
  void TearDown() override {
    LoginEndpointsServeTest::TearDown();
    if (IsSkipped()) return;
    kelm::config::kelm_config().set_config_file(std::nullopt);
    auto& options = config::config();
    // saml_idp_slo_url is set by the logout test alone, whose ASSERT can end it before its own
    // reset, so it is cleared here too.
    for (const char* name : {"saml_idp_entity_id", "saml_idp_sso_url", "saml_idp_x509_cert", "saml_idp_slo_url"}) {
      options.set(name, Value());
    }
    options.set("saml_role_group_mappings", Value(kelm::types::List{}));
    options.set("disabled_auth_methods", Value(kelm::types::List{}));
  }

  std::optional<testing::OptionsRoot> root_;

  // One provider for the whole run, built at first use. The certificate put into the options and
  // the key that signs the answers must belong to the same instance.
  static const testing::TestIdentityProvider& idp() {
    static const testing::TestIdentityProvider provider;
    return provider;
  }

  // Fetches a new session that is not authenticated, created from the given address; the SAML
  // routes later compare that address.
  std::string session_id(const std::string& address = "192.0.2.10") {
    auto r = request("GET", "/auth/session_id");
    r.scope.client.host = address;
    return kelm::types::json_decode(serve(std::move(r)).body).as_string();
  }

  // Percent-encodes everything but unreserved characters. The base64 text of a response can hold
  // "+", which a form body would otherwise turn into a space.
  static std::string encoded(const std::string& text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

  // The browser's way from the login start to the identity provider's answer.
  testing::TestPost idp_answer(const std::string& query, const testing::TestAssertion& assertion,
                               const std::string& address = "192.0.2.10") {
    auto start = request("GET", "/auth/saml/login?" + query);
    start.scope.client.host = address;
    const auto response = serve(std::move(start));
    // EXPECT and not ASSERT, because the function returns a value and ASSERT can only be used
    // where the return type is void.
    EXPECT_EQ(response.status, 307) << response.body;
    // The provider gets the metadata for the current options and the redirect address, which
    // carries the sign-on request it has to answer.
    return idp().respond(get_sp_metadata_xml(SamlOptions::from_config(config::config())), std::string(response.headers.get("Location").value_or("")), assertion);
  }

  // Posts the answer as the browser's form would. No cookie goes with it, so the session has to be
  // found through the relay state.
  Response post(const testing::TestPost& answer, const std::string& address = "192.0.2.10") {
    auto r = request("POST", "/auth/saml/callback/login",
                     "SAMLResponse=" + encoded(answer.saml_response) + "&RelayState=" + encoded(answer.relay_state));
    r.headers.add("Content-Type", "application/x-www-form-urlencoded");
    r.scope.client.host = address;
    return serve(std::move(r));
  }

  // An assertion that leads to a successful login. Refusal tests copy it and change one thing, so
  // that each refusal has a single cause.
  static testing::TestAssertion admin() {
    testing::TestAssertion assertion;
    assertion.name_id = "jane";
    assertion.attributes = {{"Role", {"admins"}}};
    return assertion;
  }
};

TEST_F(SamlEndpointsTest, ConsoleFlowAuthenticatesTheWaitingSession) {
  const std::string id = session_id();
  const auto answer = idp_answer("session_id=" + id + "&redirect=close_window", admin());
  // The relay state carries the session id through the identity provider and back, which ties the
  // answer to the waiting console.
  EXPECT_THAT(answer.relay_state, HasSubstr(id));
  auto response = post(answer);
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_THAT(response.body, HasSubstr("The login was successful, you can close this window."));
  EXPECT_EQ(cookie_of(response), id);
  // The session is already authenticated, so the answer comes without using the second of waiting
  // time.
  response = serve(request("POST", "/auth/wait_authenticated", R"({"wait_time": 1})", id));
  EXPECT_EQ(response.body, "true");

  // The same response again: refused as a replay.
  response = post(answer);
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.body, "Authentication failure");
}

TEST_F(SamlEndpointsTest, RefusedSignOns) {
  struct Case {
    std::string name;
    testing::TestAssertion assertion;
  };
  auto non_admin = admin();
  // The answer is valid in itself, but "staff" is mapped to no group, so the user does not become
  // an administrator.
  non_admin.attributes = {{"Role", {"staff"}}};
  auto unsigned_answer = admin();
  unsigned_answer.sign = false;
  auto foreign = admin();
  foreign.audience = "other.example.org";
  auto expired = admin();
  // The assertion ran out ten minutes ago, which is more than a small clock difference would
  // excuse.
  expired.valid_seconds = -600;
  auto session_over = admin();
  // Here the assertion is still valid, but the user's session at the identity provider ended ten
  // seconds ago.
  session_over.session_seconds = -10;
  for (const auto& item : std::vector<Case>{{"non-admin", non_admin},
                                            {"unsigned", unsigned_answer},
                                            {"wrong audience", foreign},
                                            {"expired", expired},
                                            {"session expired", session_over}}) {
    SCOPED_TRACE(item.name);
    // A new session for each case, so that no outcome depends on the one before.
    const std::string id = session_id();
    const auto response = post(idp_answer("session_id=" + id, item.assertion));
    EXPECT_EQ(response.status, 401);
    // The five causes get the same text, so the browser does not learn which check failed; the
    // waiting session must stay unauthenticated as well.
    EXPECT_EQ(response.body, "Authentication failure");
    EXPECT_EQ(serve(request("POST", "/auth/wait_authenticated", {}, id)).body, "false");
  }
}

TEST_F(SamlEndpointsTest, NamedSessionsOnlyFromTheirOwnAddressWhileYoung) {
  // A session id fetched by someone else cannot be handed to a victim's browser.
  const std::string foreign = session_id("198.51.100.7");
  auto start = request("GET", "/auth/saml/login?session_id=" + foreign);
  EXPECT_EQ(serve(std::move(start)).status, 401);

  // Nor can the identity provider's answer for a foreign session be posted from another address.
  const std::string id = session_id();
  const auto answer = idp_answer("session_id=" + id, admin());
  // The start came from the right address and the answer is genuine; only the address of the post
  // differs.
  EXPECT_EQ(post(answer, "198.51.100.7").status, 401);
  EXPECT_EQ(serve(request("POST", "/auth/wait_authenticated", {}, id)).body, "false");

  // An old or authenticated session is not taken either.
  const std::string old = session_id();
  // The lambda is called at once, and its closure, which holds the captures, lives until the end
  // of this full expression. run_on finishes the coroutine within it, so the captures stay valid
  // throughout.
  redis::testing::run_on(loop_, [this, old]() -> asio::awaitable<void> {
    const session::HeaderFields agent{{"User-Agent", "test-browser"}};
    auto session = co_await sessions_->get_session("192.0.2.10", &agent, old, false);
    // Moves the creation time to one past the limit, so the session is refused for its age while
    // address and agent still match.
    session->set_created(session->created() - kSamlSessionMaxAge - 1);
    co_await sessions_->store(session);
  }());
  EXPECT_EQ(serve(request("GET", "/auth/saml/login?session_id=" + old)).status, 401);
  auto login = serve(request("POST", "/auth/login", R"({"username": "admin1", "password": "module-secret"})"));
  const std::string authenticated = cookie_of(login);
  EXPECT_EQ(serve(request("GET", "/auth/saml/login?session_id=" + authenticated)).status, 401);
  // The refused sign-on must not harm the session it named: its owner stays logged in.
  EXPECT_EQ(serve(request("GET", "/auth/authenticated", {}, authenticated)).body, "true");
}

TEST_F(SamlEndpointsTest, RedirectTargets) {
  struct Case {
    std::string redirect;
    std::string refresh;
  };
  // An absolute URL falls back to "/admin", as does a missing redirect. The second value decodes
  // to a path with a quote and angle brackets, which must appear as entities. The quote that ends
  // each expected text shows that the attribute closes right there.
  for (const auto& item : std::vector<Case>{{"https%3A%2F%2Fevil.example%2F", "url=/admin\""},
                                            {"%2Fadmin%2F%22%3E%3Cx", "url=/admin/&#34;&gt;&lt;x\""},
                                            {"", "url=/admin\""}}) {
    SCOPED_TRACE(item.redirect);
    const std::string id = session_id();
    // An empty case leaves the parameter out altogether instead of sending it without a value.
    const auto response = post(idp_answer("session_id=" + id + (item.redirect.empty() ? "" : "&redirect=" + item.redirect), admin()));
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_THAT(response.body, HasSubstr("http-equiv=\"refresh\" content=\"0; " + item.refresh));
  }
}

TEST_F(SamlEndpointsTest, MetadataAndAvailability) {
  auto response = serve(request("GET", "/auth/saml/sp-meta.xml"));
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.headers.get("Content-Type"), "application/xml");
  EXPECT_THAT(response.body, HasSubstr("entityID=\"cs.example.org\""));
  EXPECT_THAT(response.body, HasSubstr("Location=\"https://cs.example.org:4447/auth/saml/callback/login\""));

  // The options are read anew for each request, so the change works without building the
  // application again. Disabling SAML closes the metadata as well as the login.
  config::config().set("disabled_auth_methods", Value(kelm::types::List{"saml"}));
  EXPECT_EQ(serve(request("GET", "/auth/saml/sp-meta.xml")).status, 401);
  EXPECT_EQ(serve(request("GET", "/auth/saml/login")).status, 401);
  config::config().set("disabled_auth_methods", Value(kelm::types::List{}));
  config::config().set("saml_idp_sso_url", Value());
  // A missing sign-on address is a matter of server configuration, so it is answered with 500 and
  // not as a failed login.
  EXPECT_EQ(serve(request("GET", "/auth/saml/login")).status, 500);
}

TEST_F(SamlEndpointsTest, LogoutGoesToTheIdentityProvider) {
  config::config().set("saml_idp_slo_url", Value(idp().slo_url()));
  const std::string id = session_id();
  // Only a session that came from a SAML login can be ended at the provider, so the test logs in
  // that way first.
  ASSERT_EQ(post(idp_answer("session_id=" + id, admin())).status, 200);
  auto response = serve(request("GET", "/auth/saml/logout", {}, id));
  EXPECT_EQ(response.status, 307);
  // The logout request travels in the query of the redirect, so only the beginning of the address
  // can be compared.
  EXPECT_THAT(std::string(response.headers.get("Location").value_or("")), ::testing::StartsWith(idp().slo_url() + "?SAMLRequest="));
  // An unreadable logout answer still sends the browser to the start page instead of showing an
  // error.
  response = serve(request("GET", "/auth/saml/callback/logout?SAMLResponse=bad", {}, id));
  EXPECT_EQ(response.status, 307);
  EXPECT_EQ(response.headers.get("Location"), "/");
  // The local session is over even though the provider never confirmed the logout with a valid
  // answer.
  EXPECT_EQ(serve(request("GET", "/auth/authenticated", {}, id)).status, 401);
  config::config().set("saml_idp_slo_url", Value());
}

}  // namespace
}  // namespace vozarerid::auth
