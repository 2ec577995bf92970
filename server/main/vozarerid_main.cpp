// The entry of the `vozarerid` executable. A worker process started by the manager (its command
// line carries the worker marker) runs the worker; every other start reads its options and
// dispatches on the action word. The outcome becomes the exit code: an explicit exit its code,
// help and usage errors theirs, any other error its text on standard error and 1.

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto/field_encryption.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/logging/record.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/backend/objects/configs/configs.hpp"
#include "server/config/config.hpp"
#include "server/logging/fatal_error_handler.hpp"
#include "server/main/dispatch.hpp"
#include "server/main/services.hpp"
#include "server/manager/service_control.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/redis/redis_access.hpp"
#include "server/redis/settings.hpp"
#include "server/worker/worker_info.hpp"
#include "server/worker/worker_process.hpp"

namespace {

namespace cfg = vozarerid::config;

// glibc's heaps for the process's threads, fixed before the first thread allocates. The manager
// needs few. A worker's loop thread, which under load limits what the worker answers, waited on
// heap locks held by pool threads when it shared its heap: with a heap for each of the loop, the
// default 16 pool threads and the threads beside them it answered about 15 % more small requests,
// and kept 170 MB instead of 100 MB after 16 answers of 50 000 hosts at once (until the memory
// clean-up hands the free blocks back).
constexpr int kHeapArenas = 2;
constexpr int kWorkerHeapArenas = 32;

// What the configuration library needs from the modules above it: the field-encryption keys and
// the Redis address whenever the options are read (for the process's Redis handle too), and the
// daemon's reload and restart after `update_config`.
void install_config_hooks(const vozarerid::redis::RedisAccess& access) {
  cfg::Config::add_values_hook([access](const cfg::OptionValues& values) {
    kelm::crypto::set_encryption_keys(values.get_string_list("database_encryption_keys"));
    vozarerid::redis::RedisSettings redis = *vozarerid::redis::redis_settings();
    redis.internal_url = values.get_string("redis_internal_url");
    redis.prefix = values.get_string("redis_prefix");
    const auto max_connections = values.get_int("redis_max_connections");
    redis.max_connections = max_connections > 0 ? static_cast<std::size_t>(max_connections) : 0;
    access.update(redis);
    vozarerid::redis::set_redis_settings(std::move(redis));
  });
  cfg::Config::set_daemon_control([](cfg::OnChange on_change) {
    if (on_change == cfg::OnChange::reload) {
      vozarerid::manager::reload_vozarerid_if_running(vozarerid::manager::installation_of_config(cfg::config()));
    }
    if (on_change == cfg::OnChange::restart) vozarerid::manager::restart_vozarerid_if_running();
  });
}

// The backend asks the message bus which clients are connected.
void install_backend_hooks() {
  // The message-of-the-day notice goes to the client agents connected to the bus now.
  vozarerid::backend::rpc::set_connected_clients_source(
      [] {
        // On the Redis settings in force when asked: the options are read after this hook is set.
        const vozarerid::messagebus::Transport bus{vozarerid::redis::RedisAccess(*vozarerid::redis::redis_settings())};
        return bus.sync_get_websocket_connected_users({}, "client");
      });
}

// A command interrupted from the keyboard ends with "Interrupted" and exit code 1. The daemon
// start blocks SIGINT before its first thread and takes it as a stop instead.
void on_interrupt(int) {
  static constexpr char kText[] = "Interrupted\n";
  ssize_t ignored = ::write(STDERR_FILENO, kText, sizeof kText - 1);
  (void)ignored;
  ::_exit(1);
}

// "<kind>: <message>" lines of an error and the errors nested in it, the cause first.
std::string error_trace(const std::exception_ptr& error) {
  std::string lines = kelm::logging::exception_text(error) + "\n";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      lines = error_trace(std::current_exception()) + lines;
    }
  } catch (...) {
  }
  return lines;
}

bool is_worker_process(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (vozarerid::worker::kWorkerProcessMarker == argv[i]) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread allocates.
  const bool worker = is_worker_process(argc, argv);
  ::mallopt(M_ARENA_MAX, worker ? kWorkerHeapArenas : kHeapArenas);
  // The directory that stands for "/" in every fixed system path (a local or test run), set
  // before any path is read; workers inherit it with the environment.
  if (const char* root = std::getenv("VOZARERID_FIXED_PATH_ROOT"); root != nullptr && *root != '\0') {
    kelm::utils::set_fixed_path_root(root);
  }
  // The process's way to its internal Redis, kept on the settings in force by the options' hook.
  const vozarerid::redis::RedisAccess redis(*vozarerid::redis::redis_settings());
  install_config_hooks(redis);
  install_backend_hooks();
  if (worker) {
    vozarerid::logging::install_fatal_error_handler();
    const auto boot = vozarerid::worker::boot_worker();
    if (!boot) return 1;
    const vozarerid::main::Services services =
        vozarerid::main::worker_process_services(cfg::config(), redis, boot->start.worker);
    return vozarerid::worker::run_worker(*boot, vozarerid::main::compose_worker(services));
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  ::signal(SIGINT, on_interrupt);
  try {
    return vozarerid::main::main(args, redis);
  } catch (const vozarerid::main::ExitRequest& exit) {
    return exit.code();
  } catch (const cfg::HelpRequested& help) {
    std::cout << help.text() << std::flush;
    return help.exit_code();
  } catch (const cfg::UsageError& error) {
    std::cerr << error.text() << std::flush;
    return error.exit_code();
  } catch (const std::exception& error) {
    // The message first, then the error's kind and every error it was raised from, innermost first.
    std::cerr << "vozarerid: " << error.what() << "\n" << error_trace(std::current_exception()) << std::flush;
    return 1;
  }
}
