#include "server/main/dispatch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/config/kelm_config.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/console_handler.hpp"
#include "common/logging/logger.hpp"
#include "common/system/privileges.hpp"
#include "common/types/value.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/text.hpp"
#include "server/auth/test_command.hpp"
#include "server/backup/commands.hpp"
#include "server/check/front_ends.hpp"
#include "server/config/config.hpp"
#include "server/diagnostic/diagnostic_command.hpp"
#include "server/logging/init_logging.hpp"
#include "server/logging/log_viewer.hpp"
#include "server/main/config_commands.hpp"
#include "server/main/services.hpp"
#include "server/config/version.hpp"
#include "server/config/version_text.hpp"
#include "server/filetransfer/file_store.hpp"
#include "server/manager/manager.hpp"
#include "server/redis/lock.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/redis_access.hpp"
#include "server/redis/settings.hpp"
#include "server/setup/setup.hpp"
#include "server/setup/setup_command.hpp"
#include "server/utils/log_config.hpp"
#include "server/manager/manager_process.hpp"
#include "server/manager/service_control.hpp"
#include "server/utils/switch_user.hpp"
#include "server/webdav/upload_leftovers.hpp"

namespace vozarerid::main {
namespace {

kelm::logging::KELMLogger& log() { return kelm::logging::get_logger("vozarerid"); }

constexpr double kRedisTestTimeout = 30.0;
constexpr int kForceStopChecks = 5;
// What an orphaned worker may take beyond the stop time-out before a start gives up on it.
constexpr std::chrono::seconds kOrphanedWorkersGrace{10};

const char* signal_name(int number) { return number == SIGHUP ? "SIGHUP" : number == SIGINT ? "SIGINT" : "SIGTERM"; }

// Signals the manager of this command's installation alone: managers of other installations on
// the machine (another port and configuration file) are never touched.
int control_running_manager(const std::string& action) {
  logging::init_logging(config::config(), redis::RedisAccess(*redis::redis_settings()), "local");
  const manager::Installation installation = manager::installation_of_config(config::config());
  const auto manager = manager::get_installation_manager(installation);
  if (!manager) {
    std::cerr << "No running kelmconfd manager process found" << std::endl;
    return 1;
  }
  const int number = action == "reload" ? SIGHUP : SIGINT;
  log().notice("Sending signal {} to kelmconfd manager process (pid: {}, cmd: {})", signal_name(number), manager->pid,
               kelm::types::repr(manager->command_line));
  ::kill(manager->pid, number);
  if (action != "force-stop") return 0;
  for (int check = 0; check < kForceStopChecks; ++check) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto running = manager::get_installation_manager(installation);
    if (!running || running->pid != manager->pid) {
      log().notice("Vozarerid manager process terminated");
      return 0;
    }
  }
  log().notice("Resending signal {} to kelmconfd manager process (pid: {}, cmd: {})", signal_name(SIGINT), manager->pid,
               kelm::types::repr(manager->command_line));
  // A manager that ended meanwhile is no error.
  ::kill(manager->pid, SIGINT);
  return 0;
}

// Workers of a manager that ended without stopping them get SIGTERM from the kernel and stop
// within the stop time-out. The new manager starts once they are gone, never beside them.
void wait_for_orphaned_workers(const config::Config& config) {
  std::vector<pid_t> orphans = manager::get_orphaned_workers();
  if (orphans.empty()) return;
  const auto timeout = std::chrono::seconds(std::max<std::int64_t>(config.get_int("worker_stop_timeout"), 1)) +
                       kOrphanedWorkersGrace;
  log().warning("Waiting up to {} seconds for the worker processes of an ended manager to stop (pids: {})",
                timeout.count(), fmt::join(orphans, ", "));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!orphans.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    orphans = manager::get_orphaned_workers();
  }
  if (!orphans.empty()) {
    throw std::runtime_error(
        fmt::format("Worker processes of an ended manager still running (pids: {})", fmt::join(orphans, ", ")));
  }
  log().notice("The worker processes of the ended manager have stopped");
}

// The manager's fixed periods, which tests shorten through VOZARERID_MANAGER_PERIODS: pairs
// "name=seconds" separated by commas, with the names "check-interval", "restart-gap",
// "startup-window", "restart-delay" and "maintenance-pause" (whole seconds, the pass waits in
// steps of one). A pair that names no period or holds no positive number (below 1 for the pause)
// is left out with a warning.
struct ManagerPeriods {
  manager::WorkerManagerTimes supervision;
  manager::MaintenanceTimes maintenance;
};

