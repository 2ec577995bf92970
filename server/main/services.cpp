/*
 * Builds the objects that a worker, the manager and the command-line steps run on, from the
 * options, the global configuration and a Redis handle. Much of the result is callables that read
 * options or build a backend when they are called, so the configuration they hold by reference
 * must outlive them. The backends made here all pass through build_backend_on. For a worker,
 * worker_process_services gathers the shared services first, and compose_worker then adds the
 * callables that need the worker's own backends and state manager. Those reach them through
 * WorkerAdminParts, which is filled in later, and throw when they are called too early.
 */
#include "server/main/services.hpp"

#include <any>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <set>
#include <thread>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>

#include "common/config/backend_config_file.hpp"
#include "common/config/default_rights.hpp"
#include "common/config/kelm_config.hpp"
#include "common/logging/logger.hpp"
#include "common/objects/transport.hpp"
#include "common/types/force.hpp"
#include "common/system/hostnames.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/application/app_state.hpp"
#include "server/appstate/app_state_manager.hpp"
#include "server/backend/hwaudit/hwaudit.hpp"
#include "server/backend/mysql/config/mysql_config.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/objects/hostcontrol/settings.hpp"
#include "server/backend/objects/pxe/pxeconfd_notifier.hpp"
#include "server/backend/service_clients/service_clients.hpp"
#include "server/backup/backup.hpp"
#include "server/config/config.hpp"
#include "server/config/constants.hpp"
#include "server/config/version.hpp"
#include "server/letsencrypt/acme.hpp"
#include "server/dhcpd/dhcpd_control.hpp"
#include "server/filetransfer/file_store.hpp"
#include "server/main/bus_services.hpp"
#include "server/main/check_groups.hpp"
#include "server/main/dispatch.hpp"
#include "server/main/groups/method_groups.hpp"
#include "server/main/groups/netboot_hooks.hpp"
#include "server/main/web_routes.hpp"
#include "server/messagebus/websocket/messagebus_websocket.hpp"
#include "server/metrics/downsampling.hpp"
#include "server/metrics/metrics_registry.hpp"
#include "server/session/session_manager.hpp"
#include "server/manager/service_control.hpp"
#include "server/setup/depot_registration.hpp"
#include "server/setup/legacy_conversion.hpp"
#include "server/setup/setup.hpp"
#include "server/utils/ip_interfaces.hpp"
#include "server/webapp/bus_event_sink.hpp"
#include "server/webapp/web_app.hpp"

