#pragma once
// The web application object of a worker process and its route list. A worker serves exactly
// the paths of the entries in `routes`: removing an entry stops the worker from serving it.
// The route list is used from the worker's event loop only.

#include <cstdint>
#include <string>
#include <vector>

namespace vozarerid::application {

enum class RouteKind : std::uint8_t {
  http,       // an HTTP endpoint
  websocket,  // a WebSocket endpoint
  mount,      // a mounted sub-application (static files, add-on applications)
};

struct Route {
  RouteKind kind = RouteKind::http;
  std::string path;
};

// Routes defined together and added to the application below a prefix (an add-on's routes lie
// below "/addons/<add-on id>"); the paths here are relative to that prefix.
struct Router {
  std::vector<Route> routes;
};

class VozareridApp {
 public:
  std::vector<Route> routes;
};

}  // namespace vozarerid::application
