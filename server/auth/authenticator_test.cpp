#include "server/auth/authenticator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>

#include "common/crypto/password_hash.hpp"
#include "common/testing/light_password_hash.hpp"
#include "common/exceptions/errors.hpp"
#include "server/auth/test_support.hpp"
#include "server/redis/time_series.hpp"
#include "server/session/session_manager.hpp"

namespace vozarerid::auth {
namespace {

namespace asio = boost::asio;
using kelm::crypto::HashingAlgorithm;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// The leading digits matter: the host-key-only test sends "0123*" and ">0", which would select
// this key if a password were read as a filter expression.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kDepotKey = "fedcba9876543210fedcba9876543210";
constexpr std::string_view kUuid = "4c4c4544-0042-3510-8052-b4c04f4d4e31";
// Base32 carries 5 bits per character, so these 32 characters give a 160-bit (20-byte) secret
// without padding.
constexpr std::string_view kSecret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
// In seconds this is 1700000040, exactly 56666668 steps of 30 s. The clock therefore starts at the
// beginning of a TOTP step and can be read 30000 times, one millisecond apart, before the code
// changes.
constexpr std::int64_t kNow = 1700000040000;

// An authentication module that accepts one password and knows the groups of its users.
class FakeModule : public AuthModule {
 public:
  std::string_view authentication_method() const override { return "password_pam"; }
  // A refusal is reported by throwing, and a normal return means the password was accepted. The
  // text of the exception ends up in the login's error message, which the module test compares in
  // full.
  void authenticate(const std::string& username, const std::string& password) override {
    if (password != "module-secret") throw std::runtime_error(fmt::format("PAM refused {}", username));
  }
  // Contains "kelmadmin", the one group the fixture allows, so a module user passes the group
  // check without a stored user record.
  std::set<std::string> get_groupnames(const std::string&) override { return {"kelmadmin", "staff"}; }
  std::unique_ptr<AuthModule> get_instance() const override { return std::make_unique<FakeModule>(); }
};

struct Outcome {
  // "" or "<class>: <message>".
  std::string error;
  // Shared with the request that logged in, so the session can still be examined after `login` has
  // dropped its copy of that request.
  std::shared_ptr<session::KELMSession> session;
  std::optional<std::string> new_host_id;
  // Joins the method names with commas in the order the session lists them, so the expected
  // strings depend on that order as well. Gives "" both without a session and for a session that
  // no method has authenticated.
  std::string methods() const {
    std::vector<std::string> names;
    if (session) {
      for (auto method : session->auth_methods()) names.emplace_back(session::authentication_method_value(method));
    }
    return fmt::format("{}", fmt::join(names, ","));
  }
};

class AuthenticatorTest : public testing::AuthDatabaseAndRedis {
 protected:
  void SetUp() override {
    AuthDatabaseAndRedis::SetUp();
    // In a skipped test nothing below is built and both pointers stay null, which is why
    // `TearDown` tests `sessions_` before dropping it.
    if (IsSkipped()) return;
    redis::set_time_series_mode(redis::TimeSeriesMode::plain);
    options_.auth_allowed_groups = {"kelmadmin"};
    // High enough that the deliberate failures of the ordinary tests, which share one client
    // address, do not block it. Tests about blocking lower the limit themselves.
    options_.guards.max_auth_failures = 100;
    session::SessionManagerSettings session_settings;
    session_settings.redis = redis::testing::test_access();
    session_settings.options = [] {
      session::SessionOptions options;
      // The tests open many sessions from one address and expect them to succeed, so the limit per
      // address must not interfere here.
      options.max_session_per_ip = 0;
      return options;
    };
    sessions_ = std::make_unique<session::SessionManager>(std::move(session_settings));
    AuthenticatorParts parts;
    // The same backend call the helpers below use, so records a test creates are what the
    // authenticator finds, and what a login writes can be read back.
    parts.backend = call_;
    // Returns a copy of the field as it stands at the time of the call. Because the lambda holds
    // `this` rather than a snapshot, changes to `options_` reach an authenticator that already
    // exists.
    parts.options = [this] { return options_; };
    parts.redis = redis::testing::test_access();
    // `with_module_` is read when the factory is called, not when the authenticator is built, so a
    // test can add the module halfway through. A null result stands for having no module.
    parts.auth_module = [this]() -> std::unique_ptr<AuthModule> {
      return with_module_ ? std::make_unique<FakeModule>() : nullptr;
    };
    // Each reading one millisecond later, so that failure samples do not share a timestamp, unless
    // a test stops the clock.
    parts.clock = [this] { return clock_stopped_ ? now_ : now_++; };
    parts.sessions = sessions_.get();
    // With the default of 200 ms each refused login would hold up its test for that long.
    parts.failure_delay = std::chrono::milliseconds(1);
    authenticator_ = std::make_unique<Authenticator>(std::move(parts));

    call("host_createKelmClient", {}, {{"id", "client1.test.local"}, {"kelmHostKey", std::string(kKey)},
                                       {"hardwareAddress", "aa:bb:cc:dd:ee:ff"}, {"systemUUID", std::string(kUuid)},
                                       {"oneTimePassword", "one-time-123"}, {"ipAddress", "192.0.2.99"}});
    call("host_createKelmDepotserver", {}, {{"id", "depot1.test.local"}, {"kelmHostKey", std::string(kDepotKey)}});
  }
  void TearDown() override {
    // The authenticator goes first because it holds only a raw pointer to the session manager,
    // which must outlive it.
    authenticator_.reset();
    if (sessions_) {
      // The manager holds a client of the loop's pool.
      sessions_.reset();
    }
    redis::reset_time_series_mode();
    AuthDatabaseAndRedis::TearDown();
  }

