#pragma once
// Authentication of hosts and users: who the client of a request is. Hosts (clients, depot and
// configuration servers) log in with their host key, found by host id, hardware address or
// system UUID, optionally bound to a TLS client certificate, or once with a one-time password;
// users with a password checked against the stored hash or by the authentication module, or with
// an access token, optionally followed by a TOTP code. The outcome is written into the request's
// session; the guards (login_guards.hpp) run before every attempt and when it completes.
//
// One `Authenticator` per worker, used on the worker's event loop. Backend calls, password
// hashing, module checks and network decisions run in the thread pool; the session is touched on
// the loop only. A failed attempt (KelmServiceAuthenticationError) is recorded for the client
// address and answered no sooner than `failure_delay` later.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/utils/tracked.hpp"
#include "server/application/http_types.hpp"
#include "server/auth/auth_module.hpp"
#include "server/auth/rights/backend_call.hpp"
#include "server/auth/login_guards.hpp"
#include "server/auth/saml.hpp"
#include "server/auth/verified_credentials.hpp"

namespace vozarerid::session {
class SessionManager;
}
namespace kelm::async {
class AsyncSemaphore;
}
namespace vozarerid::config {
class Config;
}
namespace kelm::config {
class KelmConfig;
}

namespace vozarerid::auth {

// The options a login reads, taken anew for every attempt: the assembly builds them from the
// option table and the global configuration, and again on every reload.
struct AuthOptions {
  bool allow_host_key_only_auth = false;
  bool recover_clients = false;
  bool update_ip = true;
  // Of "client", "depot", "user".
  std::vector<std::string> client_cert_auth;
  // "inactive", "totp_optional" or "totp_mandatory".
  std::string multi_factor_auth = "inactive";
  std::int64_t totp_tolerance = 0;
  std::vector<std::string> disabled_auth_methods;
  // Resolved group names; empty: every group.
  std::vector<std::string> auth_allowed_groups;
  std::string database_password_hashing_method = "argon2id";
  std::optional<std::string> database_password_hash_migration;
  // Lower-cased group names of the global configuration.
  std::string admin_group = "kelmadmin";
  std::string read_only_group;
  std::string file_admin_group = "kelmfileadmins";
  // The LDAP module's settings (global configuration "ldap_auth").
  LdapSettings ldap;
  SamlOptions saml;
  GuardOptions guards;

  static AuthOptions from_config(const config::Config& config, kelm::config::KelmConfig& global);
  AuthModuleSettings module_settings() const { return {disabled_auth_methods, ldap}; }
};

// The options in force for one worker. Copies share one state; a reload replaces the options as a
// whole, and a reader keeps the set it took.
class AuthOptionsSource {
 public:
  explicit AuthOptionsSource(AuthOptions options);
  std::shared_ptr<const AuthOptions> get() const;
  void update(AuthOptions options) const;

 private:
  std::shared_ptr<std::atomic<std::shared_ptr<const AuthOptions>>> state_;
};

inline constexpr std::string_view kHostKeyOnlyUsername = "<host-key-only-auth>";
inline constexpr std::string_view kNewHostIdHeader = "x-kelm-new-host-id";
inline constexpr std::string_view kMfaOtpHeader = "x-kelm-mfa-otp";

// Who a session is logged in as, and with which rights.
struct Standing {
  bool authenticated = false;
  std::string username;
  bool is_admin = false;
  bool is_read_only = false;
};
Standing standing_of(const session::KELMSession& session);
// Whether a login from `before` to `after` raises the session's rights: a first login, another
// identity, administrator rights gained or read-only lost. Such a login gets a new session id.
bool raises_rights(const Standing& before, const Standing& after);

struct AuthenticatorParts {
  // Unset: the process's unprotected backend.
  BackendCall backend;
  // The options in force; required.
  std::function<AuthOptions()> options;
  // Where the failed logins are counted; required.
  std::optional<redis::RedisAccess> redis;
  // Unset: get_auth_module() of the options' module settings.
  std::function<std::unique_ptr<AuthModule>()> auth_module;
  // Milliseconds since the epoch for the failure counter and TOTP; unset: the system clock.
  FailedLogins::Clock clock;
  // The thread pool for blocking work; unset: the awaiting loop (tests without a pool).
  boost::asio::any_io_executor pool;
  // Where sessions come from; required.
  session::SessionManager* sessions = nullptr;
  std::chrono::milliseconds failure_delay{200};
  // How long verified credentials are remembered (VerifiedCredentials).
  std::chrono::steady_clock::duration credential_lifetime = std::chrono::seconds(60);
};

class Authenticator : public kelm::utils::Tracked<Authenticator> {
 public:
  // The name under which the memory diagnostics may track its instances.
  static constexpr std::string_view kTrackedModule = "vozarerid.auth";
  static constexpr std::string_view kTrackedClass = "Authenticator";

