/*
 * Puts a worker's web application together: core routes, static files, the two backends, the
 * JSON-RPC services and the bus services. Assembling mostly records start-up and shutdown steps;
 * the backends are built when the start-up step runs. `WorkerParts` is the state these steps
 * share, and its `jsonrpc` member, set last, marks the set-up as complete for the bus service, the
 * shutdown and the reload. Blocking work goes to the worker's pool, while the steps themselves are
 * coroutines that await it.
 */
#include "server/webapp/web_app.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "common/async/run_blocking.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/messagebus/file_transfer.hpp"
#include "common/utils/network.hpp"
#include "server/application/admin_websockets.hpp"
#include "server/backend/core/backend.hpp"
#include "server/config/config.hpp"
#include "server/jsonrpc/jsonrpc.hpp"
#include "server/jsonrpc/messagebus_jsonrpc.hpp"
#include "server/logging/init_logging.hpp"
#include "server/messagebus/identities.hpp"
#include "server/metrics/collectors.hpp"
#include "server/ssl/certificates.hpp"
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

// JSON-RPC over the bus comes first of the bus services; it runs with the services the
// application's set-up built, and a depot server's requests run on the unprotected backend.
BusService jsonrpc_bus_service(std::shared_ptr<const WorkerParts> parts, messagebus::Transport bus,
                               jsonrpc::BusRpcSettings settings) {
  // Looked up at call time, because the backend does not exist yet when this service is described.
  settings.unprotected_backend = [parts] { return parts->unprotected; };
  // Held from the start-up to the shutdown, which runs on the worker's loop before it ends.
  auto running = std::make_shared<std::shared_ptr<jsonrpc::BusRpcWorker>>();
  // The closures are copied along with the service, so the worker sits in a shared slot: what any
  // copy of `startup` stores, any copy of `shutdown` finds.
  return {.name = "jsonrpc",
          .startup = [parts, bus, settings, running]() -> asio::awaitable<void> {
            // `parts->jsonrpc` is filled by the application set-up, which must therefore have run
            // before. Without it no bus worker is started and the slot stays null.
            if (parts->jsonrpc) *running = co_await jsonrpc::async_jsonrpc_startup(parts->jsonrpc, bus, settings);
          },
          .shutdown = [running]() -> asio::awaitable<void> {
            // Taking the worker out of the slot leaves null behind, so a repeated shutdown does
            // not get the same worker twice.
            co_await jsonrpc::async_jsonrpc_shutdown(std::exchange(*running, nullptr));
          }};
}

// The backends once the set-up has built them (the JSON-RPC services come last); none before.
// Read on the event loop, which the set-up writes them from.
std::vector<std::shared_ptr<backend::Backend>> built_backends(const WorkerParts& parts) {
  if (!parts.jsonrpc) return {};
  return {parts.unprotected, parts.protected_};
}

Response redirect(int status, std::string location) {
  Response response{status, {{"Location", std::move(location)}}, {}};
  return response;
}