  template <class T>
  T run(asio::awaitable<T> operation) {
    return redis::testing::run_on(loop_, std::move(operation));
  }

  // Takes the request by value: a caller can pass the same prepared request several times, and the
  // session one login puts into its copy does not carry over to the next. An empty client address
  // becomes 192.0.2.10. Only `KelmError` is turned into text, so any other exception escapes and
  // fails the test.
  Outcome login(std::string username, std::string password, application::Request request = {}) {
    if (request.scope.client.host.empty()) request.scope.client.host = "192.0.2.10";
    Outcome outcome;
    try {
      run(authenticator_->authenticate(request, std::move(username), std::move(password)));
    } catch (const kelm::exceptions::KelmError& error) {
      outcome.error = fmt::format("{}: {}", error.class_name(), error.message());
    }
    outcome.session = request.scope.session;
    if (request.scope.response_headers) {
      if (auto id = request.scope.response_headers->get(kNewHostIdHeader)) outcome.new_host_id = std::string(*id);
    }
    return outcome;
  }

  // The object must exist, since the first element of the result is taken without looking at its
  // length. Returns a copy, which later logins do not change.
  Map host(const std::string& id) { return call("host_getObjects", {}, {{"id", id}}).as_list().front().as_map(); }
  Map user(const std::string& id) { return call("user_getObjects", {}, {{"id", id}}).as_list().front().as_map(); }
  // The type and id are set last and replace values of the same name in `fields`.
  void add_user(const std::string& id, Map fields) {
    fields.insert_or_assign("type", "User");
    fields.insert_or_assign("id", id);
    call("user_insertObject", {Value(fields)});
  }

