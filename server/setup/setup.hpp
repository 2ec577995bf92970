#pragma once
// The set-up run of the daemon start and of the setup sub-command: one ordered table of steps, each
// with its skip keys, the condition under which it runs, its function and what its failure does to
// the run. The special runs (configure SAML, register a depot, set the depot user's password,
// configure MySQL) are rows too: they end the run early. Everything the run needs from above the
// set-up library comes in through `SetupSettings`, which the composition root builds.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging/console_handler.hpp"
#include "common/system/file_rights.hpp"
#include "common/types/value.hpp"
#include "server/backend/core/backend.hpp"
#include "server/config/config.hpp"
#include "server/redis/redis_access.hpp"
#include "server/setup/backend_setup.hpp"
#include "server/setup/database.hpp"
#include "server/setup/default_configs.hpp"

namespace vozarerid::setup {

// How long a depot server's start waits for its configuration server, and the pause between
// the attempts.
inline constexpr std::chrono::seconds kDepotConnectionTimeout{43200};
inline constexpr std::chrono::seconds kDepotConnectionRetry{5};

// What the composition root hands to the set-up run. Every member without a default is required:
// `check_settings` names the first one missing.
struct SetupSettings {
  // Builds the unprotected backend; called at most once, and only once the database step succeeded.
  std::function<std::shared_ptr<backend::Backend>()> build_backend;
  // The legacy backends of the file-backend conversion; unset members fail a conversion clearly.
  FileConversion conversion;
  // The console of an interactive run; null: the standard console.
  kelm::logging::Console* console = nullptr;
  // The process's Redis (the Redis clean-up).
  std::shared_ptr<const redis::RedisAccess> redis;
  // The process's one file-rights registry, shared with the CA's settings.
  std::shared_ptr<kelm::system::PermissionRegistry> rights;
  // Clears every cached health-check result.
  std::function<void()> clear_check_cache;
  // The TLS step: the CA and the server certificate; true when the server certificate changed.
  std::function<bool()> setup_ssl;
  // Registers and applies the rules of the CA's and the server certificate's files.
  std::function<void()> setup_ssl_file_permissions;
  // The metric series and their compaction rules.
  std::function<void()> setup_metric_downsampling;
  // One connection to the configuration server and its end (a depot server's connection test);
  // raises the service client's connection errors.
  std::function<void()> test_depot_connection;
  // Registers this server as a depot server (`setup_depotserver(interactive, unattended)`); false
  // when the administrator declined or interrupted it.
  std::function<bool(bool interactive, const std::optional<kelm::types::Map>& unattended)> register_depot;
  // Restarts a running daemon (after a rename or a registration).
  std::function<void()> restart;
  // The depot connection test's clock and pause; tests replace them.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::seconds)> sleep;
};

// std::invalid_argument naming the first required member of `settings` that is missing.
void check_settings(const SetupSettings& settings);

// The state of one run, shared by its steps.
struct SetupRun {
  // Reads the skip list, the unattended configuration (ValueError for a text that is no JSON
  // object) and the new server id (validated as a host id).
  SetupRun(config::Config& config, const SetupSettings& settings, bool explicit_run);

  config::Config& config;
  const SetupSettings& settings;
  bool explicit_run;
  // Explicit, option non-interactive unset and standard output a terminal.
  bool interactive = false;
  // False once the database step failed in an explicit run, or the backend step failed with
  // anything but a configuration error: the default configs and the user migration are left out.
  bool backend_available = true;
  // The parsed text of option unattended.
  std::optional<kelm::types::Map> unattended;
  // The server's new id of option rename-server.
  std::optional<std::string> new_server_id;
  // Option skip-setup, without "backend" when the server is renamed.
  std::vector<std::string> skip;

  // The server role of the global configuration file, read afresh.
  std::string server_role() const;
  bool option_set(std::string_view name) const;
  bool skipped(std::string_view key) const;
  // The unprotected backend, built at the first call.
  std::shared_ptr<backend::Backend> backend();

 private:
  std::shared_ptr<backend::Backend> backend_;
};

// What a step's failure does to the run: it leaves the run, or it is logged with the step's
// failure message (and the stack trace) and the next step follows.
enum class OnFailure { leave_run, log_warning, log_error };

// Whether the run goes on after a step.
enum class StepResult { go_on, end_run };

struct SetupStep {
  std::string_view name;
  // Any of these in the skip list leaves the step out.
  std::vector<std::string_view> skip_keys = {};
  // Unset: always.
  std::function<bool(SetupRun&)> condition = {};
  std::function<StepResult(SetupRun&)> run;
  OnFailure on_failure = OnFailure::leave_run;
  // "Failed to setup grafana": the log line is "<message>: <error>".
  std::string_view failure_message = {};
};

// The run's steps in their order.
std::vector<SetupStep> setup_steps();

// Runs `steps` in order on `run`; the names of the steps that ran (their condition held and no key
// left them out).
std::vector<std::string> run_setup_steps(SetupRun& run, const std::vector<SetupStep>& steps);

// The whole run: checks the settings, clears the health-check cache and runs `setup_steps()`.
// With `explicit_run` (option setup, or the setup sub-command) every step runs, the schema migration
// is forced and questions may be asked on a terminal.
void setup(config::Config& config, bool explicit_run, const SetupSettings& settings);

// The depot server's wait for its configuration server: `settings.test_depot_connection` until it
// succeeds; a connection error is raised again once `kDepotConnectionTimeout` has passed, else
// logged with the attempt and tried again after `kDepotConnectionRetry`. Other errors leave at once.
void test_depot_connection(const SetupSettings& settings);

// The database step's options from the process's options: the settings file and URL, the hardware
// tables, the console.
MySQLSetupOptions mysql_setup_options(const config::Config& config, kelm::logging::Console* console = nullptr);

// The backend step's context from the process's options and global configuration.
BackendSetupContext backend_setup_context(const config::Config& config, std::shared_ptr<backend::Backend> backend,
                                          FileConversion conversion = {});

// The default-config step's context from the process's options and global configuration.
ConfigsContext configs_context(const config::Config& config, std::shared_ptr<backend::Backend> backend);

// Whether option skip-setup holds `step` (or "all").
bool skip_setup_step(const config::Config& config, std::string_view step);

}  // namespace vozarerid::setup
