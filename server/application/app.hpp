#pragma once
// The web application object of a worker process: its route list, its ordered middleware list,
// its start-up and shutdown steps and the registry of the worker's open connections.
//
// The HTTP server (server/http) turns the bytes of a connection into a `Request`, hands it with a
// `Responder` to `handle` and sends what the responder is given; nothing here touches a socket,
// so handlers and middlewares are tested by calling them. A request passes the middlewares in list
// order (outermost first); the last one hands it to the first route that matches its path.
//
// Later parts of the daemon add to these lists (a session middleware, the JSON-RPC endpoint, the
// message-bus broker); there is no second chain. The lists are used from the worker's event
// loop thread only. Removing a route stops the worker from serving its path. The application
// state is followed by the process's state manager (server/appstate), not here.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/application/connections.hpp"
#include "server/application/http_types.hpp"

namespace vozarerid::application {

// The rest of the chain after a middleware: the next middleware, or the route.
using Endpoint = std::function<boost::asio::awaitable<void>(Request&, Responder&)>;
// A middleware may answer itself (not calling `next`), change the request before calling
// `next`, or register a response-start hook on the responder to change the answer's head.
using Middleware = std::function<boost::asio::awaitable<void>(Request&, Responder&, const Endpoint& next)>;
// A WebSocket endpoint gets the opening request before it is accepted: it may refuse it (an
// HTTP answer, or kelm::exceptions::HttpError, which the session middleware turns into the
// answer), then accepts it with `responder.accept_websocket` and ends the connection by returning.
using WebSocketEndpoint = std::function<boost::asio::awaitable<void>(Request&, Responder&)>;
// Serves a connection that was accepted without checks.
using WebSocketHandler = std::function<boost::asio::awaitable<void>(Request&, std::shared_ptr<WebSocket>)>;
// The endpoint that accepts every opening request and hands the connection to `handler`.
WebSocketEndpoint accept_websocket_with(WebSocketHandler handler);

// What the head of a request tells before its body is read: whether the request comes with
// credentials or a logged-in session, and so may send a large body.
enum class HeadAccess : std::uint8_t { unauthenticated, authenticated };
// A middleware's answer for a request of which only the head has been read (`body` empty). The
// checks run in the middlewares' order on one copy of the head, which each may adjust as it would
// the request (the client's address behind a proxy).
using HeadCheck = std::function<boost::asio::awaitable<HeadAccess>(Request& head)>;

struct NamedMiddleware {
  std::string name;
  Middleware run;
  // Unset: the middleware has no say on the head.
  HeadCheck head = {};
};

enum class RouteKind : std::uint8_t {
  http,       // an HTTP endpoint
  websocket,  // a WebSocket endpoint
  mount,      // a mounted sub-application (static files, add-on applications): the path and below
};

struct Route {
  Route() = default;
  Route(RouteKind kind_, std::string path_, std::vector<std::string> methods_ = {}, Endpoint handler_ = {},
        WebSocketEndpoint websocket_ = {})
      : kind(kind_),
        path(std::move(path_)),
        methods(std::move(methods_)),
        handler(std::move(handler_)),
        websocket(std::move(websocket_)) {}

  RouteKind kind = RouteKind::http;
  std::string path;
  // Methods an HTTP route answers ("GET", "POST"); empty: every method.
  std::vector<std::string> methods;
  // HTTP routes and mounts.
  Endpoint handler;
  // WebSocket routes.
  WebSocketEndpoint websocket;
  // HTTP routes and mounts: the handler is called once the head is read and pulls the body from
  // `Request::body_stream` as it arrives, instead of finding it whole in `Request::body`.
  bool streamed_body = false;
  // WebSocket routes: also the paths below "<path>/", as a mount serves them.
  bool below = false;

  // Whether `path` (a request path) is served by this route: equal for HTTP and WebSocket routes,
  // equal or below "<path>/" for mounts and WebSocket routes marked `below`.
  bool matches_path(std::string_view request_path) const;
};

// Routes defined together and added to the application below a prefix (an add-on's routes lie
// below "/addons/<add-on id>"); the paths here are relative to that prefix.
struct Router {
  std::vector<Route> routes;
};

using LifespanStep = std::function<boost::asio::awaitable<void>()>;

class VozareridApp {
 public:
  VozareridApp() = default;
  VozareridApp(const VozareridApp&) = delete;
  VozareridApp& operator=(const VozareridApp&) = delete;

  std::vector<Route> routes;
  std::vector<NamedMiddleware> middlewares;
  // Run in order by the worker before it accepts connections, and after its last one closed.
  std::vector<LifespanStep> startup_steps;
  std::vector<LifespanStep> shutdown_steps;
  // The worker's open connections (HTTP and WebSocket).
  ConnectionRegistry connections;

  void add_route(std::string path, Endpoint handler, std::vector<std::string> methods = {});
  void add_websocket_route(std::string path, WebSocketEndpoint endpoint);
  // A WebSocket route for the path and every path below it.
  void add_websocket_mount(std::string path, WebSocketEndpoint endpoint);
  void mount(std::string path, Endpoint handler);
  void include_router(const Router& router, std::string_view prefix);
  void add_middleware(std::string name, Middleware middleware, HeadCheck head = {});

  // Runs the request through the middlewares and the first matching route. A path that no route
  // serves is answered with 404, a method that the route does not answer with 405. A WebSocket
  // request that reaches a WebSocket route is handed to its endpoint, which accepts it.
  boost::asio::awaitable<void> handle(Request& request, Responder& responder) const;
  // Asked by the server once a request's head is read, before its body: unauthenticated when a
  // middleware's head check says so, authenticated when none has a head check (nothing in this
  // application authenticates).
  boost::asio::awaitable<HeadAccess> check_head(const Request& head) const;
  // Whether the route that serves `head` streams its body (`Route::streamed_body`).
  bool streams_body(const Request& head) const;

  boost::asio::awaitable<void> startup() const;
  boost::asio::awaitable<void> shutdown() const;

  // Set by the application set-up, so that it runs once.
  bool application_setup_done = false;
  // The pool for blocking work of the endpoints (run_blocking); set by the worker.
  boost::asio::any_io_executor blocking_executor;

 private:
  boost::asio::awaitable<void> call_middleware(std::size_t index, Request& request, Responder& responder) const;
  boost::asio::awaitable<void> dispatch(Request& request, Responder& responder) const;
};

}  // namespace vozarerid::application