  // Declared before the session manager and the authenticator, so it is destroyed after them, as
  // members go in reverse order.
  asio::io_context loop_;
  AuthOptions options_;
  bool with_module_ = false;
  std::int64_t now_ = kNow;
  bool clock_stopped_ = false;
  std::unique_ptr<session::SessionManager> sessions_;
  std::unique_ptr<Authenticator> authenticator_;
};

TEST_F(AuthenticatorTest, HostLogins) {
  struct Case {
    std::string username;
    std::string password;
    std::string error;
    std::string methods;
    std::optional<std::string> new_host_id;
  };
  // The host id comes back in the response header only when the name given differs from it.
  // "CLIENT1.test.local." is lower-cased and loses its dot, so the header is set, while
  // "client1.test.local" is already the id and gets none.
  const std::vector<Case> cases = {
      {"client1.test.local", std::string(kKey), "", "host_id,host_key", std::nullopt},
      {"CLIENT1.test.local.", std::string(kKey), "", "host_id,host_key", "client1.test.local"},
      {"{host_id}client1.test.local", std::string(kKey), "", "host_id,host_key", "client1.test.local"},
      {"aa:bb:cc:dd:ee:ff", std::string(kKey), "", "hardware_address,host_key", "client1.test.local"},
      {"{hardware_address}AA-BB-CC-DD-EE-FF", std::string(kKey), "", "hardware_address,host_key",
       "client1.test.local"},
      {"{system_uuid}" + std::string(kUuid), std::string(kKey), "", "host_key,system_uuid", "client1.test.local"},
      {"client1.test.local", "wrong", "KelmServiceAuthenticationError: Authentication of host 'client1.test.local' failed",
       "", std::nullopt},
      {"nohost.test.local", std::string(kKey), "KelmServiceAuthenticationError: Host not found 'nohost.test.local'", "",
       std::nullopt},
      {"client1.test.local", "", "KelmServiceAuthenticationError: No password specified", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const Outcome outcome = login(c.username, c.password);
    EXPECT_EQ(outcome.error, c.error) << c.username;
    EXPECT_EQ(outcome.methods(), c.methods) << c.username;
    EXPECT_EQ(outcome.new_host_id, c.new_host_id) << c.username;
    if (c.error.empty()) {
      EXPECT_TRUE(outcome.session->authenticated());
      EXPECT_EQ(outcome.session->username(), "client1.test.local");
      EXPECT_EQ(outcome.session->host_type(), "KelmClient");
      EXPECT_FALSE(outcome.session->is_admin());
    }
  }
  // The client's address and last-seen time were recorded.
  EXPECT_EQ(kelm::types::to_text(*host("client1.test.local").find("ipAddress")), "192.0.2.10");

  // A depot server becomes an administrator where a client does not, and its address is noted in
  // the session manager.
  const Outcome depot = login("depot1.test.local", std::string(kDepotKey));
  EXPECT_EQ(depot.error, "");
  EXPECT_TRUE(depot.session->is_admin());
  EXPECT_TRUE(sessions_->depot_addresses.contains("192.0.2.10"));
}

TEST_F(AuthenticatorTest, OneTimePasswordWorksOnce) {
  EXPECT_EQ(login("client1.test.local", "one-time-123").methods(), "host_id,password_onetime");
  EXPECT_EQ(login("client1.test.local", "one-time-123").error,
            "KelmServiceAuthenticationError: Authentication of host 'client1.test.local' failed");
  // The host key is independent of the used-up password and still works after the failed attempt.
  EXPECT_EQ(login("client1.test.local", std::string(kKey)).error, "");
}

TEST_F(AuthenticatorTest, HostKeyOnlyMatchesExactly) {
  options_.allow_host_key_only_auth = true;
  const Outcome outcome = login("", std::string(kKey));
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.methods(), "host_key");
  EXPECT_EQ(outcome.new_host_id, "client1.test.local");
  // Filter wildcards and comparisons in a password select no host.
  for (std::string password : {"*", "0123*", ">0", "<zzzz"}) {
    // Read as filters, "*" would match any key, "0123*" and ">0" the client's key, and "<zzzz"
    // both registered keys. The expected error shows that the lookup found no host at all, rather
    // than finding one and then rejecting its key.
    EXPECT_EQ(login("", password).error, "KelmServiceAuthenticationError: Host not found '<host-key-only-auth>'")
        << password;
  }
}

TEST_F(AuthenticatorTest, ClientCertificates) {
  options_.client_cert_auth = {"client"};
  application::Request request;
  // The host key is correct in all three client logins, so the certificate alone decides: missing,
  // then with a foreign common name, then matching, which adds "tls_certificate" to the methods.
  EXPECT_EQ(login("client1.test.local", std::string(kKey), request).error,
            "KelmServiceAuthenticationError: Client certificate missing for host 'client1.test.local'");
  request.scope.extensions.peer_cert = application::PeerCertificate{Map{{"CN", "other.test.local"}}, ""};
  EXPECT_EQ(login("client1.test.local", std::string(kKey), request).error,
            "KelmServiceAuthenticationError: Client certificate CN 'other.test.local' does not match host id "
            "'client1.test.local'");
  request.scope.extensions.peer_cert = application::PeerCertificate{Map{{"CN", "client1.test.local"}}, ""};
  EXPECT_EQ(login("client1.test.local", std::string(kKey), request).methods(), "host_id,host_key,tls_certificate");
  // Depot servers are not asked for one.
  EXPECT_EQ(login("depot1.test.local", std::string(kDepotKey)).error, "");
}

TEST_F(AuthenticatorTest, UserPasswordsAndHashUpgrade) {
  // "{admingroup}" is a placeholder that has to resolve to the configured admin group,
  // "kelmadmin". Taken literally it would not be among the allowed groups and the login would be
  // refused.
  add_user("alice", {{"passwordHash", kelm::testing::light_password_hash("pw-alice")},
                     {"groups", List{"{admingroup}"}}});
  // An SHA-512 hash differs from the default method, argon2id, so the first successful login has
  // the plain password at hand and replaces the stored hash.
  add_user("bob", {{"passwordHash", kelm::crypto::create_password_hash("pw-bob", HashingAlgorithm::SHA512)},
                   {"groups", List{"kelmadmin"}}});
  // Cost 4 is the lowest bcrypt permits and keeps the test quick.
  add_user("carol", {{"passwordHash", kelm::crypto::create_password_hash("pw-carol", HashingAlgorithm::BCRYPT, 4)},
                     {"groups", List{"staff"}}});

  const Outcome alice = login("Alice", "pw-alice");
  EXPECT_EQ(alice.error, "");
  EXPECT_EQ(alice.methods(), "password_database,username");
  EXPECT_TRUE(alice.session->is_admin());
  EXPECT_EQ(alice.session->username(), "alice");
  EXPECT_FALSE(user("alice").find("lastLogin")->is_null());

  EXPECT_EQ(login("bob", "pw-bob").error, "");
  EXPECT_TRUE(kelm::types::to_text(*user("bob").find("passwordHash")).starts_with("$argon2id$"));
  EXPECT_EQ(login("bob", "pw-bob").error, "") << "the upgraded hash verifies";

  EXPECT_EQ(login("alice", "wrong").error, "KelmServiceAuthenticationError: Authentication failed for user 'alice'");
  // A correct password outside the allowed groups is refused, and not as a failed login.
  EXPECT_EQ(login("carol", "pw-carol").error, "KelmServicePermissionError: User 'carol' not in allowed groups");
  // An empty list allows every group, so the same user and password now get in.
  options_.auth_allowed_groups = {};
  EXPECT_EQ(login("carol", "pw-carol").error, "");
  // A user name with a wildcard finds no user.
  EXPECT_EQ(login("a*", "pw-alice").error, "KelmServiceAuthenticationError: Authentication failed for user 'a*'");
}

TEST_F(AuthenticatorTest, TokenLogins) {
  const auto token = kelm::crypto::create_auth_token();
  add_user("dave", {{"tokenHash", token.hash}, {"groups", List{"kelmadmin"}}});
  application::Request request;
  request.scope.client.host = "192.0.2.10";
  // Called directly because `login` has no way to mark the password as a token. Without a user
  // name the token alone identifies the user, hence the single method in the session.
  run(authenticator_->authenticate(request, "", token.token, true));
  EXPECT_EQ(request.scope.session->username(), "dave");
  EXPECT_THAT(request.scope.session->auth_methods(),
              ::testing::ElementsAre(session::AuthenticationMethod::TOKEN_DATABASE));
  // A password of 64 hex digits is a token also with a user name.
  const Outcome named = login("dave", token.token);
  EXPECT_EQ(named.error, "");
  EXPECT_EQ(named.methods(), "token_database,username");
  // Has the form of a token but belongs to no user, so it fails like a wrong password.
  EXPECT_EQ(login("dave", std::string(64, 'a')).error, "KelmServiceAuthenticationError: Authentication failed for user 'dave'");
}

TEST_F(AuthenticatorTest, Totp) {
  options_.multi_factor_auth = "totp_optional";
  options_.totp_tolerance = 1;
  add_user("erin", {{"passwordHash", kelm::testing::light_password_hash("pw-erin")},
                    {"groups", List{"kelmadmin"}}, {"mfaState", "totp_active"}, {"otpSecret", std::string(kSecret)}});
  // The tolerance of 1 covers one 30 s step either way. A code from 30 s ago is one step old and
  // accepted, while one from 90 s ago is three steps old and refused.
  const std::string code = totp_code(kSecret, kNow / 1000);
  const std::string earlier = totp_code(kSecret, kNow / 1000 - 30);
  const std::string too_old = totp_code(kSecret, kNow / 1000 - 90);

  EXPECT_EQ(login("erin", "pw-erin").error, "KelmServiceAuthenticationError: MFA one-time password missing");
  // The code is sent as the last six digits of the password and has to be cut off before the rest
  // is checked against the hash.
  const Outcome attached = login("erin", "pw-erin" + code);
  EXPECT_EQ(attached.error, "");
  EXPECT_EQ(attached.methods(), "password_database,totp,username");
  EXPECT_EQ(login("erin", "pw-erin" + earlier).error, "") << "one step of tolerance";
  EXPECT_EQ(login("erin", "pw-erin" + too_old).error, "KelmServiceAuthenticationError: Incorrect one-time password");
  application::Request request;
  request.headers.add("x-kelm-mfa-otp", code);
  EXPECT_EQ(login("erin", "pw-erin", request).error, "");

  // Without multi-factor authentication six trailing digits stay part of the password.
  options_.multi_factor_auth = "inactive";
  add_user("frank", {{"passwordHash", kelm::testing::light_password_hash("pw-123456")},
                     {"groups", List{"kelmadmin"}}});
  EXPECT_EQ(login("frank", "pw-123456").error, "");
}

TEST_F(AuthenticatorTest, ModuleLoginCreatesTheUser) {
  // There is neither a record for this user nor a module yet, so the error carries no module text.
  EXPECT_EQ(login("gina", "module-secret").error,
            "KelmServiceAuthenticationError: Authentication failed for user 'gina'");
  with_module_ = true;
  EXPECT_EQ(login("gina", "bad").error,
            "KelmServiceAuthenticationError: Authentication failed for user 'gina': PAM refused gina");
  const Outcome outcome = login("gina", "module-secret");
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.methods(), "password_pam,username");
  EXPECT_THAT(outcome.session->user_groups(), ::testing::ElementsAre("kelmadmin", "staff"));
  EXPECT_FALSE(user("gina").find("lastLogin")->is_null());
}

TEST_F(AuthenticatorTest, AdminNetworksAndBlocking) {
  add_user("hank", {{"passwordHash", kelm::testing::light_password_hash("pw-hank")},
                    {"groups", List{"kelmadmin"}}});
  options_.guards.admin_networks = {"10.0.0.0/8", "127.0.0.1/32"};
  // The password is right, and the refusal comes only when the login is completed. The session
  // must then have lost what the login had already written, so both the flag and the user name are
  // checked.
  const Outcome outside = login("hank", "pw-hank");
  EXPECT_EQ(outside.error,
            "KelmServiceConnectionRefusedError: Admin user 'hank' is not allowed to connect from '192.0.2.10'");
  EXPECT_FALSE(outside.session->authenticated());
  EXPECT_TRUE(outside.session->username().empty());
  application::Request inside;
  inside.scope.client.host = "10.1.2.3";
  EXPECT_EQ(login("hank", "pw-hank", inside).methods(), "admin_networks,password_database,username");

  // Failed logins count; refusals and permission errors do not.
  options_.guards.max_auth_failures = 2;
  // Had the refusal above been counted, the first wrong password would have brought the count to 2
  // and the second would be answered as blocked. Both giving the plain authentication error shows
  // that it was not.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(login("hank", "wrong").error, "KelmServiceAuthenticationError: Authentication failed for user 'hank'");
    now_ += 1000;
  }
  // The right password no longer helps, and the error names the block rather than the admin
  // networks, so the block check comes first.
  EXPECT_EQ(login("hank", "pw-hank").error, "KelmServiceConnectionRefusedError: Client '192.0.2.10' is blocked");
}