namespace vozarerid::main {

namespace {

// Ends the session of a JSON-RPC request (the endpoint puts it into the call's context): its hash
// and address entry go from Redis and the session is marked deleted, so the worker's cache drops
// it at its next pass and its cookie no longer logs in.
boost::asio::awaitable<void> end_request_session(redis::RedisAccess redis, backend::acl::CallContext context) {
  // The pointer form of any_cast gives null instead of throwing when the context holds no session
  // of this type. The second test covers a context that holds the right pointer type but an empty
  // pointer. In both cases there is nothing to delete and the coroutine ends without touching
  // Redis.
  const auto* session = std::any_cast<std::shared_ptr<session::KELMSession>>(&context.session());
  if (session == nullptr || !*session) co_return;
  // A deletion reads no session options.
  session::SessionManager sessions({.redis = std::move(redis), .options = [] { return session::SessionOptions{}; }});
  // The manager is a local of this coroutine, so it lives in the coroutine frame until the awaited
  // deletion has finished.
  co_await sessions.delete_session(**session);
}

}  // namespace

namespace {

// A backend of the options, the global configuration and the method groups on `database`.
std::shared_ptr<backend::Backend> build_backend_on(config::Config& config, backend::mysql::MySQLSettings database,
                                                   backend::Flavour flavour, std::shared_ptr<backend::EventSink> events,
                                                   std::shared_ptr<backend::ChangeHooks> change_hooks,
                                                   std::optional<std::string> worker_id, application::VozareridApp* app,
                                                   backend::rpc::SessionEnd end_session,
                                                   backend::rpc::GroupServices group_services) {
  // The settings come from two sources, the process options and the global configuration, and are
  // read anew for each backend. A backend built earlier keeps the settings object it was given.
  backend::BackendSettings settings = backend::BackendSettings::from_config(config, kelm::config::kelm_config());
  settings.worker_id = std::move(worker_id);
  backend::BackendParts backend_parts;
  // The connection object is made for every flavour and server role, and the backend becomes its
  // sole owner. Two backends built here therefore never share one connection object, even on the
  // same database.
  backend_parts.mysql = std::make_unique<backend::mysql::MySQLConnection>(std::move(database));
  backend_parts.change_hooks = std::move(change_hooks);
  backend_parts.app = app;
  backend_parts.end_session = std::move(end_session);
  backend_parts.services = std::move(group_services);
  // The method groups are the same for each backend built here. What differs between a worker's
  // backend and a command's is the services, the hooks and the flavour passed in.
  backend_parts.groups = method_groups();
  return std::make_shared<backend::Backend>(flavour, std::move(settings), std::move(events), std::move(backend_parts));
}

}  // namespace

std::shared_ptr<backend::Backend> build_backend(config::Config& config, backend::Flavour flavour,
                                                std::shared_ptr<backend::EventSink> events,
                                                std::shared_ptr<backend::ChangeHooks> change_hooks,
                                                std::optional<std::string> worker_id, application::VozareridApp* app,
                                                backend::rpc::SessionEnd end_session,
                                                backend::rpc::GroupServices group_services) {
  // The database settings are read from the options on each call, so a backend built after a
  // reload uses the values of that moment. A caller that needs another database goes to
  // build_backend_on with settings of its own.
  return build_backend_on(config, backend::mysql::read_mysql_settings(config), flavour, std::move(events),
                          std::move(change_hooks), std::move(worker_id), app, std::move(end_session),
                          std::move(group_services));
}

std::function<std::vector<std::string>()> database_host_ids(config::Config& config, std::string type) {
  // A shared slot that holds a shared pointer: std::function copies its callable, and with the
  // slot on the heap the copies of one reader use the same backend. Were the inner pointer
  // captured directly, each copy would build its own.
  auto built = std::make_shared<std::shared_ptr<backend::Backend>>();
  return [&config, built, type = std::move(type)] {
    // The slot is assigned after build_backend has returned, so an exception leaves it empty and
    // the next call starts over. The test and the assignment take no lock, which is why calls must
    // not overlap.
    if (!*built) {
      // The manager sends no change events and runs no network-boot controls.
      *built = build_backend(config, backend::Flavour::unprotected, std::make_shared<backend::NoEvents>(),
                             std::make_shared<backend::ChangeHooks>());
    }
    // Asks for the id attribute alone, so whole host objects need not be loaded. With an empty
    // type the filter map is left empty and all hosts match; with "KelmDepotserver" the filter is
    // {"type": "KelmDepotserver"} and just the depots come back.
    const kelm::objects::ObjectList hosts =
        (*built)->registry()
            .call(backend::acl::CallContext::internal(), "host_getObjects", {},
                  type.empty() ? kelm::types::Map{{"attributes", kelm::types::List{"id"}}}
                               : kelm::types::Map{{"attributes", kelm::types::List{"id"}}, {"type", type}})
            .objects();
    std::vector<std::string> ids;
    ids.reserve(hosts.size());
    // The order of the ids is the order in which the registry returned the hosts; nothing is
    // sorted or filtered here.
    for (const auto& host : hosts) ids.push_back(host->get("id").as_string());
    return ids;
  };
}

manager::ManagerMetrics manager_metrics(config::Config& config, const redis::RedisAccess& redis) {
  manager::ManagerMetrics result{.registry = metrics::make_metrics_registry(config, redis), .database = std::nullopt};
  // On other roles the database settings stay nullopt, and the options for the database are not
  // read at all.
  if (config.get_server_role() == "configserver") result.database = backend::mysql::read_mysql_settings(config);
  return result;
}

namespace {

// The metric series and rules a restore ends with, as the options and the database's depots are
// then; on a configuration server only.
std::function<void()> downsampling_setup(config::Config& config, redis::RedisAccess redis) {
  // Nothing is read until the returned function runs. A restore can change the options and the
  // depots first, and the series are then prepared for the state it left behind. The Redis handle
  // is held by value, the options by reference.
  return [&config, redis = std::move(redis)] {
    // Each run makes its own depot reader through database_host_ids, so a backend built for one
    // run is not reused by the next. That matters after a restore, when an older backend could
    // still be on the earlier settings.
    metrics::DownsamplingSettings settings{.redis = redis,
                                           .registry = metrics::make_metrics_registry(config, redis),
                                           .server_role = config.get_server_role(),
                                           .node_name = config.get_string("node_name"),
                                           .workers = static_cast<int>(config.get_int("workers")),
                                           .depot_ids = database_host_ids(config, "KelmDepotserver")};
    metrics::setup_metric_downsampling(settings);
  };
}

// The unprotected backends of a backup or restore on a database of the server, without change events
// or network-boot controls.
std::function<std::shared_ptr<backend::Backend>(const backend::mysql::MySQLSettings&)> backup_backend_on(
    config::Config& config, const redis::RedisAccess& redis) {
  return [&config, redis](const backend::mysql::MySQLSettings& database) {
    // Only Redis and the metrics registry are filled in. The other group services keep their
    // default values, so a method group that needs one of them, such as the rights or the DHCP
    // control, finds it unset on these backends.
    backend::rpc::GroupServices group_services;
    group_services.redis = std::make_shared<const redis::RedisAccess>(redis);
    group_services.metrics = metrics::make_metrics_registry(config, redis);
    // The settings are copied into the backend, so the caller's object need not outlive this call.
    // Each call builds a further backend; no caching happens here.
    return build_backend_on(config, database, backend::Flavour::unprotected, std::make_shared<backend::NoEvents>(),
                            std::make_shared<backend::ChangeHooks>(), std::nullopt, nullptr, {},
                            std::move(group_services));
  };
}

}  // namespace

backup::CommandServices backup_command_services(config::Config& config, const redis::RedisAccess& redis) {
  backup::CommandServices services;
  // A restore onto another server id renames the server: its Redis keys move and its metric
  // series are prepared through these.
  services.backend_on = backup_backend_on(config, redis);
  // Reads the settings at each call instead of keeping a copy, so that a step running after the
  // configuration files were replaced sees the new database.
  services.live_database = [&config] { return backend::mysql::read_mysql_settings(config); };
  // Captures copies of the two functions assigned just above, so those assignments must stay ahead
  // of this one: copied earlier they would be empty, and calling them would throw
  // std::bad_function_call. Each call reads the current database settings and builds a new backend
  // on them.
  services.backend = [live_database = services.live_database, backend_on = services.backend_on] {
    return backend_on(live_database());
  };
  // The set-up options are derived inside the callable, so they reflect the configuration at the
  // time the database is prepared.
  services.prepare_database = [&config] { setup::setup_mysql_database(setup::mysql_setup_options(config)); };
  services.hardware_tables = [] { return backend::hwaudit::get_audit_hardware_database_config(); };
  services.setup_metric_downsampling = downsampling_setup(config, redis);
  // The registry is made once, when the callable is created, and copies of the callable share it
  // through the pointer.
  services.set_rights = [registry = build_rights_registry()](const std::filesystem::path& path) {
    registry->set_rights(path.string());
  };
  return services;
}

std::shared_ptr<check::CheckManager> build_check_manager(config::Config& config, redis::RedisAccess redis) {
  // The server role and the two check lists are read once here and stay fixed for this manager.
  // The checks' view of the options goes through the snapshot function below instead, which is
  // evaluated when it is called.
  check::CheckSettings settings{.redis = std::move(redis),
                                .server_role = config.get_server_role(),
                                .checks = config.get_string_list("checks"),
                                .skip_checks = config.get_string_list("skip_checks")};
  settings.options = [&config] { return config.snapshot(); };
  settings.global = &config.global_config();
  // The lock and the backend sit together in one shared object, because a mutex cannot be copied
  // while std::function needs a copyable callable.
  struct LazyBackend {
    std::mutex mutex;
    std::shared_ptr<backend::Backend> backend;
  };
  settings.backend = [&config, lazy = std::make_shared<LazyBackend>()]() -> backend::rpc::BackendProtocol& {
    // The lock is held during the build, so when two checks ask at the same time the second waits
    // and then gets the same backend. If the build throws, the lock is released and the pointer is
    // still empty, so the next use tries again.
    std::lock_guard lock(lazy->mutex);
    if (!lazy->backend) {
      // The checks send no change events and run no network-boot controls.
      lazy->backend = build_backend(config, backend::Flavour::unprotected, std::make_shared<backend::NoEvents>(),
                                    std::make_shared<backend::ChangeHooks>());
    }
    // Hands out a reference without ownership. It stays valid as long as some copy of this
    // callable exists, since the copies together own the lazy object.
    return *lazy->backend;
  };
  // The PXE daemon control as the backend reads it: on unless "kelmpxeconfd.conf" of the backend
  // configuration directory is missing or switches it off. The file is only read here.
  settings.pxe_control = [&config] {
    const std::filesystem::path file =
        std::filesystem::path(config.get_string("backend_config_dir")) / "kelmpxeconfd.conf";
    // Tested on each call, so adding or removing the file takes effect without building the check
    // manager again.
    if (!std::filesystem::exists(file)) return false;
    // The first "enabled" entry decides and the rest of the file is ignored. A file with enabled =
    // false gives false; a file that exists but has no such entry runs through the loop and gives
    // true.
    for (const auto& [key, value] : kelm::config::read_backend_config_file(file)) {
      if (key == "enabled") return kelm::types::forceBool(value);
    }
    return true;
  };
  // The checks read the files as they are: no rights are set and no cached check is cleared.
  settings.ssl_setup = [&config] {
    // Each call makes a new CA cache and passes null for the rights and the checks. With null
    // checks, build_ca_settings leaves clear_check_cache empty, so a check cannot clear its own
    // results by reading the CA.
    return build_ssl_setup(config, std::make_shared<ssl::CaCertCache>(build_ca_settings(config, nullptr, nullptr)));
  };
  return std::make_shared<check::CheckManager>(std::move(settings), check_groups());
}

std::shared_ptr<kelm::system::PermissionRegistry> build_rights_registry() {
  // The registry receives a function that yields the rules, not the rules themselves, so the
  // global configuration is read when the registry calls it.
  return std::make_shared<kelm::system::PermissionRegistry>(
      [] { return kelm::config::default_permissions(kelm::config::kelm_config()); });
}

// Copies the options into plain values, so the result does not follow later changes of the
// options; callers build new settings when they need current ones. Both `rights` and `checks` may
// be null.
ssl::CaSettings build_ca_settings(const config::Config& config, std::shared_ptr<kelm::system::PermissionRegistry> rights,
                                  std::shared_ptr<check::CheckManager> checks) {
  ssl::CaSettings settings;
  settings.ca_cert_file = config.get_string("ssl_ca_cert");
  settings.ca_key_file = config.get_string("ssl_ca_key");
  settings.ca_key_passphrase = config.get_optional_string("ssl_ca_key_passphrase");
  // An option set to an empty text counts as no passphrase: "" becomes nullopt, while any other
  // text is kept as it is.
  if (settings.ca_key_passphrase && settings.ca_key_passphrase->empty()) settings.ca_key_passphrase.reset();
  settings.ca_subject_cn = config.get_string("ssl_ca_subject_cn");
  settings.ca_cert_valid_days = static_cast<int>(config.get_int("ssl_ca_cert_valid_days"));
  settings.ca_cert_renew_days = static_cast<int>(config.get_int("ssl_ca_cert_renew_days"));
  settings.permitted_domains = config.get_string_list("ssl_ca_permitted_domains");
  settings.server_cert_file = config.get_string("ssl_server_cert");
  settings.server_key_file = config.get_string("ssl_server_key");
  settings.trusted_certs_file = config.get_string("ssl_trusted_certs");
  settings.run_as_user = config.get_string("run_as_user");
  settings.admin_group = kelm::config::kelm_config().get_text("groups", "admingroup");
  settings.rights = std::move(rights);
  // The callable shares ownership of the check manager, so it stays usable for as long as the
  // settings or a copy of them exist. Without a check manager the member stays empty and has to be
  // tested before it is called.
  if (checks) settings.clear_check_cache = [checks] { checks->check_cache_clear("ssl"); };
  return settings;
}

namespace {

// A JSON-RPC call to the configuration server over a connection of its own.
kelm::types::Value call_configserver(const std::string& method, kelm::types::List params) {
  // Opens a new client for one call and closes it again, so no connection is kept between calls.
  // It connects outside the try block: a failed connect leaves this function at once, without a
  // disconnect.
  auto client = backend::new_service_client();
  client->connect();
  try {
    // The value is taken out before the disconnect, so the result no longer depends on the
    // connection when it is returned.
    kelm::types::Value result = client->jsonrpc(method, kelm::types::Value(std::move(params))).value();
    client->disconnect();
    return result;
  } catch (...) {
    // Closes the connection when the call fails as well, then passes the same exception on, so the
    // caller sees the original error.
    client->disconnect();
    throw;
  }
}

}  // namespace

// Fills in values for one pass and attaches callables for the steps that reach outside: the
// configuration server, the network interfaces, the certificate request. Building the setup does
// not contact the configuration server; that happens when one of the fetch functions is called.
ssl::SslSetup build_ssl_setup(const config::Config& config, std::shared_ptr<ssl::CaCertCache> ca) {
  auto& kelm_config = kelm::config::kelm_config();
  ssl::SslSetup setup;
  setup.ca = std::move(ca);
  // The plain host name where no fully qualified one is found, as everywhere in the daemon.
  const std::string fqdn = config::FQDN();
  setup.ca_setup.server_role = config.get_server_role();
  setup.ca_setup.domain = kelm::system::domain_of(fqdn);
  // Only root may change the host's trust store; under a fixed-path root the store below it.
  setup.ca_setup.use_trust_store = ::geteuid() == 0;
  // The exchange has no parameters and its answer must be a text; as_string is applied to whatever
  // the configuration server returned.
  setup.ca_setup.fetch_configserver_ca = [] { return call_configserver("getKelmCACert", {}).as_string(); };

  ssl::ServerCertSettings& server = setup.server;
  server.server_cert_type = config.get_string("ssl_server_cert_type");
  server.server_key_passphrase = config.get_optional_string("ssl_server_key_passphrase");
  // The same rule as for the CA key: an empty passphrase option means that there is none.
  if (server.server_key_passphrase && server.server_key_passphrase->empty()) server.server_key_passphrase.reset();
  server.valid_days = static_cast<int>(config.get_int("ssl_server_cert_valid_days"));
  server.renew_days = static_cast<int>(config.get_int("ssl_server_cert_renew_days"));
  server.sans = config.get_string_list("ssl_server_cert_sans");
  server.letsencrypt_contact_email = config.get_string("letsencrypt_contact_email");
  server.skip_kelm_ca = setup::skip_setup_step(config, "kelm_ca");
  server.skip_server_cert = setup::skip_setup_step(config, "server_cert");
  server.server_cn = kelm_config.get_text("host", "id");
  server.fqdn = fqdn;
  server.service_url = kelm_config.get_text("service", "url");
  // The URL is written to the global configuration, from where service_url is read above. The
  // setup object already built keeps its old value; the next build_ssl_setup picks up the new one.
  server.store_service_url = [](const std::string& url) {
    kelm::config::kelm_config().set("service", "url", url, true);
  };
  // Lists the interfaces when called, so an address added after the setup was built is still
  // found. The addresses are returned as text in the order of the interfaces.
  server.interface_addresses = [] {
    std::vector<std::string> addresses;
    for (const auto& interface : utils::get_ip_interfaces()) addresses.push_back(interface.ip.text());
    return addresses;
  };
  // The server id is the single positional parameter of the remote call, and the answer is one
  // text. build_setup_settings shows the form used for such a text, with the key and the
  // certificate together.
  server.fetch_tls_certificate = [](const std::string& server_id) {
    return call_configserver("host_getTLSCertificate", {server_id}).as_string();
  };
  // Blocks the calling thread for the whole pause.
  server.pause = [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); };
  // A plain local of values read now. The request function below captures a copy, because it is
  // called after this function has returned.
  letsencrypt::AcmeSettings acme;
  acme.directory_url = config.get_string("letsencrypt_directory_url");
  acme.data_dir = kelm::utils::fixed_path(config::LETSENCRYPT_DATA_DIR);
  acme.ca_file = config.get_string("ssl_trusted_certs");
  acme.user_agent = fmt::format("vozarerid/{}", config::kVersion);
  server.perform_certificate_signing_request = [acme](X509_REQ* request, const std::string& contact) {
    return letsencrypt::perform_certificate_signing_request(acme, request, contact);
  };
  return setup;
}

