#pragma once
// The session middleware: the innermost entry of the application's middleware list. For every
// HTTP request and WebSocket connection it refuses clients during maintenance and outside the
// allowed networks, decides the access role of every path the request names (request_access.hpp),
// finds or creates the client's session, authenticates from the Authorization header when needed,
// enforces the administrator role (read-only administrators only read) and adds the session's
// headers to the answer. It is also the one place where an error that leaves
// a request becomes an HTTP answer or a WebSocket refusal; the mapping itself is the common one
// (common/exceptions/error_answer.hpp), this only formats it.
//
// One middleware per worker, used on the worker's event loop. It keeps no state of its own
// besides its public path prefixes; the options it reads per request come from getters that the
// assembly builds over the options in force, so a reload reaches them.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/exceptions/error_answer.hpp"
#include "server/application/app.hpp"
#include "server/application/app_state.hpp"
#include "server/application/http_types.hpp"
#include "server/auth/authenticator.hpp"

namespace vozarerid::session {
class SessionManager;
struct SessionOptions;
}

namespace vozarerid::auth {

inline constexpr std::string_view kSessionMiddleware = "session";

inline constexpr std::string_view ACCESS_ROLE_PUBLIC = "public";
inline constexpr std::string_view ACCESS_ROLE_AUTHENTICATED = "authenticated";
inline constexpr std::string_view ACCESS_ROLE_ADMIN = "admin";

// The WWW-Authenticate header of 401 answers.
const application::Headers& auth_headers();

struct BasicAuth {
  std::string username;
  std::string password;
};
struct BearerAuth {
  std::string token;
};
using HeaderAuth = std::variant<BasicAuth, BearerAuth>;

// The credentials of the Authorization header; HttpError 401 "Authorization header missing" or
// "Authorization method unsupported" (with WWW-Authenticate unless XMLHttpRequest),
// KelmServiceAuthenticationError for Basic credentials that are no base64, no UTF-8 or hold no
// ":" (the middleware counts these as failed logins). Secrets go to the log filter.
HeaderAuth get_header_auth(const application::Headers& headers);

// The session id of the Cookie header "vozarerid-session", trimmed and lower-cased; none when
// absent.
std::optional<std::string> get_session_id_from_headers(const application::Headers& headers);

// The path on which a session id may come in the query string: the SAML login start, which the
// console opens in the user's browser for the session it waits on.
inline constexpr std::string_view kSamlLoginPath = "/auth/saml/login";
// The "session_id" query parameter on that path; none on every other path.
std::optional<std::string> session_id_from_query(std::string_view path, std::string_view query);

// "public", "authenticated" or "admin" for a path and method, given the public prefixes.
std::string_view required_access_role(std::string_view path, std::string_view method,
                                      const std::vector<std::string>& public_path);

// The public prefixes of the daemon's paths for option disabled-features.
std::vector<std::string> default_public_paths(const std::vector<std::string>& disabled_features);

// The answer to an error of this request: the common mapping, told whether the caller is a
// script's XMLHttpRequest and whether the request is a client's routine probe.
kelm::exceptions::ErrorAnswer error_answer(const std::exception_ptr& error, const application::Request& request);

// The "x-kelm-error" value: the first 64 characters of the text, without control characters.
std::string error_header_value(std::string_view text);
// The close of a refused WebSocket: 1008, 1011 for 500, 1013 for 503 (with the Retry-After line);
// the reason cut to the protocol's 123 bytes on a character boundary.
struct WebSocketClose {
  std::uint16_t code = 1008;
  std::string reason;
};
WebSocketClose websocket_close_for(int status, std::string_view text, std::optional<std::string_view> retry_after);

// The add-on hooks of the middleware; add-ons fill them, until then no add-on matches.
class AddonRequestHandler {
 public:
  virtual ~AddonRequestHandler() = default;
  // True when the add-on answered.
  virtual boost::asio::awaitable<bool> handle_request(application::Request& request,
                                                      application::Responder& responder) = 0;
  virtual boost::asio::awaitable<bool> handle_request_exception(const std::exception_ptr& error,
                                                                application::Request& request,
                                                                application::Responder& responder) = 0;
};
// The add-on of a path ("/addons/<id>..."), or null.
using AddonLookup = std::function<std::shared_ptr<AddonRequestHandler>(std::string_view path)>;

struct SessionMiddlewareSettings {
  std::vector<std::string> public_path;
  // The process's application state; unset: always normal.
  std::function<std::shared_ptr<const application::AppState>()> app_state;
  session::SessionManager* sessions = nullptr;
  Authenticator* authenticator = nullptr;
  // Where the network decisions run; unset: on the loop.
  boost::asio::any_io_executor pool;
  // Option networks, read for every request (a reload may change them); required.
  std::function<std::vector<std::string>()> networks;
  // The file-admin group (lower-cased), read for every request; required.
  std::function<std::string()> file_admin_group;
  AddonLookup addons;
};

class SessionMiddleware {
 public:
  explicit SessionMiddleware(SessionMiddlewareSettings settings);

