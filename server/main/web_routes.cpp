/*
 * Wires one worker's web application together from the configuration. assemble_worker_web adds the
 * middleware first, then the routes that need no backend, and packs the settings of the remaining
 * routes into app_settings.add_routes, a callback handed to webapp::assemble_worker_app. Some
 * options are copied once during assembly; others sit behind small lambdas that ask the
 * configuration at each call and so follow a reload. Handlers pushed onto server.sighup_handlers
 * around that call renew the login options and the add-ons. The session layer and the add-on
 * manager are shared by these pieces and go back to the caller as one opaque handle.
 */
#include "server/main/web_routes.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/async/run_blocking.hpp"
#include "common/config/kelm_config.hpp"
#include "common/logging/logger.hpp"
#include "common/utils/allocation_trace.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/addon/addon_manager.hpp"
#include "server/admin/admin.hpp"
#include "server/application/base_middleware.hpp"
#include "server/application/call_profiler.hpp"
#include "server/appstate/app_state_manager.hpp"
#include "server/auth/auth_module.hpp"
#include "server/auth/cross_site_guard.hpp"
#include "server/auth/login_endpoints.hpp"
#include "server/auth/login_guards.hpp"
#include "server/auth/session_middleware.hpp"
#include "server/config/config.hpp"
#include "server/config/constants.hpp"
#include "server/config/version.hpp"
#include "server/filetransfer/file_store.hpp"
#include "server/filetransfer/web/filetransfer_routes.hpp"
#include "server/grafana/data_source.hpp"
#include "server/grafana/reverse_proxy.hpp"
#include "server/jsonrpc/jsonrpc.hpp"
#include "server/main/dispatch.hpp"
#include "server/main/services.hpp"
#include "server/manager/manager_process.hpp"
#include "server/messagebus/identities.hpp"
#include "server/messagebus/websocket/messagebus_endpoint.hpp"
#include "server/metrics/web/status_page.hpp"
#include "server/metrics/collectors.hpp"
#include "server/metrics/metrics_registry.hpp"
#include "server/monitoring/monitoring_endpoint.hpp"
#include "server/metrics/web/statistics_middleware.hpp"
#include "server/session/session_manager.hpp"
#include "server/ssl/server_cert.hpp"
#include "server/webdav/redis_lock_store.hpp"
#include "server/webdav/webdav_shares.hpp"

