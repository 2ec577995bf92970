/*
 * Erases entries from the application's route list in place, selecting them either by the exact
 * full paths of a router or by a path prefix. Both ways go through one helper that checks the
 * route kind first, so other kinds stay whatever their path.
 */
#include "server/utils/routes.hpp"

#include <algorithm>
#include <set>
#include <string>

namespace vozarerid::utils {
namespace {

using application::Route;
using application::RouteKind;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The size check must come first: std::equal reads as many characters from `text` as `prefix` has.
// An empty prefix matches every text.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

template <typename Predicate>
void remove_http_routes(application::VozareridApp& app, Predicate matches) {
  std::erase_if(app.routes, [&](const Route& route) { return route.kind == RouteKind::http && matches(route.path); });
}

}  // namespace

void remove_router(application::VozareridApp& app, const application::Router& router, std::string_view router_prefix) {
  // Full paths are gathered before erasing; they are compared exactly, case included.
  std::set<std::string, std::less<>> paths;
  for (const auto& route : router.routes) {
    if (route.kind == RouteKind::http) paths.insert(std::string(router_prefix) + route.path);
  }
  remove_http_routes(app, [&](const std::string& path) { return paths.contains(path); });
}

void remove_route_path(application::VozareridApp& app, std::string_view path) {
  remove_http_routes(app, [&](const std::string& route_path) { return starts_with_ignoring_case(route_path, path); });
}

}  // namespace vozarerid::utils