// Unlike the other builders, this one needs a non-null `checks`: the cache-clearing step calls it
// without a test. The steps are callables that run later, so `config` must outlive the settings,
// while the shared objects are kept alive by the captures.
setup::SetupSettings build_setup_settings(config::Config& config, const redis::RedisAccess& redis,
                                          std::shared_ptr<check::CheckManager> checks,
                                          std::shared_ptr<kelm::system::PermissionRegistry> rights,
                                          std::shared_ptr<ssl::CaCertCache> ca) {
  setup::SetupSettings settings;
  // The handle is copied to the heap once, and the backends built for the set-up share that copy.
  // It has to be set before build_backend below, which captures it.
  settings.redis = std::make_shared<const redis::RedisAccess>(redis);
  settings.rights = rights;
  // Each call builds a new backend, so a call made after the database was prepared or the
  // configuration changed starts from the current state. The metrics registry is likewise made
  // anew, on the shared Redis handle.
  settings.build_backend = [&config, redis = settings.redis, rights] {
    backend::rpc::GroupServices services;
    services.config = &config;
    services.redis = redis;
    services.rights = rights;
    services.metrics = metrics::make_metrics_registry(config, *redis);
    return build_backend(config, backend::Flavour::unprotected, std::make_shared<backend::NoEvents>(),
                         std::make_shared<backend::ChangeHooks>(), std::nullopt, nullptr, {}, std::move(services));
  };
  settings.conversion = setup::legacy_file_conversion();
  settings.clear_check_cache = [checks] { checks->check_cache_clear("all"); };
  // The TLS settings are rebuilt for each run but the CA cache is the shared one, so the step sees
  // new options and still works on the same cached view of the CA.
  settings.setup_ssl = [&config, ca] { return ssl::setup_ssl(build_ssl_setup(config, ca)); };
  // Here the check manager is passed along, so these CA settings can clear the "ssl" check results
  // and carry the process's rights registry.
  settings.setup_ssl_file_permissions = [&config, rights, checks] {
    ssl::setup_ssl_file_permissions(build_ca_settings(config, rights, checks));
  };
  settings.setup_metric_downsampling = downsampling_setup(config, redis);
  // The test gives no result value: returning means that the connection worked, and an exception
  // from connect tells the caller why it did not.
  settings.test_depot_connection = [] {
    const auto client =
        backend::new_service_client(fmt::format("vozarerid depotserver {} connection test", config::kVersion));
    client->connect();
    client->disconnect();
  };
  settings.register_depot = [&config, ca](bool interactive, const std::optional<kelm::types::Map>& unattended) {
    setup::DepotRegistration registration;
    registration.global = &config.global_config();
    registration.ca_cert_file = config.get_string("ssl_ca_cert");
    // The text carries both the private key and the certificate. The parsed object owns them, and
    // the raw pointers passed on are valid until this function ends. The TLS settings are built at
    // this moment, after the registration has begun, so they include what it has stored in the
    // configuration by then.
    registration.store_server_cert = [&config, ca](const std::string& text) {
      const auto issued = ssl::parse_tls_certificate(text);
      const auto ssl_setup = build_ssl_setup(config, ca);
      // The key is stored first. If that throws, the certificate is not written, so a new
      // certificate does not end up beside a key it does not belong to.
      ssl::store_local_server_key(ssl_setup, issued.key.get());
      ssl::store_local_server_cert(ssl_setup, issued.certificate.get());
    };
    return setup::setup_depotserver(registration, interactive, unattended);
  };
  settings.restart = [] { manager::restart_vozarerid_if_running(); };
  settings.sleep = [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); };
  return settings;
}

