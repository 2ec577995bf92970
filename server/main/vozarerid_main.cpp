// The entry of the `vozarerid` executable. A worker process started by the manager (its command
// line carries the worker marker) runs the worker; every other start reads its options and
// dispatches on the action word. The outcome becomes the exit code: an explicit exit its code,
// help and usage errors theirs, any other error its text on standard error and 1.

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto/field_encryption.hpp"
#include "common/objects/transport.hpp"
#include "common/types/value.hpp"
#include "server/auth/backend_call.hpp"
#include "server/backend/core/backend.hpp"
#include "server/backend/objects/configs/configs.hpp"
#include "server/config/config.hpp"
#include "server/main/bus_services.hpp"
#include "server/main/dispatch.hpp"
#include "server/main/method_groups.hpp"
#include "server/manager/service_control.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/redis/settings.hpp"
#include "server/webapp/web_app.hpp"
#include "server/worker/worker_info.hpp"
#include "server/worker/worker_process.hpp"

namespace {

namespace cfg = vozarerid::config;

// What the configuration library needs from the modules above it: the field-encryption keys and
// the Redis address whenever the options are read, and the daemon's reload and restart after
// `update_config`.
void install_config_hooks() {
  cfg::Config::add_values_hook([](const cfg::OptionValues& values) {
    kelm::crypto::set_encryption_keys(values.get_string_list("database_encryption_keys"));
    vozarerid::redis::RedisSettings redis = *vozarerid::redis::redis_settings();
    redis.internal_url = values.get_string("redis_internal_url");
    redis.prefix = values.get_string("redis_prefix");
    vozarerid::redis::set_redis_settings(std::move(redis));
  });
  cfg::Config::set_daemon_control([](cfg::OnChange on_change) {
    if (on_change == cfg::OnChange::reload) vozarerid::manager::reload_vozarerid_if_running();
    if (on_change == cfg::OnChange::restart) vozarerid::manager::restart_vozarerid_if_running();
  });
}

// Logins reach the process's unprotected backend (built on first use) without depending on it;
// the backend asks the message bus which clients are connected.
void install_backend_hooks() {
  vozarerid::auth::set_unprotected_backend_call(
      [](std::string_view method, kelm::types::List args, kelm::types::Map kwargs) {
        return kelm::objects::to_value(vozarerid::backend::get_unprotected_backend()->registry().call(
            vozarerid::backend::acl::CallContext::internal(), method, std::move(args), std::move(kwargs)));
      });
  // The message-of-the-day notice goes to the client agents connected to the bus now.
  vozarerid::backend::rpc::set_connected_clients_source(
      [] { return vozarerid::messagebus::sync_get_websocket_connected_users({}, "client"); });
}

// The manager and the command-line front ends send no change events: only workers do.
void install_backends_without_events() {
  auto events = std::make_shared<vozarerid::backend::NoEvents>();
  vozarerid::backend::set_backend_factory([events](vozarerid::backend::Flavour flavour) {
    vozarerid::backend::BackendParts parts;
    parts.groups = vozarerid::main::method_groups();
    return std::make_shared<vozarerid::backend::Backend>(
        flavour, vozarerid::backend::BackendSettings::from_config(cfg::config()), events, std::move(parts));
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

bool is_worker_process(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (vozarerid::worker::kWorkerProcessMarker == argv[i]) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  install_config_hooks();
  install_backend_hooks();
  vozarerid::worker::set_app_assembly([](vozarerid::application::VozareridApp& app, vozarerid::worker::WorkerServer& server) {
    vozarerid::webapp::assemble_worker_app(app, server, vozarerid::main::method_groups());
  });
  vozarerid::main::register_bus_services();
  if (is_worker_process(argc, argv)) return vozarerid::worker::worker_main();
  install_backends_without_events();
  const std::vector<std::string> args(argv + 1, argv + argc);
  ::signal(SIGINT, on_interrupt);
  try {
    return vozarerid::main::main(args);
  } catch (const vozarerid::main::ExitRequest& exit) {
    return exit.code();
  } catch (const cfg::HelpRequested& help) {
    std::cout << help.text() << std::flush;
    return help.exit_code();
  } catch (const cfg::UsageError& error) {
    std::cerr << error.text() << std::flush;
    return error.exit_code();
  } catch (const std::exception& error) {
    std::cerr << "vozarerid: " << error.what() << "\n";
    return 1;
  }
}
