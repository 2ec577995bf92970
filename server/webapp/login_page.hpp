#pragma once
// The login page: the template "login.html" of the templates directory, rendered with the
// request, option multi-factor-auth and whether single sign-on is set up. Blocking (reads the file).

#include <string>

#include "server/application/http_types.hpp"

namespace vozarerid::webapp {

struct CoreRouteOptions;

// std::runtime_error naming the file when the template cannot be read.
std::string render_login_page(const CoreRouteOptions& options, const application::Request& request);

}  // namespace vozarerid::webapp
