#include "server/webapp/web_app.hpp"

#include <algorithm>
#include <map>
#include <memory>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "common/async/run_blocking.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/messagebus/file_transfer.hpp"
#include "common/utils/network.hpp"
#include "server/application/admin_websockets.hpp"
#include "server/backend/core/backend.hpp"
#include "server/backend/service_clients/service_clients.hpp"
#include "server/config/config.hpp"
#include "server/jsonrpc/jsonrpc.hpp"
#include "server/jsonrpc/messagebus_jsonrpc.hpp"
#include "server/logging/init_logging.hpp"
#include "server/messagebus/websocket/messagebus_endpoint.hpp"
#include "server/metrics/collectors.hpp"
#include "server/metrics/routers.hpp"
#include "server/redis/pools.hpp"
#include "server/ssl/ssl_setup.hpp"
#include "server/webapp/bus_event_sink.hpp"
#include "server/webapp/login_page.hpp"
#include "server/webapp/static_files.hpp"
#include "server/worker/worker_info.hpp"
#include "server/worker/worker_process.hpp"

namespace vozarerid::webapp {
namespace {

namespace asio = boost::asio;
using application::Request;
using application::Responder;
using application::Response;

kelm::logging::KELMLogger& app_log() { return kelm::logging::get_logger("vozarerid.application"); }

// What the bus JSON-RPC worker runs with, known once the application's set-up has run.
struct JsonRpcBusSettings {
  std::shared_ptr<const jsonrpc::JsonRpcServices> services;
  std::string server_role;
};

JsonRpcBusSettings& jsonrpc_bus_settings() {
  static JsonRpcBusSettings settings;
  return settings;
}

// JSON-RPC over the bus comes first of the bus services.
BusService jsonrpc_bus_service() {
  return {.name = "jsonrpc",
          .startup = []() -> asio::awaitable<void> {
            const JsonRpcBusSettings settings = jsonrpc_bus_settings();
            if (settings.services) co_await jsonrpc::async_jsonrpc_startup(settings.services, settings.server_role);
          },
          .shutdown = []() -> asio::awaitable<void> { co_await jsonrpc::async_jsonrpc_shutdown(); }};
}

std::vector<BusService>& bus_service_list() {
  static std::vector<BusService> services{jsonrpc_bus_service()};
  return services;
}

bool feature_disabled(const std::vector<std::string>& disabled, std::string_view feature) {
  return std::find(disabled.begin(), disabled.end(), feature) != disabled.end();
}

Response redirect(int status, std::string location) {
  Response response{status, {{"Location", std::move(location)}}, {}};
  return response;
}

// A download of a PEM text: the content type and "attachment; filename=\"<name>\"".
application::Endpoint pem_download(std::string file_name, std::string (*read)(), asio::any_io_executor pool) {
  return [file_name = std::move(file_name), read, pool = std::move(pool)](Request&, Responder& responder) -> asio::awaitable<void> {
    std::string pem = co_await kelm::async::run_blocking(pool, read);
    Response response{200,
                      {{"Content-Type", "application/x-pem-file"},
                       {"Content-Disposition", fmt::format("attachment; filename=\"{}\"", file_name)}},
                      std::move(pem)};
    co_await responder.send(std::move(response));
  };
}

// The routing table at debug level: each path with what serves it, in path order.
void log_routing(const application::VozareridApp& app) {
  auto& log = app_log();
  if (!log.is_enabled_for(kelm::logging::DEBUG)) return;
  std::multimap<std::string, std::string> table;
  for (const auto& route : app.routes) {
    const char* kind = route.kind == application::RouteKind::websocket ? "WebSocket endpoint"
                       : route.kind == application::RouteKind::mount   ? "mounted application"
                                                                       : "HTTP endpoint";
    table.emplace(route.path, kind);
  }
  log.debug("Routing:");
  for (const auto& [path, kind] : table) log.debug("{}: {}", path, kind);
}

}  // namespace

CoreRouteOptions CoreRouteOptions::from_config() {
  auto& config = config::config();
  CoreRouteOptions options;
  options.welcome_page = config.get_bool("welcome_page");
  options.admin_networks = config.get_string_list("admin_networks");
  options.templates_dir = std::filesystem::path(config.get_string("static_dir")) / "templates";
  options.multi_factor_auth = config.get_string("multi_factor_auth");
  options.saml_login_enabled = config.get_optional_string("saml_idp_sso_url").has_value();
  return options;
}

void add_core_routes(application::VozareridApp& app, std::function<CoreRouteOptions()> options,
                     asio::any_io_executor pool) {
  app.add_route("/", [options](Request& request, Responder& responder) -> asio::awaitable<void> {
    Response response{200, {}, {}};
    if (request.method == "GET") {
      response = redirect(307, options().welcome_page ? "/welcome" : "/admin");
    } else if (request.method == "OPTIONS") {
      response.headers.set("Allow", "OPTIONS, GET, HEAD");
    }
    co_await responder.send(std::move(response));
  }, {"GET", "OPTIONS", "HEAD"});

  app.add_route("/login", [options, pool](Request& request, Responder& responder) -> asio::awaitable<void> {
    const CoreRouteOptions current = options();
    const std::string& address = request.scope.client.host;
    if (address.empty()) {
      throw kelm::exceptions::KelmServicePermissionError("No permissions to access login", 403);
    }
    if (!current.admin_networks.empty() &&
        std::none_of(current.admin_networks.begin(), current.admin_networks.end(),
                     [&address](const std::string& network) { return kelm::utils::ip_address_in_network(address, network); })) {
      throw kelm::exceptions::KelmServicePermissionError(fmt::format("No permissions to access login from '{}'", address), 403);
    }
    auto render = [&current, &request] { return render_login_page(current, request); };
    std::string page = co_await kelm::async::run_blocking(pool, std::move(render));
    Response response{200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(page)};
    co_await responder.send(std::move(response));
  }, {"GET", "POST"});

  app.add_route("/favicon.ico", [](Request&, Responder& responder) -> asio::awaitable<void> {
    Response response = redirect(301, "/static/favicon.ico");
    co_await responder.send(std::move(response));
  }, {"GET"});

  app.add_route("/ssl/kelm-ca-cert.pem", pem_download("kelm-ca-cert.pem", &ssl::get_kelm_ca_cert_as_pem, pool), {"GET"});
  app.add_route("/ssl/ca-certs.pem", pem_download("ca-certs.pem", &ssl::get_ca_certs_as_pem, pool), {"GET"});

  const auto echo = std::make_shared<application::EchoWebsocket>();
  app.add_websocket_route("/ws/echo", echo->route_endpoint());
  const auto log_viewer = std::make_shared<application::LoggerWebsocket>();
  app.add_websocket_route("/ws/log_viewer", log_viewer->route_endpoint());
}

void mount_static(application::VozareridApp& app, const std::filesystem::path& static_dir, asio::any_io_executor pool) {
  std::error_code error;
  if (!std::filesystem::is_directory(static_dir, error)) {
    app_log().warning("Static dir '{}' not found", static_dir.string());
    return;
  }
  app.mount("/static", static_files(static_dir, "/static", std::move(pool)));
}

void register_bus_service(BusService service) { bus_service_list().push_back(std::move(service)); }

const std::vector<BusService>& bus_services() { return bus_service_list(); }

ApplicationSettings ApplicationSettings::from_config() {
  auto& config = config::config();
  ApplicationSettings settings;
  settings.server_role = config.get_server_role();
  settings.disabled_features = config.get_string_list("disabled_features");
  return settings;
}

asio::awaitable<void> application_setup(application::VozareridApp& app, const ApplicationSettings& settings) {
  if (app.application_setup_done) co_return;
  app.application_setup_done = true;
  const asio::any_io_executor pool = settings.pool;
  auto create_backends = [pool] {
    for (const auto& backend : {backend::get_unprotected_backend(), backend::get_protected_backend()}) {
      backend->registry().set_executor(pool);
    }
  };
  co_await kelm::async::run_blocking(pool, std::move(create_backends));

  auto services = std::make_shared<jsonrpc::JsonRpcServices>();
  services->backend = backend::get_protected_backend;
  services->pool = pool;
  services->worker_num = settings.worker_num;
  services->add_metric = settings.add_metric;
  jsonrpc_bus_settings() = {services, settings.server_role};
  jsonrpc::jsonrpc_setup(app, std::move(services));
  if (settings.mount_auth) settings.mount_auth(app);
  metrics::admin_interface_setup(app);
  metrics::redis_interface_setup(app);
  if (!settings.server_role.empty()) metrics::webdav_setup(app);
  metrics::filetransfer_setup(app);
  if (!feature_disabled(settings.disabled_features, "status-page")) metrics::status_setup(app);
  if (settings.server_role == "configserver") {
    metrics::monitoring_setup(app);
    metrics::metrics_setup(app);
    messagebus::messagebus_setup(app);
    metrics::reverse_proxy_setup(app);
  }
  if (settings.load_addons) settings.load_addons();
  log_routing(app);
}

void install_worker_backends(const std::string& worker_id, std::span<const backend::rpc::MethodGroup> groups) {
  backend::set_service_client_worker_id(worker_id);
  auto events = std::make_shared<BusEventSink>();
  backend::set_backend_factory([events, worker_id, groups](backend::Flavour flavour) {
    backend::BackendSettings settings = backend::BackendSettings::from_config(config::config());
    settings.worker_id = worker_id;
    backend::BackendParts parts;
    parts.groups = groups;
    return std::make_shared<backend::Backend>(flavour, std::move(settings), events, std::move(parts));
  });
}

void assemble_worker_app(application::VozareridApp& app, worker::WorkerServer& server,
                         std::span<const backend::rpc::MethodGroup> groups) {
  install_worker_backends(worker::Worker::get_instance()->id(), groups);
  const asio::any_io_executor pool = server.blocking_executor();
  // File transfers and the bus services' connections block in the worker's pool, not in a second one.
  kelm::messagebus::set_file_transfer_pool(pool);
  add_core_routes(app, &CoreRouteOptions::from_config, pool);
  mount_static(app, config::config().get_string("static_dir"), pool);

  ApplicationSettings settings = ApplicationSettings::from_config();
  settings.pool = pool;
  settings.worker_num = worker::Worker::get_instance()->worker_num;
  settings.add_metric = [&server](std::string_view metric, double value) { server.metrics_collector().add_value(metric, value); };
  settings.mount_auth = server.mount_auth;
  settings.load_addons = server.load_addons;

  app.startup_steps.push_back([&app, settings]() -> asio::awaitable<void> {
    try {
      co_await application_setup(app, settings);
      (void)co_await redis::async_redis_client(10, true);
      for (const auto& service : bus_services()) co_await service.startup();
      logging::configure_loggers();
    } catch (const std::exception& error) {
      app_log().log_exception(kelm::logging::CRITICAL, std::current_exception(), "Error during application startup: {}",
                              error.what());
      throw;
    }
  });
  app.shutdown_steps.push_back([&app, pool]() -> asio::awaitable<void> {
    try {
      app_log().info("Processing shutdown event");
      // Without a set-up there are no backends to shut down.
      auto shutdown_backends = [set_up = app.application_setup_done] {
        if (!set_up) return;
        backend::get_unprotected_backend()->shutdown();
        backend::get_protected_backend()->shutdown();
      };
      co_await kelm::async::run_blocking(pool, std::move(shutdown_backends));
      for (const auto& service : bus_services()) co_await service.shutdown();
    } catch (const std::exception& error) {
      app_log().log_exception(kelm::logging::CRITICAL, std::current_exception(), "Error during application shutdown: {}",
                              error.what());
    }
  });
  // The backends re-read their settings files and the access-control list in the pool.
  server.sighup_handlers.push_back([pool] {
    asio::post(pool, [] {
      try {
        backend::get_unprotected_backend()->reload_config();
        backend::get_protected_backend()->reload_config();
      } catch (const std::exception& error) {
        app_log().error("Failed to reload the backend configuration: {}", error.what());
      }
    });
  });
}

}  // namespace vozarerid::webapp