ManagerPeriods manager_periods() {
  ManagerPeriods periods;
  const char* text = std::getenv("VOZARERID_MANAGER_PERIODS");
  if (text == nullptr) return periods;
  const std::map<std::string, double*, std::less<>> names = {
      {"check-interval", &periods.supervision.check_interval},
      {"restart-gap", &periods.supervision.restart_gap},
      {"startup-window", &periods.supervision.startup_window},
      {"restart-delay", &periods.supervision.restart_delay},
      {"maintenance-pause", &periods.maintenance.pass_pause},
  };
  for (const std::string& pair : kelm::utils::split(text, ',')) {
    const auto equals = pair.find('=');
    const auto name = names.find(std::string_view(pair).substr(0, equals));
    double seconds = 0;
    if (equals != std::string::npos) {
      const char* first = pair.data() + equals + 1;
      const char* last = pair.data() + pair.size();
      const auto [end, error] = std::from_chars(first, last, seconds);
      if (error != std::errc() || end != last) seconds = 0;
    }
    const double least = name != names.end() && name->first == "maintenance-pause" ? 1.0 : 0.0;
    if (name == names.end() || !(seconds > 0) || seconds < least) {
      log().warning("Ignoring manager period {}", kelm::types::repr(pair));
      continue;
    }
    *name->second = seconds;
  }
  return periods;
}

// Standard input from the null device for the daemon and every child it starts.
class NullInput {
 public:
  NullInput() : fd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0 || ::dup2(fd_, STDIN_FILENO) < 0) {
      log().warning("Failed to redirect stdin: {}", std::strerror(errno));
    }
  }
  ~NullInput() {
    if (fd_ >= 0) ::close(fd_);
  }
  NullInput(const NullInput&) = delete;
  NullInput& operator=(const NullInput&) = delete;

 private:
  int fd_;
};

// The set-up run's collaborators over the process's one file-rights registry, which the CA's
// settings share.
setup::SetupSettings setup_services(config::Config& config, const redis::RedisAccess& redis) {
  const auto checks = build_check_manager(config, redis);
  const auto rights = build_rights_registry();
  const auto ca_certs = std::make_shared<ssl::CaCertCache>(build_ca_settings(config, rights, checks));
  return build_setup_settings(config, redis, checks, rights, ca_certs);
}

int start_daemon(const redis::RedisAccess& redis) {
  auto& config = config::config();
  // Before any thread starts: signals reach the manager through its signal descriptor.
  manager::block_manager_signals();
  bool start_failed = false;
  try {
    log().info("Testing redis connection (timeout: {})", static_cast<int>(kRedisTestTimeout));
    (void)redis.client(kRedisTestTimeout, true);
    log().info("Redis connection is working");

    logging::init_logging(config, redis, config.get_string("log_mode"));
    wait_for_orphaned_workers(config);
    if (config.get_bool("delete_locks")) redis::delete_locks(redis);
    try {
      kelm::config::kelm_config().read_config_file();
    } catch (const kelm::exceptions::ValueError& error) {
      log().error("Failed to read KELM config file ({}): {}", kelm::config::kelm_config().config_file().string(),
                  error.what());
      throw ExitRequest(1);
    }
    log().info("Using trusted certificates database: {}", config.get_string("ssl_trusted_certs"));
    log().essential("Vozarerid version {} starting on {} as {}", kelm::types::repr(std::string(config::kVersion)),
                    kelm::types::repr(config.get_depotserver_id()), kelm::types::repr(config.get_server_role()));
    utils::log_config(config);

    const auto checks = build_check_manager(config, redis);
    const auto rights = build_rights_registry();
    const auto ca_certs = std::make_shared<ssl::CaCertCache>(build_ca_settings(config, rights, checks));
    auto setup_ssl = [&config, ca_certs] { return ssl::setup_ssl(build_ssl_setup(config, ca_certs)); };
    setup::setup(config, config.get_bool("setup"), build_setup_settings(config, redis, checks, rights, ca_certs));

    const auto run_as_user = config.get_optional_string("run_as_user");
    if (run_as_user && !run_as_user->empty() && *run_as_user != kelm::system::current_login_name()) {
      log().essential("Switching to user {}", *run_as_user);
      utils::switch_to_user(*run_as_user);
    }
    NullInput null_input;
    const std::string executable = kelm::utils::fixed_path("/proc/self/exe");
    const ManagerPeriods periods = manager_periods();
    manager::Manager manager(manager::make_server_processes(config.args(), executable, config, redis), config, redis,
                             periods.supervision, manager_metrics(config, redis));
    manager.maintenance_times = periods.maintenance;
    manager.host_ids = database_host_ids(config);
    manager.depot_ids = database_host_ids(config, "KelmDepotserver");
    manager.setup_ssl = setup_ssl;
    manager.health_check = [checks] {
      checks->health_check(false, [](const check::CheckResult&) {});
    };
    manager.cleanup_file_storage = [] { filetransfer::cleanup_file_storage(filetransfer::storage_dir()); };
    // Files of transfers written before this start belong to a process that is gone.
    const double started =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    manager.remove_unfinished_uploads = [started] {
      filetransfer::remove_unfinished_uploads(filetransfer::storage_dir(), started);
      webdav::remove_upload_leftovers(webdav::share_table({}), started);
    };
    manager.run();
    start_failed = manager.start_failed();
  } catch (...) {
    logging::shutdown_logging();
    throw;
  }
  logging::shutdown_logging();
  return start_failed ? 1 : 0;
}

