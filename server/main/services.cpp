#include "server/main/services.hpp"

#include <stdexcept>
#include <utility>

#include "common/config/kelm_config.hpp"
#include "common/objects/transport.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/service_clients/service_clients.hpp"
#include "server/config/config.hpp"
#include "server/main/bus_services.hpp"
#include "server/main/groups/method_groups.hpp"
#include "server/main/web_routes.hpp"
#include "server/webapp/bus_event_sink.hpp"
#include "server/webapp/web_app.hpp"

namespace vozarerid::main {

std::shared_ptr<backend::Backend> build_backend(config::Config& config, backend::Flavour flavour,
                                                std::shared_ptr<backend::EventSink> events,
                                                std::shared_ptr<backend::ChangeHooks> change_hooks,
                                                std::optional<std::string> worker_id) {
  backend::BackendSettings settings = backend::BackendSettings::from_config(config, kelm::config::kelm_config());
  settings.worker_id = std::move(worker_id);
  backend::BackendParts backend_parts;
  backend_parts.mysql = backend::mysql::MySQLConnection::from_config(config);
  backend_parts.change_hooks = std::move(change_hooks);
  backend_parts.groups = method_groups();
  return std::make_shared<backend::Backend>(flavour, std::move(settings), std::move(events), std::move(backend_parts));
}

std::function<std::vector<std::string>()> database_host_ids(config::Config& config) {
  auto built = std::make_shared<std::shared_ptr<backend::Backend>>();
  return [&config, built] {
    if (!*built) {
      // The manager sends no change events and runs no network-boot controls.
      *built = build_backend(config, backend::Flavour::unprotected, std::make_shared<backend::NoEvents>(),
                             std::make_shared<backend::ChangeHooks>());
    }
    const kelm::objects::ObjectList hosts =
        (*built)->registry()
            .call(backend::acl::CallContext::internal(), "host_getObjects", {},
                  kelm::types::Map{{"attributes", kelm::types::List{"id"}}})
            .objects();
    std::vector<std::string> ids;
    ids.reserve(hosts.size());
    for (const auto& host : hosts) ids.push_back(host->get("id").as_string());
    return ids;
  };
}

Services worker_process_services(config::Config& config, redis::RedisAccess redis, const worker::WorkerInfo& worker) {
  const messagebus::Transport bus(redis);
  backend::set_service_client_worker_id(worker.id());
  return {.config = config,
          .redis = std::move(redis),
          .worker = worker,
          .bus = bus,
          .events = std::make_shared<webapp::BusEventSink>(bus),
          .change_hooks = std::make_shared<backend::ChangeHooks>()};
}

worker::WorkerServices compose_worker(const Services& services) {
  auto parts = std::make_shared<webapp::WorkerParts>();
  parts->build_backend = [&config = services.config, events = services.events, hooks = services.change_hooks,
                          worker_id = services.worker.id()](backend::Flavour flavour) {
    return build_backend(config, flavour, events, hooks, worker_id);
  };
  WebRouteSettings web{.app = {.config = services.config,
                               .redis = services.redis,
                               .parts = parts,
                               .bus = services.bus,
                               .bus_services = worker_bus_services(services.config, services.bus, services.worker.id())},
                       // Logins are served once the start-up has built the backends.
                       .login_backend = [parts](std::string_view method, kelm::types::List args, kelm::types::Map kwargs) {
                         if (!parts->unprotected) throw std::logic_error("No backend for authentication");
                         return kelm::objects::to_value(
                             parts->unprotected->registry().call(backend::acl::CallContext::internal(), method, std::move(args),
                                                               std::move(kwargs)));
                       }};
  return {.config = services.config,
          .redis = services.redis,
          .assemble_app = [web = std::move(web)](application::VozareridApp& app, worker::WorkerServer& server,
                                                 const worker::Worker& worker,
                                                 const appstate::AppStateManager& app_state) {
            return assemble_worker_web(app, server, worker, app_state, web);
          }};
}

}  // namespace vozarerid::main
