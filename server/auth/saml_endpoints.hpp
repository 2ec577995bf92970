#pragma once
// The SAML routes below "/auth/saml": our metadata, the start of a login (a redirect to the
// identity provider), the assertion consumer, and single logout. The start and the consumer take
// a session named by its id (the console logs in through the user's browser) only from the
// address that the session was made for, and the start only while that session is young and not
// yet authenticated: otherwise a stranger could have a victim's sign-on authenticate his session.

#include <chrono>
#include <cstdint>

#include "server/application/app.hpp"
#include "server/auth/login_endpoints.hpp"

namespace vozarerid::auth {

// A session id handed to the login start must name a session made this recently.
inline constexpr std::int64_t kSamlSessionMaxAge = 300;
// The session expiry of an assertion that states none.
inline constexpr std::int64_t kSamlDefaultSessionSeconds = 3600;

// Adds the routes (relative to "/auth") to the router.
void add_saml_routes(application::Router& router, const LoginEndpointParts& parts);

// The answer of a successful login for the redirect target: the close-window page, or a page that
// moves the browser on at once (meta refresh, the target HTML-escaped).
std::string saml_login_success_page(std::string_view target);

}  // namespace vozarerid::auth
