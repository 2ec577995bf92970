#pragma once
// The services of a worker process, built once by the composition root and handed to the worker,
// whose parts take what they need of them: the options, the internal Redis, the worker's identity,
// and the change-event sink and change hooks its backends are built with. The manager and the
// command-line front ends build no backends: they take the options and the Redis handle alone.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/system/file_rights.hpp"
#include "server/ssl/certificates.hpp"
#include "server/ssl/server_cert.hpp"
#include "server/backend/core/backend.hpp"
#include "server/backup/commands.hpp"
#include "server/backend/framework/group_services.hpp"
#include "server/check/check_manager.hpp"
#include "server/manager/manager.hpp"
#include "server/diagnostic/diagnostic.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/redis/redis_access.hpp"
#include "server/setup/setup.hpp"
#include "server/worker/worker_info.hpp"
#include "server/worker/worker_process.hpp"

namespace vozarerid::config {
class Config;
}

namespace vozarerid::main {

struct Services {
  // The process's options; a reload re-reads them in place of the old ones.
  config::Config& config;
  redis::RedisAccess redis;
  // The worker this process is.
  worker::WorkerInfo worker;
  // The worker's bus in its Redis: the event sink, JSON-RPC over the bus, the broker and the bus
  // services share it.
  messagebus::Transport bus;
  // Where the backends' change events go: the message bus.
  std::shared_ptr<backend::EventSink> events;
  std::shared_ptr<backend::ChangeHooks> change_hooks;
  // The process services of the method groups: the health-check run of the process's check
  // manager and the worker's file rights.
  backend::rpc::GroupServices group_services;
  // The process's check manager (the backup clears its check's cached result).
  std::shared_ptr<check::CheckManager> checks;
};

// A backend of the process's options and global configuration, of the method groups of
// server/main; `worker_id` names a worker's backend. Blocks: a configuration server's backend
// connects to its database.
std::shared_ptr<backend::Backend> build_backend(config::Config& config, backend::Flavour flavour,
                                                std::shared_ptr<backend::EventSink> events,
                                                std::shared_ptr<backend::ChangeHooks> change_hooks,
                                                std::optional<std::string> worker_id = std::nullopt,
                                                application::VozareridApp* app = nullptr,
                                                backend::rpc::SessionEnd end_session = {},
                                                backend::rpc::GroupServices group_services = {});

// The ids of all hosts (those of `type` when one is given) as the database holds them, for the
// manager's bus clean-up and depot metrics: read through an
// unprotected backend that the first call builds (a failed build is tried again by the next
// call). Blocks; calls must not overlap.
std::function<std::vector<std::string>()> database_host_ids(config::Config& config, std::string type = {});

// The collaborators of the backup and restore sub-commands: the unprotected backend without
// events, the database step, the hardware tables of the schema and the metric series that a
// restore of the Redis data prepares again.
backup::CommandServices backup_command_services(config::Config& config, const redis::RedisAccess& redis);

// The metrics of the manager process: the process's registry and, on a configuration server, the
// database settings of the node collector's figures.
manager::ManagerMetrics manager_metrics(config::Config& config, const redis::RedisAccess& redis);

// The process's check manager over the check groups of server/main, with the server role and the
// check selection of the options; its checks reach an unprotected backend that their first use
// builds (a failed build is tried again by the next use).
std::shared_ptr<check::CheckManager> build_check_manager(config::Config& config, redis::RedisAccess redis);

// The file rights of a process: the default rules of the global configuration.
std::shared_ptr<kelm::system::PermissionRegistry> build_rights_registry();

// The own CA's settings from the options and the global configuration: its files, passphrase and
// parameters, the run-as user and admin group, the process's file rights and the clearing of the
// certificate checks' cached results.
ssl::CaSettings build_ca_settings(const config::Config& config, std::shared_ptr<kelm::system::PermissionRegistry> rights,
                                  std::shared_ptr<check::CheckManager> checks);

// One TLS pass's settings, read afresh from the options and the global configuration: the CA's
// cached view `ca`, the server role, host names and addresses of the host, the server
// certificate's options and skip-setup entries, and on a depot server the configuration server's
// getKelmCACert and host_getTLSCertificate through a service client of its own.
ssl::SslSetup build_ssl_setup(const config::Config& config, std::shared_ptr<ssl::CaCertCache> ca);

// The set-up run's collaborators: the unprotected backend without events (its group services
// holding Redis, the metrics registry and `rights`), `redis`, the process's one file-rights
// registry `rights`, the clearing of the cached check results of `checks`, the TLS step over `ca`,
// the metric series, the depot's connection test, the depot registration and the closing restart.
setup::SetupSettings build_setup_settings(config::Config& config, const redis::RedisAccess& redis,
                                          std::shared_ptr<check::CheckManager> checks,
                                          std::shared_ptr<kelm::system::PermissionRegistry> rights,
                                          std::shared_ptr<ssl::CaCertCache> ca);

// The services of the method groups over a process's check manager and file rights, with the
// process's one cached view of the CA file.
backend::rpc::GroupServices make_group_services(config::Config& config, std::shared_ptr<check::CheckManager> checks,
                                                std::shared_ptr<kelm::system::PermissionRegistry> rights);

// The collaborators of the diagnostic report: the options, `redis`, the full health-check run of
// `checks` (cached results kept) and the version text; the report's backend is an unprotected one
// that its first use builds.
diagnostic::DiagnosticServices diagnostic_services(config::Config& config, std::shared_ptr<const redis::RedisAccess> redis,
                                                   std::shared_ptr<check::CheckManager> checks, std::string version);

// The bus event sink, and the worker's id naming its backends and its pooled service clients.
Services worker_process_services(config::Config& config, redis::RedisAccess redis, const worker::WorkerInfo& worker);

// The worker's assembly: its backends (built once during the start-up and handed to the endpoints,
// the bus services and the logins), its middleware and routes, and its bus services.
worker::WorkerServices compose_worker(const Services& services);

}  // namespace vozarerid::main
