#pragma once
// The web application that every worker serves, assembled in two stages:
// - `add_core_routes` and `mount_static` (when the worker builds its application): "/", "/login",
//   "/favicon.ico", the two certificate downloads, the administrators' WebSockets and "/static";
// - `application_setup` (once, during the start-up): the backends of the process, then the
//   routes that need them, which the composition root lists.
// `assemble_worker_app` adds the start-up and shutdown steps of the application (backends, the
// Redis check, the message-bus services, the per-logger levels) and the backend's reload on
// SIGHUP. Routes and steps are used on the worker's event loop; backend work runs in its pool.
// The composition root hands in the parts, so nothing here reaches for a process-wide object.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/application/app.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/redis/redis_access.hpp"

namespace vozarerid::backend {
class Backend;
enum class Flavour;
}
namespace vozarerid::config {
class Config;
}
namespace vozarerid::jsonrpc {
struct JsonRpcServices;
}
namespace vozarerid::ssl {
class CaCertCache;
}
namespace vozarerid::worker {
class WorkerServer;
class Worker;
}

namespace vozarerid::webapp {

// What the core routes read from the options.
struct CoreRouteOptions {
  // welcome-page
  bool welcome_page = true;
  // admin-networks
  std::vector<std::string> admin_networks;
  // "<static-dir>/templates"
  std::filesystem::path templates_dir;
  // multi-factor-auth
  std::string multi_factor_auth = "inactive";
  // saml-idp-sso-url is set
  bool saml_login_enabled = false;
  static CoreRouteOptions from_config(const config::Config& config);
};

// Rows 1 to 5 of the route table. `options` is asked for every request; `ca_certs` (the process's
// view of the CA file) serves the CA downloads; the log viewer reads the log stream through `redis`
// (the worker's access, which follows a reload); `pool` reads files.
void add_core_routes(application::VozareridApp& app, std::function<CoreRouteOptions()> options,
                     std::shared_ptr<ssl::CaCertCache> ca_certs, const redis::RedisAccess& redis,
                     boost::asio::any_io_executor pool);
// "/static" from `static_dir`, or the warning "Static dir '<dir>' not found" when it is missing.
void mount_static(application::VozareridApp& app, const std::filesystem::path& static_dir,
                  boost::asio::any_io_executor pool);

// A message-bus service of the worker (JSON-RPC over the bus, terminals, processes, file
// transfers): started in list order at start-up, stopped in the same order at shutdown.
struct BusService {
  std::string name;
  std::function<boost::asio::awaitable<void>()> startup;
  std::function<boost::asio::awaitable<void>()> shutdown;
};

// What a worker's application builds once during its start-up and shares with its endpoints, bus
// services, logins and reload and shutdown steps: one backend of each flavour (built in the pool,
// since a configuration server's backend connects to its database) and the JSON-RPC services.
// Written by `application_setup` before the worker accepts connections; read-only afterwards.
struct WorkerParts {
  // Builds the backend of a flavour for the worker's application with the worker's settings and
  // event sink.
  std::function<std::shared_ptr<backend::Backend>(backend::Flavour, application::VozareridApp&)> build_backend;
  std::shared_ptr<backend::Backend> unprotected;
  std::shared_ptr<backend::Backend> protected_;
  std::shared_ptr<const jsonrpc::JsonRpcServices> jsonrpc;
};

// Adds the routes that need the backends, in their order.
using RouteList = std::function<void(application::VozareridApp& app, const WorkerParts& parts)>;

struct ApplicationSettings {
  // "configserver" or "depotserver"; empty: a server without a role.
  std::string server_role = {};
  boost::asio::any_io_executor pool = {};
  int worker_num = 0;
  std::function<void(std::string_view metric, double value)> add_metric = {};
  // Where the backends and the JSON-RPC services go; `build_backend` must be set.
  std::shared_ptr<WorkerParts> parts = {};
  RouteList add_routes = {};
  // The worker's Redis (statistics of the JSON-RPC calls).
  std::optional<redis::RedisAccess> redis = {};
  // The values of option debug-options in force; unset: none.
  std::function<std::vector<std::string>()> debug_options = {};
  // The threads of `pool`: a caller who is no administrator may take half of them at once; 0: no
  // bound.
  std::size_t pool_threads = 0;
};

// Creates the unprotected and then the protected backend (in the pool) and the JSON-RPC services,
// then adds the routes; does nothing when it ran before for this application.
boost::asio::awaitable<void> application_setup(application::VozareridApp& app, const ApplicationSettings& settings);

// What the composition root gives the worker's application.
struct WorkerAppSettings {
  config::Config& config;
  redis::RedisAccess redis;
  std::shared_ptr<WorkerParts> parts;
  // The worker's bus in its Redis: JSON-RPC over the bus reads and answers through it.
  messagebus::Transport bus;
  // Started after JSON-RPC over the bus, in this order.
  std::vector<BusService> bus_services;
  RouteList add_routes = {};
};

// The start-up, shutdown and reload steps of the worker's application.
void assemble_worker_app(application::VozareridApp& app, worker::WorkerServer& server, const worker::Worker& worker,
                         const WorkerAppSettings& settings);

}  // namespace vozarerid::webapp