// Failed logins of one address that meet in one millisecond all count, and each is answered as
// a failed login, none as a fault of the service.
TEST_F(AuthenticatorTest, ParallelFailuresAllCount) {
  constexpr int kAttempts = 12;
  const std::string address = "192.0.2.77";
  // All attempts now read the same millisecond, the case in which samples keyed by time alone
  // would overwrite each other.
  clock_stopped_ = true;
  std::vector<application::Request> requests(kAttempts);
  std::vector<std::string> errors(kAttempts);
  // The coroutine lambdas here capture nothing and take their data as parameters, which live in
  // the coroutine frame. Captures would belong to the temporary lambda, which is gone while the
  // coroutine is still suspended. The vectors have their final size beforehand, so the references
  // into them stay valid.
  run([](Authenticator& authenticator, std::vector<application::Request>& all, std::vector<std::string>& errors,
         std::string address) -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < all.size(); ++i) {
      all[i].scope.client.host = address;
      // `detached` discards the result, an exception included, so each attempt has to store its
      // own error text.
      asio::co_spawn(
          executor,
          [](Authenticator& auth, application::Request& request, std::string& error) -> asio::awaitable<void> {
            try {
              co_await auth.authenticate(request, "client1.test.local", "wrong-key");
            } catch (const kelm::exceptions::KelmError& failure) {
              error = failure.class_name();
            } catch (const std::exception& failure) {
              error = failure.what();
            }
          }(authenticator, all[i], errors[i]),
          asio::detached);
    }
  }(*authenticator_, requests, errors, address));
  for (const std::string& error : errors) EXPECT_EQ(error, "KelmServiceAuthenticationError");

  // All of them reached the counter: one more allowed failure passes, the exact limit blocks.
  GuardOptions guards;
  guards.max_auth_failures = kAttempts + 1;
  // The two limits pin the count to exactly 12: 13 still lets the address through and 12 blocks
  // it. A single lost sample would leave 11, and the second check would not throw.
  EXPECT_NO_THROW(run(authenticator_->failed_logins().check_blocked(address, guards)));
  guards.max_auth_failures = kAttempts;
  EXPECT_THROW(run(authenticator_->failed_logins().check_blocked(address, guards)),
               kelm::exceptions::KelmServiceConnectionRefusedError);
}