  explicit Authenticator(AuthenticatorParts parts);
  ~Authenticator();

  // Authenticates the request's session (created when the request has none). Raises
  // KelmServiceAuthenticationError (counted), KelmServicePermissionError and connection
  // refusals (not counted) and whatever the backend or Redis raise.
  boost::asio::awaitable<void> authenticate(application::Request& request, std::string username, std::string password,
                                            bool password_is_token = false,
                                            std::optional<std::string> mfa_otp = std::nullopt);

  // Credentials that cannot be read (Basic without ":", no base64 or UTF-8): after the same
  // user-agent and block checks as a login, a KelmServiceAuthenticationError with `reason`,
  // counted as a failed login.
  boost::asio::awaitable<void> refuse_credentials(application::Request& request, std::string reason);

  // The request's session when it has one (of that id, when an id is given); otherwise the
  // session manager's (a new one only without id), made the request's unauthenticated session.
  boost::asio::awaitable<std::shared_ptr<session::KELMSession>> ensure_session(
      application::Request& request, std::optional<std::string> session_id = std::nullopt);
  // ensure_session, then the user-agent and block checks.
  boost::asio::awaitable<void> pre_authenticate(application::Request& request,
                                                std::optional<std::string> session_id = std::nullopt);
  // The checks of a login that do not look at the secret, for a request that goes on in the
  // session its credentials logged in lately: the user agent and console version of this request,
  // and that its address is not blocked.
  boost::asio::awaitable<void> recheck(application::Request& request);
  // Records a user's login (lastLogin, or a new user record); an administrator's privilege
  // configs follow (user_rights.hpp).
  boost::asio::awaitable<void> post_user_authenticate(application::Request& request);
  // Completes a login: "Not authenticated" unless the session is authenticated, the
  // administration networks of an administrator, the address's limit of authenticated sessions
  // (HttpError 403), then the session is stored. A refused session is left unauthenticated.
  boost::asio::awaitable<void> post_authenticate(application::Request& request);

  const FailedLogins& failed_logins() const { return failed_logins_; }

  // Basic credentials that logged a session in from an address are remembered for a short time
  // with that session's id, so that a caller who sends them on every call (without the session's
  // cookie) goes on in that session instead of opening one per call. What is remembered stands for
  // the secret check only: each such call still passes the user-agent, console-version and block
  // checks (pre_authenticate) and sets the session's lifetime, and logins by a one-time password
  // or a TOTP code are never remembered for another call. The password hash they were checked
  // against is remembered apart (keyed with the hash, so a changed hash is checked anew).
  std::optional<std::string> remembered_session(std::string_view client, std::string_view username,
                                                std::string_view password);
  void remember_session(std::string_view client, std::string_view username, std::string_view password,
                        std::string session_id);
  void forget_session(std::string_view client, std::string_view username, std::string_view password);
  AuthOptions options() const;

  // The turn of one Basic login of some credentials from an address: the requests that bring the
  // same credentials meanwhile wait for it, then find its session remembered (or log in after
  // it), instead of each checking the secret and opening a session beside it. Given back when
  // destroyed; used on the loop only.
  class LoginTurn {
   public:
    LoginTurn(Authenticator& owner, std::string key);
    LoginTurn(const LoginTurn&) = delete;
    LoginTurn& operator=(const LoginTurn&) = delete;
    ~LoginTurn();

