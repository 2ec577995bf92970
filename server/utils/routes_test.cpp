/*
 * Runs both removal functions on small hand-made route lists and compares the paths that remain,
 * in order. The lists mix HTTP routes with WebSocket and mount entries below the same prefix,
 * which must survive.
 */
#include "server/utils/routes.hpp"

#include <gtest/gtest.h>

namespace vozarerid::utils {
namespace {

using application::Route;
using application::RouteKind;
using application::VozareridApp;

std::vector<std::string> paths(const VozareridApp& app) {
  std::vector<std::string> result;
  for (const auto& route : app.routes) result.push_back(route.path);
  return result;
}

TEST(RemoveRoutePathTest, RemovesHttpRoutesBelowThePathIgnoringCase) {
  VozareridApp app;
  app.routes = {
      {RouteKind::http, "/admin"},
      {RouteKind::http, "/addons/demo"},
      {RouteKind::http, "/Addons/Demo/x"},
      {RouteKind::http, "/addons/demo/y"},
      {RouteKind::http, "/addons/DEMO/z"},
      {RouteKind::http, "/addon"},
      {RouteKind::websocket, "/addons/demo/ws"},
      {RouteKind::mount, "/addons/demo/static"},
      {RouteKind::http, "/rpc"},
  };
  // Four routes go, in three spellings of the prefix. "/addon" stays because it is shorter than
  // the prefix, the WebSocket and mount entries because of their kind.
  remove_route_path(app, "/addons/demo");
  EXPECT_EQ(paths(app), (std::vector<std::string>{"/admin", "/addon", "/addons/demo/ws", "/addons/demo/static", "/rpc"}));
}

TEST(RemoveRouterTest, RemovesTheRoutersHttpRoutesBelowItsPrefix) {
  application::Router router;
  router.routes = {{RouteKind::http, "/"}, {RouteKind::http, "/status"}, {RouteKind::websocket, "/ws"}};
  VozareridApp app;
  app.routes = {
      {RouteKind::http, "/addons/demo/"},      {RouteKind::http, "/addons/demo/status"},
      {RouteKind::http, "/addons/demo/other"}, {RouteKind::websocket, "/addons/demo/ws"},
      {RouteKind::http, "/status"},            {RouteKind::http, "/addons/demo/status"},
  };
  // The router yields "/addons/demo/" and "/addons/demo/status"; the latter is listed twice and
  // both entries go. "/status" stays because it lacks the prefix, "/addons/demo/other" because the
  // router does not have it.
  remove_router(app, router, "/addons/demo");
  EXPECT_EQ(paths(app), (std::vector<std::string>{"/addons/demo/other", "/addons/demo/ws", "/status"}));
}

}  // namespace
}  // namespace vozarerid::utils