// Wrong host keys sent at once from one address: no more of them are verified than the limit of
// failures lets through, the others are refused as from a blocked address, and the address is
// blocked afterwards.
TEST_F(AuthenticatorTest, ParallelWrongKeysStopAtTheLimit) {
  constexpr int kAttempts = 60;
  options_.guards.max_auth_failures = 10;
  const std::string address = "192.0.2.78";
  std::vector<application::Request> requests(kAttempts);
  std::vector<std::string> errors(kAttempts);
  run([](Authenticator& authenticator, std::vector<application::Request>& all, std::vector<std::string>& errors,
         std::string address) -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    // Lives in this coroutine's frame and is referred to by the spawned attempts, so the frame
    // must not end before the last of them has counted itself.
    int done = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      all[i].scope.client.host = address;
      asio::co_spawn(
          executor,
          [](Authenticator& auth, application::Request& request, std::string& error, int& done) -> asio::awaitable<void> {
            try {
              co_await auth.authenticate(request, "client1.test.local", "wrong-key");
            } catch (const kelm::exceptions::KelmError& failure) {
              error = fmt::format("{}: {}", failure.class_name(), failure.message());
            } catch (const std::exception& failure) {
              error = failure.what();
            }
            // Reached after success and after either kind of caught error, so the wait below also
            // ends when attempts fail.
            ++done;
          }(authenticator, all[i], errors[i], done),
          asio::detached);
    }
    // Waiting on a timer suspends this coroutine and lets the attempts run on the same loop, where
    // a blocking sleep would stall them.
    asio::steady_timer wait(executor);
    while (done < static_cast<int>(all.size())) {
      wait.expires_after(std::chrono::milliseconds(5));
      co_await wait.async_wait(asio::use_awaitable);
    }
  }(*authenticator_, requests, errors, address));
  std::map<std::string, int> outcomes;
  for (const std::string& error : errors) ++outcomes[error];
  // With 60 attempts and a limit of 10, exactly 10 get as far as the key check and 50 are turned
  // away. Checking the count only before each attempt would let all 60 through, as none has failed
  // yet when they start. A text that did not occur reads as 0 through `operator[]`.
  EXPECT_EQ(outcomes["KelmServiceAuthenticationError: Authentication of host 'client1.test.local' failed"], 10)
      << ::testing::PrintToString(outcomes);
  EXPECT_EQ(outcomes["KelmServiceConnectionRefusedError: Client '192.0.2.78' is blocked"], kAttempts - 10)
      << ::testing::PrintToString(outcomes);
  EXPECT_THROW(run(authenticator_->failed_logins().check_blocked(address, options_.guards)),
               kelm::exceptions::KelmServiceConnectionRefusedError);
}