   private:
    Authenticator& owner_;
    std::string key_;
  };
  // Waits while a turn of these credentials from `client` is held, then takes it.
  boost::asio::awaitable<std::unique_ptr<LoginTurn>> login_turn(std::string_view client, std::string_view username,
                                                                std::string_view password);

 private:
  // The backend call the composition root gave; std::logic_error "No backend for authentication"
  // without one.
  const BackendCall& backend_call() const;
  // Runs an attempt in a place taken for the client address (FailedLogins::begin_attempt); a
  // KelmServiceAuthenticationError of it is logged, counted for the client
  // address and re-raised after the failure delay.
  boost::asio::awaitable<void> counted(application::Request& request, boost::asio::awaitable<void> attempt);
  boost::asio::awaitable<void> refuse_after_checks(application::Request& request, std::string reason);
  boost::asio::awaitable<void> run_authentication(application::Request& request, std::string username,
                                                  std::string password, bool password_is_token,
                                                  std::optional<std::string> mfa_otp);
  boost::asio::awaitable<void> authenticate_host(application::Request& request, const AuthOptions& options,
                                                 const Standing& before);
  boost::asio::awaitable<void> authenticate_user(application::Request& request, const AuthOptions& options,
                                                 const Standing& before, bool is_token,
                                                 std::optional<std::string> mfa_otp);
  // Before the outcome of a login is written: a login that raises the session's rights continues
  // in a copy under a new id (SessionManager::renew_id), made the request's session, so that an
  // id known before the login (planted by someone else) never becomes a logged-in session.
  boost::asio::awaitable<void> renew_if_raised(application::Request& request, const Standing& before,
                                               const Standing& after);
  boost::asio::awaitable<boost::asio::any_io_executor> pool() const;

  AuthenticatorParts parts_;
  FailedLogins failed_logins_;
  VerifiedCredentials verified_;
  // User logins whose password hash may be computed at once (kelm::crypto::kMaxConcurrentArgon2).
  std::unique_ptr<kelm::async::AsyncSemaphore> verifications_;
  // The login turns held, by digest of address and credentials (LoginTurn).
  struct TurnWaiters;
  std::unordered_map<std::string, std::shared_ptr<TurnWaiters>> login_turns_;
};

// The common name of the connection's TLS client certificate, or none.
std::optional<std::string> get_peer_cert_common_name(const application::Request& request);

// Whether `code` is a TOTP code (RFC 6238: SHA-1, 6 digits, 30 s) of the base32 secret at
// `unix_seconds`, accepting `tolerance` steps before and after.
bool verify_totp(std::string_view base32_secret, std::string_view code, std::int64_t unix_seconds,
                 std::int64_t tolerance);
// The TOTP code of the base32 secret at that time (tests, set-up checks).
std::string totp_code(std::string_view base32_secret, std::int64_t unix_seconds);

// How a host login finds its host from the user name it was given: by host key alone (option
// allow-host-key-only-auth), by hardware address ("{hardware_address}" or the address itself), by
// system UUID ("{system_uuid}") or by host id ("{host_id}" and trailing dots removed). `username`
// is the name the session gets. KelmServiceAuthenticationError when a marker's value is no
// hardware address or UUID.
struct HostLookup {
  std::string username;
  std::string attribute;
  std::string value;
  bool ignore_case = true;
  std::optional<session::AuthenticationMethod> method;
};
HostLookup host_lookup(std::string_view username, std::string_view password, bool host_key_only);

// Equality of two secrets in time that does not depend on where they differ.
bool secrets_equal(std::string_view a, std::string_view b);

// A filter value that selects by equality only: none for a text that the object filter would
// read as a wildcard ("*") or a comparison ("<", ">"); such a credential matches nothing.
std::optional<std::string> exact_filter_value(std::string_view text);

}  // namespace vozarerid::auth