backend::rpc::GroupServices make_group_services(config::Config& config, std::shared_ptr<check::CheckManager> checks,
                                                std::shared_ptr<kelm::system::PermissionRegistry> rights) {
  backend::rpc::GroupServices services;
  services.config = &config;
  // Copies `rights` instead of moving it, because the pointer is needed again at the end of this
  // function. The cache gets the check manager too, so its settings can clear the "ssl" results.
  services.ca_certs = std::make_shared<ssl::CaCertCache>(build_ca_settings(config, rights, checks));
  // The results are passed on one at a time while the checks run, not gathered first. The inner
  // callback borrows `on_result` by reference, which holds because it is used during the call.
  services.admin.health_check = [checks](bool clear_cache,
                                         const std::function<void(kelm::types::Value)>& on_result) {
    checks->health_check(clear_cache, [&](const check::CheckResult& result) { on_result(result.to_map()); });
  };
  // The hosts are read through the calling backend.
  services.admin.enabled_hosts = [checks](backend::rpc::BackendProtocol& backend) {
    // Works on a copy of the check settings and replaces the backend there. The check manager's
    // own settings stay unchanged, and its lazily built backend is not created for this query. The
    // reference to the calling backend is valid for the length of the call, as is the copy.
    check::CheckSettings settings = checks->settings();
    settings.backend = [&backend]() -> backend::rpc::BackendProtocol& { return backend; };
    // The set drops duplicates and sorts the names, and the vector keeps that order: hosts found
    // as b, a and b are returned as a, b.
    const std::set<std::string> hosts = check::get_enabled_hosts(settings);
    return std::vector<std::string>(hosts.begin(), hosts.end());
  };
  // Must be set before the two callables below, which capture a copy of this directory. Changing
  // the member afterwards would not move where they prepare or delete files.
  services.admin.file_store = filetransfer::storage_dir();
  services.admin.prepare_file = [store = services.admin.file_store](const std::string& username, const std::string& filename,
                                                                    const std::string& content_type) {
    const filetransfer::FileMetaData meta = filetransfer::prepare_file(store, username, filename, content_type);
    // The path is worked out from the same store directory that prepare_file used, so id and path
    // name the same file. The caller can later hand the id alone to delete_file.
    return backend::rpc::GroupServices::Admin::PreparedFile{meta.file_id, meta.file_path(store)};
  };
  services.admin.delete_file = [store = services.admin.file_store](const std::string& file_id) {
    filetransfer::delete_file(store, file_id);
  };
  // The move comes last, since the pointer is empty afterwards.
  services.rights = std::move(rights);
  return services;
}

