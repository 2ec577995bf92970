#pragma once
// The administration interface of a worker: the pages "/admin/" and "/welcome/", the JSON routes
// below "/admin" that the administration page calls, the memory diagnostics below "/admin/memory"
// and the Redis interface below "/redis-interface". Every path below "/admin" and
// "/redis-interface" needs an administrator session (the session layer checks it before a route
// runs); "/welcome" is public and checks option admin-networks itself.
//
// What lives above this library (the loaded add-ons, the manager's reload, the worker's state
// manager, the backends) comes in as members of `AdminSettings`, which the composition root
// builds once per worker.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/types/value.hpp"
#include "common/utils/tracked.hpp"
#include "server/application/app.hpp"
#include "server/application/app_state.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/redis/redis_access.hpp"

namespace vozarerid::backend {
class Backend;
}
namespace vozarerid::config {
class Config;
}
namespace vozarerid::grafana {
struct GrafanaSettings;
}

namespace vozarerid::admin {

// A loaded add-on as the administration interface shows it.
struct AddonFacts {
  std::string id;
  std::string name;
  std::string version;
  // The add-on's directory.
  std::string install_path;
  // Its router prefix "/addons/<id>".
  std::string path;
};

// The names of the handlers that serve route paths, for the route list; filled by the set-ups.
using RouteNames = std::map<std::string, std::string, std::less<>>;

struct AdminSettings {
  config::Config& config;
  redis::RedisAccess redis;
  // Blocking work: backend calls, the wait for an application state, add-on unpacking.
  boost::asio::any_io_executor pool;
  // The worker's bus (connected users of the message bus).
  messagebus::Transport bus;
  // The version text of the pages.
  std::string version;
  // The worker's current application state.
  std::function<std::shared_ptr<const application::AppState>()> app_state;
  // Stores a state and waits up to 30 s until this worker has taken it over accomplished
  // (application::AppStateTimeoutError).
  std::function<boost::asio::awaitable<void>(application::AppState)> set_app_state;
  // The group names of the global configuration ("groups": "admingroup", "readonly").
  std::string admin_group;
  std::string read_only_group;
  // The loaded add-ons in load order.
  std::function<std::vector<AddonFacts>()> addons;
  // Where an add-on folder holds its code (the add-on loader's code entry).
  std::string addon_code_entry;
  // Sends SIGHUP to the manager process; false when there is none.
  std::function<bool()> reload_manager;
  // The certificate facts of the page: each CA certificate's, and the server certificate's.
  std::function<kelm::types::List()> ca_infos;
  std::function<kelm::types::Map()> cert_info;
  // The classes whose instances the memory diagnostics may track, in table order.
  std::vector<kelm::utils::TrackedClass*> trackable_classes;
  std::shared_ptr<RouteNames> route_names = std::make_shared<RouteNames>();
  // Grafana's API, for the login of "/admin/grafana"; without it the route only redirects.
  std::shared_ptr<const grafana::GrafanaSettings> grafana = nullptr;
};

// The backends of the worker, built during its start-up.
struct AdminBackends {
  std::shared_ptr<backend::Backend> unprotected;
  std::shared_ptr<backend::Backend> protected_;
};

// Mounts "/admin" (with "/admin/memory") and "/welcome".
void admin_interface_setup(application::VozareridApp& app, std::shared_ptr<const AdminSettings> settings,
                           AdminBackends backends);
// Mounts "/redis-interface".
void redis_interface_setup(application::VozareridApp& app, std::shared_ptr<const AdminSettings> settings);

// The first rule of the password strength rule that `password` breaks, as its message; none
// when it passes.
std::optional<std::string> password_strength_error(std::string_view password);

// "1.50 KB": the value divided by 1024 while at least 1024 and below GB, two decimals and the unit.
std::string convert_bytes(double value);

// The value of the "grafana_session" cookie among the Set-Cookie texts of Grafana's login answer
// (hexadecimal digits); none when no such cookie is there.
std::optional<std::string> grafana_session_cookie(const std::vector<std::string>& set_cookies);

// Option values for showing: each text value with URL credentials as "user:*****", the values of
// secret options as "********".
kelm::types::Map masked_options(const kelm::types::Map& items, bool all);

}  // namespace vozarerid::admin
