#pragma once
// The endpoints under "/auth" that let browsers and programs log in and out explicitly, get a
// session id, and ask or wait until their session is authenticated (the console's single sign-on
// waits there while the browser logs in). They answer in the REST form (server/rest); the session
// middleware has given every "/auth" request its session before they run.

#include <chrono>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "server/application/app.hpp"
#include "server/redis/redis_access.hpp"

namespace vozarerid::session {
class SessionManager;
}

namespace vozarerid::auth {

class Authenticator;

// Longest wait of "/auth/wait_authenticated", whatever the body asks for.
inline constexpr std::chrono::seconds kMaxAuthenticatedWait{120};

// The wait that the body {"wait_time": <seconds>} asks for, at most kMaxAuthenticatedWait; no,
// unreadable or negative: none. Capped, so that a public request cannot hold a connection long.
std::chrono::milliseconds authenticated_wait(std::string_view body);

struct LoginEndpointParts {
  session::SessionManager* sessions = nullptr;
  Authenticator* authenticator = nullptr;
  // Between two looks at the stored session while waiting.
  std::chrono::milliseconds wait_step{1000};
  // Where SAML messages are built and checked; unset: on the loop (tests).
  boost::asio::any_io_executor pool{};
  // Where SAML logins record the assertions they took; required for SAML logins.
  std::optional<redis::RedisAccess> redis{};
};

// The routes, relative to "/auth" (the SAML routes from saml_endpoints.hpp included).
application::Router login_router(LoginEndpointParts parts);
// Mounts the router under "/auth".
void auth_setup(application::VozareridApp& app, LoginEndpointParts parts);

}  // namespace vozarerid::auth