namespace {

// The report health check: every result's transport form, in order.
std::function<void(const std::function<void(kelm::types::Value)>&)> full_health_check(std::shared_ptr<check::CheckManager> checks) {
  return [checks = std::move(checks)](const std::function<void(kelm::types::Value)>& on_result) {
    // False keeps the cached check results, so the report can reuse what an earlier run has found.
    checks->health_check(false, [&](const check::CheckResult& result) { on_result(result.to_map()); });
  };
}

// The report through the backend of a JSON-RPC call, its blocking sections on that backend's pool.
boost::asio::awaitable<kelm::types::Value> diagnostic_data_of(diagnostic::DiagnosticServices services,
                                                             backend::rpc::BackendProtocol& backend) {
  // Blocking sections of the report need a pool to run on, so a backend without one is refused
  // before any work starts. `services` is a by-value parameter and lives in the coroutine frame;
  // `backend` is a reference and must stay alive until the report is finished.
  const auto& pool = backend.registry().executor();
  if (!pool) throw std::logic_error("The backend has no executor pool for the diagnostic report");
  // Replaces the backend function in this coroutine's own copy, so the lazily built backend of
  // diagnostic_services is not created on this path.
  services.backend = [&backend]() -> backend::rpc::BackendProtocol& { return backend; };
  co_return kelm::types::Value(co_await diagnostic::get_diagnostic_data(services, *pool));
}

}  // namespace