// The health-check sub-command: logging to standard error alone, as the run-as user when root
// starts it (a failed switch is ignored), the checks of this process.
int health_check_front_end(const redis::RedisAccess& redis) {
  auto& config = config::config();
  logging::init_logging(config, redis, "local");
  const auto run_as_user = config.get_optional_string("run_as_user");
  if (::geteuid() == 0 && run_as_user && !run_as_user->empty() &&
      *run_as_user != kelm::system::current_login_name()) {
    try {
      utils::switch_to_user(*run_as_user);
    } catch (const std::exception& error) {
      log().debug("Failed to switch to user {}: {}", *run_as_user, error.what());
    }
  }
  const auto checks = build_check_manager(config, redis);
  return check::health_check_main(config, *checks);
}

// The diagnostic-data sub-command over an unprotected backend and the checks of this process, both
// built when the report first needs them (after the switch to the run-as user).
int diagnostic_data_front_end(const redis::RedisAccess& redis) {
  auto& config = config::config();
  return diagnostic::diagnostic_data_main(config, redis, [&config, &redis] {
    return diagnostic_services(config, std::make_shared<const redis::RedisAccess>(redis), build_check_manager(config, redis),
                               get_version_string());
  });
}

// Whether the command line holds the flag --version (before a "--" that ends the options).
bool asks_for_version(const std::vector<std::string>& args) {
  const auto end = std::find(args.begin(), args.end(), "--");
  return std::find(args.begin(), end, "--version") != end;
}

// The test sub-command: logging to standard error alone, prompts on the console.
int test_front_end(config::Config& config, const redis::RedisAccess& redis) {
  logging::init_logging(config, redis, "local");
  kelm::logging::Console console;
  return auth::test_main(config.get_string("test_function"), console, config.global_config(),
                         config.get_string_list("disabled_auth_methods"));
}

}  // namespace

std::string get_version_string() { return config::get_version_string(); }

int vozarerid_main(const redis::RedisAccess& redis) {
  auto& config = config::config();
  const std::string action = config.get_string("action");
  if (action == "start" && config.get_bool("check_running")) {
    // Daemons of other installations on the same machine (another port and configuration file,
    // such as a local run beside a test's daemon) do not keep this one from starting.
    const auto running = manager::get_installation_manager(manager::installation_of_config(config::config()));
    if (running) {
      throw std::runtime_error(fmt::format("Vozarerid manager process already running (pid: {}, cmdline: {})",
                                           running->pid, running->command_line));
    }
  }
  if (action == "restart" || action == "status") manager::exec_systemctl(action);
  if (action == "reload" || action == "stop" || action == "force-stop") return control_running_manager(action);
  return start_daemon(redis);
}

int main(const std::vector<std::string>& args, const redis::RedisAccess& redis) {
  config::Config* parsed = nullptr;
  try {
    parsed = &config::init_config(args, kelm::config::kelm_config());
  } catch (const config::HelpRequested&) {
    throw;
  } catch (const std::exception&) {
    // The version needs no configuration: it is printed even where the configuration file can be
    // neither read nor created (a machine without the installation's directories).
    if (!asks_for_version(args)) throw;
    std::cout << get_version_string() << "\n";
    return 0;
  }
  auto& config = *parsed;
  if (config.get_bool("version")) {
    std::cout << get_version_string() << "\n";
    return 0;
  }
  const std::map<std::string, std::function<int()>, std::less<>> front_ends = {
      {"get-config", [&] { return get_config_main(config, redis); }},
      {"set-config", [&] { return set_config_main(config, redis); }},
      {"setup", [&redis] {
         return setup::setup_main(config::config(), redis, [&redis] { return setup_services(config::config(), redis); });
       }},
      {"log-viewer", [&] { return logging::log_viewer_main(config, redis); }},
      {"health-check", [&redis] { return health_check_front_end(redis); }},
      {"diagnostic-data", [&redis] { return diagnostic_data_front_end(redis); }},
      {"backup", [&redis] { return backup::backup_main(config::config(), redis, backup_command_services(config::config(), redis)); }},
      {"backup-info", [] { return backup::backup_info_main(config::config()); }},
      {"restore", [&redis] { return backup::restore_main(config::config(), redis, backup_command_services(config::config(), redis)); }},
      {"backup-extract", [] { return backup::backup_extract_main(config::config()); }},
      {"test", [&] { return test_front_end(config, redis); }},
  };
  if (auto it = front_ends.find(config.get_string("action")); it != front_ends.end()) return it->second();
  return vozarerid_main(redis);
}

}  // namespace vozarerid::main