// A password checked against a hash once is not hashed again while it is remembered; a changed
// hash is checked anew, so the old password no longer logs in.
TEST_F(AuthenticatorTest, RepeatedPasswordsPayTheHashOnce) {
  add_user("ivan", {{"passwordHash", kelm::testing::light_password_hash("pw-ivan")}, {"groups", List{"kelmadmin"}}});
  const auto computations = [] { return kelm::crypto::argon2_counts().computations; };
  // Taken after the user was added, because creating the hash is itself a computation.
  auto before = computations();
  EXPECT_EQ(login("ivan", "pw-ivan").error, "");
  // One computation also means that the login did not replace the stored light hash, which would
  // have cost another.
  EXPECT_EQ(computations() - before, 1u);
  before = computations();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login("ivan", "pw-ivan").error, "");
  // The remembered check has to last for these logins, and it does, as they follow at once and the
  // default lifetime is 60 seconds.
  EXPECT_EQ(computations() - before, 0u);
  // Wrong passwords are hashed every time.
  before = computations();
  for (int i = 0; i < 2; ++i) EXPECT_NE(login("ivan", "pw-wrong").error, "");
  EXPECT_EQ(computations() - before, 2u);

  // The whole record is read back and only the hash replaced, so the update keeps the groups the
  // login needs.
  Map changed = user("ivan");
  changed.insert_or_assign("passwordHash", kelm::testing::light_password_hash("pw-ivan-2"));
  call("user_updateObject", {Value(changed)});
  before = computations();
  EXPECT_EQ(login("ivan", "pw-ivan").error, "KelmServiceAuthenticationError: Authentication failed for user 'ivan'");
  EXPECT_EQ(login("ivan", "pw-ivan-2").error, "");
  // One computation for the old password, which is checked against the new hash and fails, and one
  // for the new password. A count of 1 would mean that a remembered result had outlived the hash
  // it was made with.
  EXPECT_EQ(computations() - before, 2u);
}

}  // namespace
}  // namespace vozarerid::auth