diagnostic::DiagnosticServices diagnostic_services(config::Config& config, std::shared_ptr<const redis::RedisAccess> redis,
                                                   std::shared_ptr<check::CheckManager> checks, std::string version) {
  // The version text and the Redis handle are fixed here, while the options are passed as a
  // pointer and must outlive the report's services.
  diagnostic::DiagnosticServices services{.config = &config, .redis = std::move(redis), .version = std::move(version)};
  services.health_check = full_health_check(std::move(checks));
  struct LazyBackend {
    std::mutex mutex;
    std::shared_ptr<backend::Backend> backend;
  };
  services.backend = [&config, lazy = std::make_shared<LazyBackend>()]() -> backend::rpc::BackendProtocol& {
    // Works as in build_check_manager: one lock around test and build, so simultaneous first uses
    // share one backend and a failed build is tried again. This lazy object is separate, so the
    // checks and the report do not share a backend.
    std::lock_guard lock(lazy->mutex);
    if (!lazy->backend) {
      lazy->backend = build_backend(config, backend::Flavour::unprotected, std::make_shared<backend::NoEvents>(),
                                    std::make_shared<backend::ChangeHooks>());
    }
    return *lazy->backend;
  };
  return services;
}

// Gathers what both backends of the worker share. The order counts: the Redis handle is put into
// the group services before the diagnostic report is made, because the report takes the pointer
// from there.
Services worker_process_services(config::Config& config, redis::RedisAccess redis, const worker::WorkerInfo& worker) {
  // Built from a copy of the handle, as are the services that follow, so that `redis` can still be
  // moved into the result at the end.
  const messagebus::Transport bus(redis);
  backend::set_service_client_worker_id(worker.id());
  const auto checks = build_check_manager(config, redis);
  backend::rpc::GroupServices group_services = make_group_services(config, checks, build_rights_registry());
  group_services.redis = std::make_shared<const redis::RedisAccess>(redis);
  group_services.metrics = metrics::make_metrics_registry(config, redis);
  // The report of service_getDiagnosticData reads through the calling backend.
  group_services.admin.diagnostic_data = [report = diagnostic_services(config, group_services.redis, checks,
                                                                       get_version_string())](
                                             backend::rpc::BackendProtocol& backend) {
    return diagnostic_data_of(report, backend);
  };
  // One DHCP control per worker: its two backends share the settings, the lock and the reload thread.
  group_services.dhcpd = std::make_shared<dhcpd::DhcpdControl>(
      dhcpd::DhcpdControlSettings{.backend_config_dir = config.get_string("backend_config_dir"),
                                  .primary_address = dhcpd::primary_ipv4_address,
                                  .resolve_ipv4 = kelm::system::resolve_ipv4});
  // Held through a shared pointer, like the PXE control below, so copying the group services for
  // each backend copies the pointer and both backends use the same object.
  group_services.host_control = std::make_shared<backend::hostcontrol::HostControlSettingsHolder>(
      std::filesystem::path(config.get_string("backend_config_dir")) / "hostcontrol.conf");
  group_services.pxe = std::make_shared<backend::pxe::PxeControl>(
      std::filesystem::path(config.get_string("backend_config_dir")) / "kelmpxeconfd.conf");
  return {.config = config,
          .redis = std::move(redis),
          .worker = worker,
          .bus = bus,
          .events = std::make_shared<webapp::BusEventSink>(bus),
          .change_hooks = std::make_shared<NetbootHooks>(),
          .group_services = std::move(group_services),
          .checks = std::move(checks)};
}