namespace vozarerid::main {
namespace {

namespace asio = boost::asio;

// Compares whole names exactly, so case and stray spaces count; an empty list disables nothing.
bool feature_disabled(const std::vector<std::string>& disabled, std::string_view feature) {
  return std::find(disabled.begin(), disabled.end(), feature) != disabled.end();
}

}  // namespace

// Callbacks stored here keep references to the server, the app state manager and the
// configuration, and add_routes keeps bare pointers into the session layer. All of them have to
// outlive the last request, but the returned handle covers only the session layer and the add-on
// manager.
std::shared_ptr<void> assemble_worker_web(application::VozareridApp& app, worker::WorkerServer& server,
                                          const worker::Worker& worker, const appstate::AppStateManager& app_state,
                                          const WebRouteSettings& settings) {
  // This local is itself a reference, so a lambda capturing &config refers to the configuration
  // object behind it and stays valid after this function has returned.
  config::Config& config = settings.app.config;
  const redis::RedisAccess& redis = settings.app.redis;
  const asio::any_io_executor pool = server.blocking_executor();
  app.blocking_executor = pool;

  // Middleware, outermost first: base, statistics, sessions, the cross-site guard.
  auto base = std::make_shared<const application::BaseMiddleware>(
      application::BaseMiddlewareSettings::from_config(config, worker.id(), config::kVersion));
  // The order of the add_middleware calls is the nesting order, so moving one changes what wraps
  // what. Both lambdas share the one base object, the second passing it only a request's head.
  app.add_middleware(std::string(application::kBaseMiddleware),
                     [base](application::Request& request, application::Responder& responder,
                            const application::Endpoint& next) { return (*base)(request, responder, next); },
                     [base](application::Request& head) { return base->check_head(head); });
  // Stays empty unless the call profiler is named in the options; the memory tracer alone does not
  // set it. The profilers are started during assembly, so the SIGHUP handlers added below neither
  // start nor stop them.
  std::optional<std::filesystem::path> profile_directory;
  const auto profilers = config.get_string_list("profiler");
  if (std::find(profilers.begin(), profilers.end(), application::kCallProfilerName) != profilers.end()) {
    application::CallProfiler::instance().start();
    profile_directory = kelm::utils::fixed_path("/tmp");
  }
  if (std::find(profilers.begin(), profilers.end(), "memory-tracer") != profilers.end()) {
    kelm::utils::allocation_trace::start();
  }
  auto statistics = std::make_shared<const metrics::StatisticsMiddleware>(
      [&server](std::string_view metric, double value) { server.metrics_collector().add_value(metric, value); },
      std::move(profile_directory));
  app.add_middleware(std::string(metrics::kStatisticsMiddleware),
                     [statistics](application::Request& request, application::Responder& responder,
                                  const application::Endpoint& next) { return (*statistics)(request, responder, next); });
  auto& global = kelm::config::kelm_config();
  // One copy of this source goes to the session layer and another into the SIGHUP handler below,
  // which calls update on its copy to renew the login options.
  const auth::AuthOptionsSource auth_options(auth::AuthOptions::from_config(config, global));
  auth::SessionLayerSettings session_settings;
  session_settings.pool = pool;
  session_settings.backend = settings.login_backend;
  session_settings.options = auth_options;
  session_settings.redis = redis;
  // The disabled features are read here once, so the public paths keep the state they had at
  // assembly.
  session_settings.public_path = auth::default_public_paths(config.get_string_list("disabled_features"));
  session_settings.app_state = [&app_state] { return app_state.app_state(); };
  // Read on every request with a session: parsed again only once a reload has replaced the values.
  struct KeptSessionOptions {
    // Guards both fields below, so that a caller cannot copy the options while another is
    // replacing them.
    std::mutex mutex;
    // The snapshot the options were parsed from. Holding it also keeps its address from being
    // reused, so a new snapshot can never compare equal to an old, freed one. It is null at first,
    // which makes the first call parse.
    std::shared_ptr<const config::OptionValues> source;
    session::SessionOptions options;
  };
  // The cache sits behind a shared pointer because a mutex cannot be copied; copies of this
  // callback therefore share one cache instead of each parsing for itself.
  session_settings.session_options = [&config, kept = std::make_shared<KeptSessionOptions>()] {
    auto values = config.snapshot();
    const std::lock_guard lock(kept->mutex);
    // Compares pointers, not contents: the same snapshot object costs no parsing, while a new one
    // is parsed even if its values are equal.
    if (values != kept->source) {
      kept->options = session::SessionOptions::from_options(*values);
      // Set only after the parse has succeeded. If from_options throws, the old source remains and
      // the next call tries again.
      kept->source = std::move(values);
    }
    // The copy for the caller is made while the lock is still held.
    return kept->options;
  };
  // The directories are passed as a callback, so the manager can ask for the current list instead
  // of being tied to the one at start.
  auto addons = std::make_shared<addon::AddonManager>(app, redis,
                                                      [&config] { return config.get_string_list("addon_dirs"); });
  session_settings.addons = [addons](std::string_view path) -> std::shared_ptr<auth::AddonRequestHandler> {
    return addons->get_addon_by_path(path);
  };
  // Consumes session_settings, so every field has to be filled in before this line.
  std::shared_ptr<auth::SessionLayer> layer = auth::install_session_middleware(app, std::move(session_settings));
  // Inside the sessions, so that its refusals are answered as every other refusal is.
  app.add_middleware(std::string(auth::kCrossSiteGuard),
                     auth::cross_site_guard([&config] { return config.get_optional_string("cors_origin"); }));

  // Routes at once: the worker's own pages, downloads and WebSockets, then the static files.
  webapp::add_core_routes(app, [&config] { return webapp::CoreRouteOptions::from_config(config); }, settings.ca_certs,
                          redis, pool);
  webapp::mount_static(app, config.get_string("static_dir"), pool);

  // Routes of the set-up, in this order; some on a configuration server only.
  webapp::WorkerAppSettings app_settings = settings.app;
  // The settings parameter is const, so a copy takes the add_routes callback set further down.
  messagebus::MessagebusWebsocketSettings broker;
  broker.server_role = config.get_server_role();
  // Without a server role the id keeps its default value.
  if (!broker.server_role.empty()) broker.configserver_id = config.get_depotserver_id();
  for (auto& feature : config.get_string_list("disabled_features")) broker.disabled_features.insert(std::move(feature));
  broker.worker_user_id = messagebus::get_user_id_for_service_worker(worker.id());
  // Raises the value to at least 1: 0 and -5 both give 1, while 40 stays 40. The bound is applied
  // before the cast, since a negative number turned into size_t would become a huge limit.
  const auto positive = [&config](const char* option) {
    return static_cast<std::size_t>(std::max<std::int64_t>(config.get_int(option), 1));
  };
  broker.max_message_size = positive("messagebus_max_message_size");
  broker.max_channels_per_request = positive("messagebus_max_channels_per_request");
  broker.max_channels_per_connection = positive("messagebus_max_channels_per_connection");
  // Like the lambda above but with 0 as the lowest result, so a configured 0 is passed on as 0 and
  // -5 becomes 0 too.
  const auto limit = [&config](const char* option) {
    return static_cast<std::size_t>(std::max<std::int64_t>(config.get_int(option), 0));
  };
  broker.max_connections_per_session = limit("messagebus_max_connections_per_session");
  broker.max_connections_per_address = limit("messagebus_max_connections_per_address");
  broker.max_unread_bytes = limit("messagebus_max_unread_bytes_per_connection");
  webdav::WebdavSettings webdav_settings;
  webdav_settings.pool = pool;
  // Asked anew at each call, unlike the disabled features, static directory and version below,
  // which are fixed at assembly.
  webdav_settings.depot_id = [&config] { return config.get_depotserver_id(); };
  webdav_settings.disabled_features = config.get_string_list("disabled_features");
  webdav_settings.static_dir = config.get_string("static_dir");
  webdav_settings.version = std::string(config::kVersion);
  // Each call makes a new store for its mount path, all on the same Redis access.
  webdav_settings.lock_store = [redis](std::string_view mount_path) -> std::shared_ptr<webdav::LockStore> {
    return std::make_shared<webdav::RedisLockStore>(redis, mount_path);
  };
  // The disabled callback follows a reload, but add_routes decides from the list read at assembly
  // whether the status routes exist at all. A page disabled at that point gets no route through a
  // later reload.
  metrics::StatusSettings status{
      .redis = redis,
      .version = get_version_string(),
      .node_name = config.get_string("node_name"),
      .fqdn = config::FQDN(),
      .disabled = [&config] { return feature_disabled(config.get_string_list("disabled_features"), "status-page"); },
      .ca_valid_days = [ca = settings.ca_certs] {
        return ssl::get_kelm_ca_cert_info(*ca).at("expires_in_days").as_int();
      },
      .cert_valid_days = [&config, ca = settings.ca_certs] {
        return ssl::get_server_cert_info(build_ssl_setup(config, ca)).at("expires_in_days").as_int();
      }};
  // Kept as a mutable shared object because its grafana member is filled in further down, once
  // those settings exist.
  auto admin = std::make_shared<admin::AdminSettings>(admin::AdminSettings{
      .config = config,
      .redis = redis,
      .pool = pool,
      .bus = settings.app.bus,
      .version = get_version_string(),
      .app_state = [&app_state] { return app_state.app_state(); },
      .set_app_state = [&app_state](application::AppState state) { return app_state.async_set_app_state(std::move(state)); },
      .admin_group = global.get_text("groups", "admingroup"),
      .read_only_group = global.get_text("groups", "readonly"),
      .addons = [weak = std::weak_ptr<addon::AddonManager>(addons)] {
        std::vector<admin::AddonFacts> facts;
        // The manager is held weakly, so these settings do not prolong its life; once it is gone
        // the list is simply empty.
        const auto manager = weak.lock();
        if (!manager) return facts;
        for (const auto& loaded : manager->addons()) {
          facts.push_back({loaded->id(), loaded->name(), loaded->version(), loaded->path(), loaded->router_prefix()});
        }
        return facts;
      },
      .addon_code_entry = std::string(addon::kAddonCodeEntry),
      .reload_manager = [&config] {
        const auto manager = manager::get_installation_manager(manager::installation_of_config(config));
        // True means that a manager was found and the signal was sent, not that the reload has
        // finished or succeeded. The null check has to come first, as the pid is read through the
        // pointer.
        return manager && ::kill(manager->pid, SIGHUP) == 0;
      },
      .ca_infos = [ca = settings.ca_certs] {
        kelm::types::List infos;
        for (auto& info : ssl::get_ca_certs_info(*ca)) infos.emplace_back(std::move(info));
        return infos;
      },
      .cert_info = [&config, ca = settings.ca_certs] { return ssl::get_server_cert_info(build_ssl_setup(config, ca)); },
      .trackable_classes = {&kelm::utils::Tracked<addon::Addon>::tracked_class(),
                            &kelm::utils::Tracked<auth::Authenticator>::tracked_class()}});
  grafana::GrafanaSettings grafana_settings{
      .options = [&config] { return grafana::GrafanaOptions::from_config(config); },
      .redis = redis,
      .registry = server.metrics_collector().registry(),
      .depot_ids = [pool, backend = settings.login_backend]() -> asio::awaitable<std::vector<std::string>> {
        // Without a login backend there is nobody to ask, and the list of depots is empty.
        if (!backend) co_return std::vector<std::string>{};
        // Named before the co_await: a temporary lambda with captures inside it is destroyed twice
        // by some compilers.
        auto read_idents = [backend] {
          return backend("host_getIdents", {}, kelm::types::Map{{"returnType", "str"}, {"type", "KelmDepotserver"}});
        };
        // The backend call blocks, so it runs on the pool while this coroutine is suspended and
        // its thread stays free for other requests.
        const kelm::types::Value idents = co_await kelm::async::run_blocking(pool, std::move(read_idents));
        std::vector<std::string> ids;
        if (idents.is_list()) {
          for (const kelm::types::Value& ident : idents.as_list()) {
            // Anything but a string is skipped, so a result of "a", 5, "b" yields "a" and "b"; a
            // result that is no list yields nothing.
            if (ident.is_string()) ids.push_back(ident.as_string());
          }
        }
        co_return ids;
      },
      .pool = pool};
  monitoring::MonitoringSettings monitoring_settings{.monitoring_user = [&config] { return config.get_string("monitoring_user"); }};
  monitoring_settings.redis = std::make_shared<const redis::RedisAccess>(redis);
  monitoring_settings.registry = server.metrics_collector().registry();
  // Takes its own copy, and has to do so before the next statement moves grafana_settings away;
  // the other way round the admin pages would get a moved-from object.
  admin->grafana = std::make_shared<const grafana::GrafanaSettings>(grafana_settings);
  // Runs later than this function's own route calls, so it owns what it needs by copy or move. The
  // server role, disabled features and file quota are therefore those of the assembly; a negative
  // quota becomes 0. The session and authenticator pointers do not own their objects, which live
  // in the layer returned to the caller.
  app_settings.add_routes = [addons, admin, grafana_settings = std::move(grafana_settings), status = std::move(status), monitoring_settings = std::move(monitoring_settings), webdav_settings = std::move(webdav_settings), sessions = layer->sessions.get(), authenticator = layer->authenticator.get(), pool, redis,
                             bus = settings.app.bus, broker = std::move(broker), role = config.get_server_role(),
                             disabled = config.get_string_list("disabled_features"),
                             file_quota = static_cast<std::uint64_t>(std::max<std::int64_t>(
                                 config.get_int("file_transfer_max_bytes_per_user"), 0))](application::VozareridApp& target,
                                                                                       const webapp::WorkerParts& parts) {
    jsonrpc::jsonrpc_setup(target, parts.jsonrpc);
    auth::auth_setup(target, {sessions, authenticator, std::chrono::milliseconds(1000), pool, redis});
    admin::admin_interface_setup(target, admin, {parts.unprotected, parts.protected_});
    admin::redis_interface_setup(target, admin);
    // WebDAV is served under any non-empty server role, whereas the block below needs exactly
    // "configserver".
    if (!role.empty()) webdav::webdav_setup(target, webdav_settings);
    filetransfer::filetransfer_setup(target, {filetransfer::storage_dir(), pool, file_quota});
    if (!feature_disabled(disabled, "status-page")) metrics::status_setup(target, status);
    if (role == "configserver") {
      monitoring::monitoring_setup(target, {monitoring_settings.monitoring_user, parts.unprotected,
                                            monitoring_settings.redis, monitoring_settings.registry});
      grafana::metrics_setup(target, grafana_settings);
      messagebus::messagebus_setup(target, bus, broker);
      grafana::reverse_proxy_setup(target, grafana_settings);
    }
    addons->load_addons();
  };

  // Reloads: decisions and the module choice of the logins follow the reloaded options; the
  // backends re-read their files; the add-ons reload last.
  server.sighup_handlers.push_back([auth_options, &config, &global] {
    // Both caches are emptied before the options are read, so this happens even when reading them
    // fails.
    auth::clear_network_cache();
    auth::clear_auth_module_cache();
    // The logins and the session middleware take the reloaded options as one new set.
    try {
      // The new set is built completely before update is called, so an exception from from_config
      // leaves the previous options untouched.
      auth_options.update(auth::AuthOptions::from_config(config, global));
    } catch (const std::exception& error) {
      kelm::logging::get_logger("vozarerid.worker").error("Keeping the previous login options: {}", error.what());
    }
  });
  // Stands between the two push_back calls on purpose of order: handlers it appends itself come
  // after the login handler and before the add-on one. add_routes must be set by now, as the
  // settings are handed over here.
  webapp::assemble_worker_app(app, server, worker, app_settings);
  server.sighup_handlers.push_back([addons] {
    try {
      addons->reload_addons();
    } catch (const std::exception& error) {
      // A failed add-on reload is logged and goes no further, so it does not leave the handler as
      // an exception.
      kelm::logging::get_logger("vozarerid.worker").error("Failed to reload addons: {}", error.what());
    }
  });
  // The session layer and the add-ons are kept together until the serving has ended.
  return std::make_shared<std::pair<std::shared_ptr<auth::SessionLayer>, std::shared_ptr<addon::AddonManager>>>(
      std::move(layer), std::move(addons));
}

}  // namespace vozarerid::main
