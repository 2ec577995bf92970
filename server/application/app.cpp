/*
 * Takes a request through the middleware chain and on to a route. handle starts the chain at index
 * 0, each middleware receives a closure that continues at the next index, and past the last one
 * dispatch scans the routes in list order. The first route that fits both the path and the kind of
 * request decides the answer, so the order of registration matters. check_head and streams_body
 * work on the head alone and consult the same two lists.
 */
#include "server/application/app.hpp"

#include <algorithm>

namespace vozarerid::application {

bool Route::matches_path(std::string_view request_path) const {
  if (kind != RouteKind::mount && !below) return request_path == path;
  // A prefix counts only at a segment boundary: a mount at "/static" serves "/static" and
  // "/static/a" but not "/statics", where the next character is 's'. The size comparison has to
  // come before the index, which would otherwise point past the end for an equal path.
  if (!request_path.starts_with(path)) return false;
  return request_path.size() == path.size() || path.ends_with('/') || request_path[path.size()] == '/';
}

void VozareridApp::add_route(std::string path, Endpoint handler, std::vector<std::string> methods) {
  routes.push_back(Route{RouteKind::http, std::move(path), std::move(methods), std::move(handler), {}});
}

WebSocketEndpoint accept_websocket_with(WebSocketHandler handler) {
  return [handler = std::move(handler)](Request& request, Responder& responder) -> boost::asio::awaitable<void> {
    auto websocket = co_await responder.accept_websocket();
    co_await handler(request, std::move(websocket));
  };
}

void VozareridApp::add_websocket_route(std::string path, WebSocketEndpoint endpoint) {
  routes.push_back(Route{RouteKind::websocket, std::move(path), {}, {}, std::move(endpoint)});
}

void VozareridApp::add_websocket_mount(std::string path, WebSocketEndpoint endpoint) {
  Route route{RouteKind::websocket, std::move(path), {}, {}, std::move(endpoint)};
  route.below = true;
  routes.push_back(std::move(route));
}

void VozareridApp::mount(std::string path, Endpoint handler) {
  routes.push_back(Route{RouteKind::mount, std::move(path), {}, std::move(handler), {}});
}

void VozareridApp::include_router(const Router& router, std::string_view prefix) {
  // Each route is copied, so the router keeps its relative paths and can be included again below
  // another prefix. With "/addons/x", the path "/api" becomes "/addons/x/api"; flags such as
  // streamed_body travel with the copy.
  for (Route route : router.routes) {
    route.path = std::string(prefix) + route.path;
    routes.push_back(std::move(route));
  }
}

void VozareridApp::add_middleware(std::string name, Middleware middleware, HeadCheck head) {
  middlewares.push_back(NamedMiddleware{std::move(name), std::move(middleware), std::move(head)});
}

boost::asio::awaitable<HeadAccess> VozareridApp::check_head(const Request& head) const {
  // The checks share this copy, so a later one sees what an earlier one adjusted, while the
  // caller's request stays unchanged.
  Request checked = head;
  for (const NamedMiddleware& middleware : middlewares) {
    if (middleware.head && co_await middleware.head(checked) == HeadAccess::unauthenticated) {
      co_return HeadAccess::unauthenticated;
    }
  }
  co_return HeadAccess::authenticated;
}

bool VozareridApp::streams_body(const Request& head) const {
  if (head.websocket) return false;
  for (const Route& route : routes) {
    // Follows the choice dispatch makes for a plain request, except that the method is not looked
    // at: a streaming route is reported even when dispatch will answer 405.
    if (route.kind == RouteKind::websocket || !route.matches_path(head.path)) continue;
    return route.streamed_body;
  }
  return false;
}

boost::asio::awaitable<void> VozareridApp::handle(Request& request, Responder& responder) const {
  co_await call_middleware(0, request, responder);
}

boost::asio::awaitable<void> VozareridApp::call_middleware(std::size_t index, Request& request,
                                                           Responder& responder) const {
  if (index >= middlewares.size()) {
    co_await dispatch(request, responder);
    co_return;
  }
  // With two middlewares, indexes 0 and 1 run them and index 2 reaches dispatch. The closure lives
  // in this coroutine's frame, so a middleware may use the reference only until its own coroutine
  // ends.
  const Endpoint next = [this, index](Request& r, Responder& s) { return call_middleware(index + 1, r, s); };
  co_await middlewares[index].run(request, responder, next);
}

boost::asio::awaitable<void> VozareridApp::dispatch(Request& request, Responder& responder) const {
  for (const Route& route : routes) {
    if (!route.matches_path(request.path)) continue;
    if (route.kind == RouteKind::websocket) {
      // A plain request to a WebSocket path finds no HTTP route there.
      if (!request.websocket) continue;
      co_await route.websocket(request, responder);
      co_return;
    }
    if (request.websocket) continue;
    // The first route that fits the path also settles the method: a later route for the same path
    // is not tried, so all methods of a path belong in one route.
    if (!route.methods.empty() &&
        std::find(route.methods.begin(), route.methods.end(), request.method) == route.methods.end()) {
      Response not_allowed = text_response(405, "Method Not Allowed");
      co_await responder.send(std::move(not_allowed));
      co_return;
    }
    co_await route.handler(request, responder);
    co_return;
  }
  // Named: g++ 12 destroys some temporaries of a co_await expression twice.
  Response not_found = text_response(404, "Not Found");
  co_await responder.send(std::move(not_found));
}

boost::asio::awaitable<void> VozareridApp::startup() const {
  // Each step finishes before the next one starts, and an exception from a step leaves the
  // remaining ones unrun.
  for (const auto& step : startup_steps) co_await step();
}

boost::asio::awaitable<void> VozareridApp::shutdown() const {
  // Runs in list order, not in reverse of start-up, so steps that depend on each other must be
  // added in the order they are to stop.
  for (const auto& step : shutdown_steps) co_await step();
}

}  // namespace vozarerid::application