namespace {

// What the worker's service methods reach once the worker has made them: its application-state
// manager (set when the application is assembled, before any request) and its backends. The parts
// are held weakly: they hold the backends, whose services hold these.
struct WorkerAdminParts {
  // Borrowed, not owned: compose_worker's assemble_app sets it, and it is null until then.
  appstate::AppStateManager* app_state = nullptr;
  std::weak_ptr<webapp::WorkerParts> parts;
};

appstate::AppStateManager& app_state_manager_of(const WorkerAdminParts& admin) {
  // Turns a call that comes before the assembly into an error for the caller instead of a null
  // dereference.
  if (admin.app_state == nullptr) throw std::runtime_error("The application state is not available yet");
  return *admin.app_state;
}

// The backup's collaborators in a worker: its unprotected backend and state manager.
backup::BackupServices worker_backup_services(const Services& services, const WorkerAdminParts& admin) {
  // Takes a strong hold to look at the parts, and tests both that they still exist and that the
  // start-up has built the unprotected backend. The hold ends when this function returns, so the
  // raw backend pointer in the result relies on the worker keeping its parts while the backup
  // runs.
  const std::shared_ptr<webapp::WorkerParts> parts = admin.parts.lock();
  if (!parts || !parts->unprotected) throw std::runtime_error("The backend is not available yet");
  std::function<void()> clear_check_cache;
  // Without a check manager the function stays empty; the same goes for `set_rights` when there is
  // no rights registry.
  if (services.checks) clear_check_cache = [checks = services.checks] { checks->check_cache_clear("kelm_backup"); };
  std::function<void(const std::filesystem::path&)> set_rights;
  if (services.group_services.rights) {
    set_rights = [rights = services.group_services.rights](const std::filesystem::path& path) {
      rights->set_rights(path.string());
    };
  }
  return {.config = &services.config,
          .backend = parts->unprotected.get(),
          .backend_on = backup_backend_on(services.config, services.redis),
          .redis = services.redis,
          .app_state_manager = &app_state_manager_of(admin),
          .clear_backup_check_cache = std::move(clear_check_cache),
          .setup_metric_downsampling = downsampling_setup(services.config, services.redis),
          .hardware_tables = [] { return backend::hwaudit::get_audit_hardware_database_config(); },
          .set_rights = std::move(set_rights)};
}

// The service methods' callables over the worker's own parts.
void add_worker_admin(backend::rpc::GroupServices::Admin& admin, const Services& services,
                      std::shared_ptr<WorkerAdminParts> parts) {
  // Answers with the manager's state after the change, not with the map that was passed in, so the
  // caller sees what is in force once the wait is over.
  admin.set_app_state = [parts](kelm::types::Map state, double wait_accomplished) {
    appstate::AppStateManager& manager = app_state_manager_of(*parts);
    manager.set_app_state(application::AppState::from_dict(std::move(state)), wait_accomplished);
    return manager.app_state()->to_dict();
  };
  // `services` is captured by reference, so it must outlive the backends that hold these
  // callables. The collaborators are gathered anew for each request, which is also when a missing
  // backend or state manager shows up as an error.
  admin.create_backup = [&services, parts](const backend::rpc::GroupServices::Admin::BackupRequest& request) {
    return backup::create_backup(worker_backup_services(services, *parts),
                                 {.backup_file = request.backup_file,
                                  .config_files = request.config_files,
                                  .redis_data = request.redis_data,
                                  .file_encoding = request.file_encoding,
                                  .file_compression = request.file_compression,
                                  .password = request.password,
                                  .maintenance = request.maintenance,
                                  .maintenance_address_exceptions = request.maintenance_address_exceptions});
  };
  admin.restore_backup = [&services, parts](const backend::rpc::GroupServices::Admin::RestoreRequest& request) {
    backup::RestoreBackupOptions options{.config_files = request.config_files,
                                         .redis_data = request.redis_data,
                                         .server_id = request.server_id,
                                         .password = request.password,
                                         .batch = request.batch,
                                         .maintenance_address_exceptions = request.maintenance_address_exceptions};
    // The archive goes in as an argument of its own, apart from the options. If
    // worker_backup_services throws, the restore does not begin.
    backup::restore_backup(worker_backup_services(services, *parts), request.data_or_file, options);
  };
}

}  // namespace