// A download of a PEM text: the content type and "attachment; filename=\"<name>\"".
application::Endpoint pem_download(std::string file_name, std::function<std::string()> read, asio::any_io_executor pool) {
  // `read` runs in the pool for each download, so the answer carries the certificates as they are
  // at that moment, and a slow read does not hold up the event loop.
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
  // A multimap sorts by path and keeps several routes with the same path, where a plain map would
  // drop all but the first.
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

// Takes a copy of the values, so the result does not follow later configuration changes; callers
// that want current values call this again. Single sign-on counts as enabled as soon as its URL
// option has a value.
CoreRouteOptions CoreRouteOptions::from_config(const config::Config& config) {
  CoreRouteOptions options;
  options.welcome_page = config.get_bool("welcome_page");
  options.admin_networks = config.get_string_list("admin_networks");
  options.templates_dir = std::filesystem::path(config.get_string("static_dir")) / "templates";
  options.multi_factor_auth = config.get_string("multi_factor_auth");
  options.saml_login_enabled = config.get_optional_string("saml_idp_sso_url").has_value();
  return options;
}

// `options` is a function and not a value: the handlers call it for each request that needs it, so
// what it returns can change without adding the routes again. The handlers keep their own copies
// of the function, the pool and the certificate cache.
void add_core_routes(application::VozareridApp& app, std::function<CoreRouteOptions()> options,
                     std::shared_ptr<ssl::CaCertCache> ca_certs, const redis::RedisAccess& redis,
                     asio::any_io_executor pool) {
  app.add_route("/", [options](Request& request, Responder& responder) -> asio::awaitable<void> {
    // HEAD keeps this empty 200 answer; only GET is redirected.
    Response response{200, {}, {}};
    if (request.method == "GET") {
      // A temporary redirect, so that browsers ask again and a changed `welcome_page` takes
      // effect.
      response = redirect(307, options().welcome_page ? "/welcome" : "/admin");
    } else if (request.method == "OPTIONS") {
      response.headers.set("Allow", "OPTIONS, GET, HEAD");
    }
    co_await responder.send(std::move(response));
  }, {"GET", "OPTIONS", "HEAD"});

  app.add_route("/login", [options, pool](Request& request, Responder& responder) -> asio::awaitable<void> {
    // One copy for the whole request, so the access check and the rendered page use the same
    // options.
    const CoreRouteOptions current = options();
    const std::string& address = request.scope.client.host;
    // Without a client address the networks cannot be checked, so the request is refused even when
    // no networks are configured.
    if (address.empty()) {
      throw kelm::exceptions::KelmServicePermissionError("No permissions to access login", 403);
    }
    // An empty list admits every address; otherwise one matching network is enough.
    if (!current.admin_networks.empty() &&
        std::none_of(current.admin_networks.begin(), current.admin_networks.end(),
                     [&address](const std::string& network) { return kelm::utils::ip_address_in_network(address, network); })) {
      throw kelm::exceptions::KelmServicePermissionError(fmt::format("No permissions to access login from '{}'", address), 403);
    }
    // The references stay valid because this coroutine waits for the pool job before it goes on.
    auto render = [&current, &request] { return render_login_page(current, request); };
    std::string page = co_await kelm::async::run_blocking(pool, std::move(render));
    Response response{200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(page)};
    co_await responder.send(std::move(response));
  }, {"GET", "POST"});

  app.add_route("/favicon.ico", [](Request&, Responder& responder) -> asio::awaitable<void> {
    Response response = redirect(301, "/static/favicon.ico");
    co_await responder.send(std::move(response));
  }, {"GET"});

  app.add_route("/ssl/kelm-ca-cert.pem",
                pem_download("kelm-ca-cert.pem", [ca_certs] { return ca_certs->kelm_ca_cert_as_pem(); }, pool),
                {"GET"});
  app.add_route("/ssl/ca-certs.pem",
                pem_download("ca-certs.pem", [ca_certs] { return ca_certs->ca_certs_as_pem(); }, pool),
                {"GET"});

  const auto echo = std::make_shared<application::EchoWebsocket>();
  app.add_websocket_route("/ws/echo", echo->route_endpoint());
  // The stream key is computed by a function from the configuration's current snapshot, not fixed
  // when the route is added.
  const auto log_viewer = std::make_shared<application::LoggerWebsocket>(
      redis, [] { return logging::log_stream_key(*config::config().snapshot()); });
  app.add_websocket_route("/ws/log_viewer", log_viewer->route_endpoint());
}

void mount_static(application::VozareridApp& app, const std::filesystem::path& static_dir, asio::any_io_executor pool) {
  // The overload with an error code reports a missing or unreadable directory as false instead of
  // throwing, so the worker starts without "/static" and leaves a warning.
  std::error_code error;
  if (!std::filesystem::is_directory(static_dir, error)) {
    app_log().warning("Static dir '{}' not found", static_dir.string());
    return;
  }
  app.mount("/static", static_files(static_dir, "/static", std::move(pool)));
}

// Builds the backends, then the services that refer to them, then the routes that need both. The
// order matters: the services copy the backend pointers, so both must be set by then, and
// `add_routes` receives the finished parts.
asio::awaitable<void> application_setup(application::VozareridApp& app, const ApplicationSettings& settings) {
  if (app.application_setup_done) co_return;
  // Set before the first suspension, so that a second call returns at once even while the first is
  // still waiting for the backends.
  app.application_setup_done = true;
  const asio::any_io_executor pool = settings.pool;
  const std::shared_ptr<WorkerParts> parts = settings.parts;
  // Building a backend may block, so both are made in the pool. Each registry gets its executor in
  // the same job, before the set-up hands the backends to the services.
  auto create_backends = [pool, parts, &app] {
    parts->unprotected = parts->build_backend(backend::Flavour::unprotected, app);
    parts->protected_ = parts->build_backend(backend::Flavour::protected_, app);
    for (const auto& backend : {parts->unprotected, parts->protected_}) backend->registry().set_executor(pool);
  };
  co_await kelm::async::run_blocking(pool, std::move(create_backends));

  // `parts` will own these services. If their functions captured `parts` in turn, the two would
  // keep each other alive and neither would be freed.
  auto services = std::make_shared<jsonrpc::JsonRpcServices>();
  // The backends themselves, not the parts that hold these services.
  services->backend = [backend = parts->protected_] { return backend; };
  services->unprotected_backend = [backend = parts->unprotected] { return backend; };
  services->pool = pool;
  services->worker_num = settings.worker_num;
  services->add_metric = settings.add_metric;
  services->redis = settings.redis;
  services->debug_options = settings.debug_options;
  // Half of the pool, rounded down: 8 threads give 4. With 0, meaning no known size, `pool_shares`
  // stays unset.
  if (settings.pool_threads > 0) services->pool_shares = std::make_shared<jsonrpc::PoolShares>(settings.pool_threads / 2);
  // Published only when complete, since `built_backends` and the bus service take a non-null
  // pointer as proof that the set-up is done.
  parts->jsonrpc = std::move(services);
  if (settings.add_routes) settings.add_routes(app, *parts);
  log_routing(app);
}

// Called before the worker starts up; it fills in settings and registers steps, and builds no
// backend itself. The registered functions keep references to `app`, `server` and the
// configuration, which must therefore outlive them.
void assemble_worker_app(application::VozareridApp& app, worker::WorkerServer& server, const worker::Worker& worker,
                         const WorkerAppSettings& worker_settings) {
  const asio::any_io_executor pool = server.blocking_executor();
  // File transfers and the bus services' connections block in the worker's pool, not in a second one.
  kelm::messagebus::set_file_transfer_pool(pool);
  ApplicationSettings settings;
  settings.server_role = worker_settings.config.get_server_role();
  settings.pool = pool;
  settings.worker_num = worker.worker_num;
  settings.add_metric = [&server](std::string_view metric, double value) { server.metrics_collector().add_value(metric, value); };
  settings.parts = worker_settings.parts;
  settings.add_routes = worker_settings.add_routes;
  settings.redis = worker_settings.redis;
  settings.debug_options = [&config = worker_settings.config] { return config.get_string_list("debug_options"); };
  // The lower bound comes before the cast: a configured -1 would otherwise turn into a huge
  // unsigned number, and here becomes 1.
  settings.pool_threads =
      static_cast<std::size_t>(std::max<std::int64_t>(worker_settings.config.get_int("executor_workers"), 1));
  jsonrpc::BusRpcSettings bus_rpc{.server_role = settings.server_role,
                                  .depot_id = {},
                                  .worker_user_id = messagebus::get_user_id_for_service_worker(worker.id()),
                                  .unprotected_backend = {}};
  // The depot id is looked up only when the host has a server role; otherwise it stays empty.
  if (!bus_rpc.server_role.empty()) bus_rpc.depot_id = worker_settings.config.get_depotserver_id();
  // The JSON-RPC service stands in front, so it starts and stops before the services passed in by
  // the caller.
  std::vector<BusService> bus_services{jsonrpc_bus_service(settings.parts, worker_settings.bus, std::move(bus_rpc))};
  bus_services.insert(bus_services.end(), worker_settings.bus_services.begin(), worker_settings.bus_services.end());

  // The set-up comes first because the bus services use the parts it fills. Redis is contacted
  // next, so the services start only after that call has succeeded, and the loggers are configured
  // last.
  app.startup_steps.push_back([&app, settings, bus_services, redis = worker_settings.redis,
                               &config = worker_settings.config]() -> asio::awaitable<void> {
    try {
      co_await application_setup(app, settings);
      (void)co_await redis.async_client(10, true);
      for (const auto& service : bus_services) co_await service.startup();
      logging::configure_loggers(*config.snapshot());
    } catch (const std::exception& error) {
      app_log().log_exception(kelm::logging::CRITICAL, std::current_exception(), "Error during application startup: {}",
                              error.what());
      // Rethrown after logging, so that whoever runs the start-up steps learns of the failure.
      throw;
    }
  });
  const std::shared_ptr<const WorkerParts> parts = settings.parts;
  // The backends are shut down first, in the pool, and then the bus services in the order they
  // were started. Errors are logged and not passed on, unlike at start-up.
  app.shutdown_steps.push_back([pool, parts, bus_services]() -> asio::awaitable<void> {
    try {
      app_log().info("Processing shutdown event");
      // Without a set-up there are no backends to shut down.
      auto shutdown_backends = [backends = built_backends(*parts)] {
        // The list was captured on the event loop, so the pool job does not read `parts`; it also
        // keeps the backends alive until the job ends. After a start-up that failed early it is
        // empty.
        for (const auto& backend : backends) backend->shutdown();
      };
      co_await kelm::async::run_blocking(pool, std::move(shutdown_backends));
      for (const auto& service : bus_services) co_await service.shutdown();
    } catch (const std::exception& error) {
      app_log().log_exception(kelm::logging::CRITICAL, std::current_exception(), "Error during application shutdown: {}",
                              error.what());
    }
  });
  // The backends re-read their settings files and the access-control list in the pool.
  server.sighup_handlers.push_back([pool, parts] {
    // The capture is evaluated here, before the job is queued. A signal that arrives before the
    // set-up is complete finds an empty list and reloads nothing.
    asio::post(pool, [backends = built_backends(*parts)] {
      try {
        for (const auto& backend : backends) backend->reload_config();
      } catch (const std::exception& error) {
        // Caught inside the job, because nobody waits for its result. When the first backend fails
        // to reload, the second is not tried and keeps its settings.
        app_log().error("Failed to reload the backend configuration: {}", error.what());
      }
    });
  });
}

}  // namespace vozarerid::webapp