  boost::asio::awaitable<void> operator()(application::Request& request, application::Responder& responder,
                                          const application::Endpoint& next) const;

  boost::asio::awaitable<void> handle_request(application::Request& request, application::Responder& responder,
                                              const application::Endpoint& next) const;
  boost::asio::awaitable<void> handle_request_exception(std::exception_ptr error, application::Request& request,
                                                        application::Responder& responder) const;
  // The answer on a request's head, before its body is read: authenticated when it brings the id
  // of a stored, logged-in session, or Basic credentials that logged in a session that still
  // stands (remembered by the authenticator), or Basic credentials that log in now when the head
  // declares a body length (the server asks only when it is above the small limit; a failure
  // is counted here, and the body is refused unread). An Authorization header alone counts for
  // nothing.
  // `handle_request` still checks both before any handler sees the request; this only lets such
  // requests send large bodies.
  boost::asio::awaitable<application::HeadAccess> check_head(application::Request& head) const;

 private:
  std::vector<std::string> networks() const;
  // Whether the session of that id is stored and logged in (as `username`, when given).
  boost::asio::awaitable<bool> session_logged_in(const std::string& client, const std::string& session_id,
                                                 std::optional<std::string> username) const;

  SessionMiddlewareSettings settings_;
};

// What a worker needs for its sessions and logins, owned together.
struct SessionLayer {
  std::unique_ptr<session::SessionManager> sessions;
  std::unique_ptr<Authenticator> authenticator;
  std::shared_ptr<const SessionMiddleware> middleware;
  ~SessionLayer();
};

struct SessionLayerSettings {
  // The worker's thread pool.
  boost::asio::any_io_executor pool;
  // The login options in force; a reload updates them. Required.
  std::optional<AuthOptionsSource> options;
  // The worker's Redis; required.
  std::optional<redis::RedisAccess> redis;
  // The public path prefixes (default_public_paths of option disabled-features).
  std::vector<std::string> public_path;
  // The session store's options; unset: the session manager's own default.
  std::function<session::SessionOptions()> session_options;
  // Unset: the process's unprotected backend.
  BackendCall backend;
  // The add-on of a request path; unset: none.
  AddonLookup addons;
  // This process's application state; unset: no maintenance answers.
  std::function<std::shared_ptr<const application::AppState>()> app_state;
  // Session versions kept in the worker, current through Redis's key tracking (the session
  // manager's `cache_versions`); its connection keeps the loop busy until the shutdown.
  bool cache_session_versions = true;
};

// Adds the session middleware as the innermost entry of the application's list, with a session
// manager and an authenticator for this worker; the session manager's task runs from the
// application's start-up to its shutdown. The layer must outlive the application's use.
std::shared_ptr<SessionLayer> install_session_middleware(application::VozareridApp& app,
                                                         SessionLayerSettings settings);

}  // namespace vozarerid::auth
