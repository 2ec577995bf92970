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
                          worker_id = services.worker.id()](
                             backend::Flavour flavour) {
    backend::BackendSettings settings = backend::BackendSettings::from_config(config, kelm::config::kelm_config());
    settings.worker_id = worker_id;
    backend::BackendParts backend_parts;
    backend_parts.mysql = backend::mysql::MySQLConnection::from_config(config);
    backend_parts.change_hooks = hooks;
    backend_parts.groups = method_groups();
    return std::make_shared<backend::Backend>(flavour, std::move(settings), events, std::move(backend_parts));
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
