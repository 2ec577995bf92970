#pragma once
// The web application that every worker serves, assembled in two stages:
// - `add_core_routes` and `mount_static` (when the worker builds its application): "/", "/login",
//   "/favicon.ico", the two certificate downloads, the administrators' WebSockets and "/static";
// - `application_setup` (once, during the start-up): the backends of the process, then the
//   routers of the other parts in their fixed order, some on a configuration server only.
// `assemble_worker_app` adds both and the start-up and shutdown steps of the application (backends,
// the Redis check, the message-bus services, the per-logger levels) and the backend's reload on
// SIGHUP. Routes and steps are used on the worker's event loop; backend work runs in its pool.

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/application/app.hpp"
#include "server/backend/framework/method_group.hpp"

namespace vozarerid::worker {
class WorkerServer;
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

  static CoreRouteOptions from_config();
};

// Rows 1 to 5 of the route table. `options` is asked for every request; `pool` reads files.
void add_core_routes(application::VozareridApp& app, std::function<CoreRouteOptions()> options,
                     boost::asio::any_io_executor pool);
// "/static" from `static_dir`, or the warning "Static dir '<dir>' not found" when it is missing.
void mount_static(application::VozareridApp& app, const std::filesystem::path& static_dir,
                  boost::asio::any_io_executor pool);

// A message-bus service of the worker (JSON-RPC over the bus, terminals, processes, file
// transfers): started in registration order at start-up, stopped in the same order at shutdown.
struct BusService {
  std::string name;
  std::function<boost::asio::awaitable<void>()> startup;
  std::function<boost::asio::awaitable<void>()> shutdown;
};
// Register before the worker starts its application.
void register_bus_service(BusService service);
const std::vector<BusService>& bus_services();

struct ApplicationSettings {
  // "configserver" or "depotserver"; empty: a server without a role.
  std::string server_role = {};
  std::vector<std::string> disabled_features = {};
  boost::asio::any_io_executor pool = {};
  int worker_num = 0;
  std::function<void(std::string_view metric, double value)> add_metric = {};
  // Mounts "/auth" (after "/rpc"); unset: none.
  std::function<void(application::VozareridApp&)> mount_auth = {};
  // Loads the add-ons, after the daemon's own routers so that an add-on never shadows them; unset:
  // none.
  std::function<void()> load_addons = {};

  static ApplicationSettings from_config();
};

// Creates the unprotected and then the protected backend (in the pool) and mounts the routers;
// does nothing when it ran before for this application.
boost::asio::awaitable<void> application_setup(application::VozareridApp& app, const ApplicationSettings& settings);

// The worker's whole application on top of the middlewares the worker installed.
void assemble_worker_app(application::VozareridApp& app, worker::WorkerServer& server,
                         std::span<const backend::rpc::MethodGroup> groups);
// Installs the process's backend factory of a worker: settings from the options with this worker's
// id (also named by the pooled service clients), the method groups of the composition root, and one
// message-bus event sink for both flavours.
void install_worker_backends(const std::string& worker_id, std::span<const backend::rpc::MethodGroup> groups);

}  // namespace vozarerid::webapp