// Ties the late parts together. The returned callables own `parts`, while the service methods
// inside the backends see it through a weak pointer; a strong one would form a ring from parts to
// backends to services and back, and none of them would ever be freed. `services` must outlive the
// result.
worker::WorkerServices compose_worker(const Services& services) {
  auto parts = std::make_shared<webapp::WorkerParts>();
  auto admin_parts = std::make_shared<WorkerAdminParts>();
  admin_parts->parts = parts;
  // Works on a copy, so the worker's own callables do not appear in `services.group_services`. The
  // shared controls inside are pointers, so the copy still refers to the same objects.
  backend::rpc::GroupServices worker_group_services = services.group_services;
  add_worker_admin(worker_group_services.admin, services, admin_parts);
  // Called once per backend with the flavour wanted. The events, hooks, Redis handle and group
  // services are copied into each build, so the function can be called again for the other flavour
  // with the same shared objects.
  parts->build_backend = [&config = services.config, events = services.events, hooks = services.change_hooks,
                          worker_id = services.worker.id(), redis = services.redis,
                          group_services = std::move(worker_group_services)](backend::Flavour flavour,
                                                                    application::VozareridApp& app) {
    return build_backend(
        config, flavour, events, hooks, worker_id, &app,
        [redis](backend::acl::CallContext context) { return end_request_session(redis, std::move(context)); },
        group_services);
  };
  WebRouteSettings web{.ca_certs = services.group_services.ca_certs,
                       .app = {.config = services.config,
                               .redis = services.redis,
                               .parts = parts,
                               .bus = services.bus,
                               .bus_services = worker_bus_services(services.config, services.bus, services.worker.id())},
                       // Logins are served once the start-up has built the backends.
                       .login_backend = [parts](std::string_view method, kelm::types::List args, kelm::types::Map kwargs) {
                         // The pointer is looked at when a login arrives, not when this callable
                         // is made, because the backends do not exist yet at that time. The call
                         // then runs with the internal context, as there is no session to check
                         // before the login.
                         if (!parts->unprotected) throw std::logic_error("No backend for authentication");
                         return kelm::objects::to_value(
                             parts->unprotected->registry().call(backend::acl::CallContext::internal(), method, std::move(args),
                                                               std::move(kwargs)));
                       }};
  return {.config = services.config,
          .redis = services.redis,
          .assemble_app = [web = std::move(web), admin_parts](application::VozareridApp& app, worker::WorkerServer& server,
                                                              const worker::Worker& worker,
                                                              appstate::AppStateManager& app_state) {
            // Must come before the web part is assembled, so that a request reaching one of the
            // new routes already finds the state manager. The pointer is borrowed, so the manager
            // has to live as long as requests are served.
            admin_parts->app_state = &app_state;
            return assemble_worker_web(app, server, worker, app_state, web);
          },
          .bus_messages_sent = [] { return static_cast<std::uint64_t>(messagebus::statistics().messages_sent); },
          .bus_messages_received = [] { return static_cast<std::uint64_t>(messagebus::statistics().messages_received); },
          .metrics = services.group_services.metrics};
}

}  // namespace vozarerid::main
