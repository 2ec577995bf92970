#pragma once
// Removing HTTP routes from the web application, for add-ons that drop their routes (below
// "/addons/<add-on id>") when they are unloaded. Mounted sub-applications and WebSocket routes
// are left alone. Called from the worker's event loop, like every change of the route list.

#include <string_view>

#include "server/application/app.hpp"

namespace vozarerid::utils {

// Removes every HTTP route whose path is `router_prefix` followed by the path of one of the
// router's HTTP routes.
void remove_router(application::VozareridApp& app, const application::Router& router, std::string_view router_prefix);

// Removes every HTTP route whose path begins with `path`, compared without regard to case.
void remove_route_path(application::VozareridApp& app, std::string_view path);

}  // namespace vozarerid::utils
