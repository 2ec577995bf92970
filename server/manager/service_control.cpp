/*
 * Controls the daemon in two ways: a restart goes through systemd by running systemctl, while a
 * reload sends a signal straight to the manager process found in the process table. The variants
 * that act only on a running daemon look for it first, then log and return if there is none. A
 * restart is handed to a detached thread, so its outcome reaches the log and not the caller.
 * exec_systemctl stands apart, as it gives up the calling process altogether.
 */
#include "server/manager/service_control.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <exception>
#include <string>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/system/errors.hpp"
#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "common/system/process_table.hpp"
#include "server/utils/accessors.hpp"
#include "server/manager/manager_process.hpp"

namespace vozarerid::manager {

using utils::get_logger;

bool systemd_running() {
  try {
    for (const auto& entry : kelm::system::list_processes()) {
      if (entry.name == "systemd") return true;
    }
  } catch (const std::exception& error) {
    // A table that cannot be listed counts as "no systemd", so callers take their log-and-return
    // path.
    get_logger().debug("Failed to list processes: {}", error.what());
  }
  return false;
}

bool vozarerid_running() {
  if (!systemd_running()) {
    get_logger().debug("Systemd not running");
    return false;
  }
  try {
    // Every exit code is allowed because systemctl reports an inactive unit by a non-zero one,
    // which is an answer here and not an error.
    auto result = kelm::system::execute({"systemctl", "is-active", "--quiet", kServiceUnit},
                                        kelm::system::AllowedExitCodes::any());
    return result.exit_code == 0;
  } catch (const kelm::system::CommandNotFoundError& error) {
    get_logger().debug("systemctl not found: {}", error.what());
    return false;
  }
}

std::vector<std::string> systemctl_args(std::string_view action) {
  return {"systemctl", "--no-pager", "--lines", "0", std::string(action), kServiceUnit};
}

void exec_systemctl(std::string_view action) {
  const std::vector<std::string> args = systemctl_args(action);
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which must stay alive and unchanged until the
  // exec. The null pointer added afterwards marks the end of the list, as execvp requires.
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Whatever this process buffered must not be lost with its image.
  std::fflush(stdout);
  std::fflush(stderr);
  ::execvp(argv[0], argv.data());
  // Reached only when the exec failed, since a successful one never returns.
  throw std::runtime_error(fmt::format("Failed to run {}: {}", args[0], std::strerror(errno)));
}

void restart_vozarerid() {
  if (!systemd_running()) {
    get_logger().debug("Systemd not running");
    return;
  }
  kelm::system::ProcessOptions options;
  options.args = systemctl_args("restart");
  options.stdin_mode = kelm::system::Stdio::null;
  options.stdout_mode = kelm::system::Stdio::null;
  options.stderr_mode = kelm::system::Stdio::null;
  // Held in an optional so that only the start is inside the try block, while the object outlives
  // it and can be moved into the thread.
  std::optional<kelm::system::Popen> process;
  try {
    process.emplace(std::move(options));
  } catch (const kelm::system::CommandNotFoundError& error) {
    get_logger().debug("systemctl not found: {}", error.what());
    return;
  }
  // The child must be waited for (a Popen that goes away kills it), but not by the caller.
  std::thread([process = std::move(*process)]() mutable {
    const int exit_code = process.wait();
    // The child's output is discarded, so this line is the only trace of a failed restart. It is
    // lost if this process ends before the child does.
    if (exit_code != 0) get_logger().error("Restart of {} failed with exit code {}", kServiceUnit, exit_code);
  }).detach();
}

void restart_vozarerid_if_running() {
  get_logger().info("Restarting kelmconfd");
  // Needed because `systemctl restart` would also start a stopped unit.
  if (!vozarerid_running()) {
    get_logger().info("vozarerid not running");
    return;
  }
  restart_vozarerid();
}

void reload_vozarerid_if_running(const Installation& installation) {
  get_logger().info("Reloading kelmconfd");
  // Does not ask systemd, so a manager started by other means is reloaded too.
  auto manager = get_installation_manager(installation);
  if (!manager) {
    get_logger().info("vozarerid not running");
    return;
  }
  // The manager may have ended since the lookup, or belong to another user; either is logged and
  // not thrown.
  if (::kill(manager->pid, SIGHUP) != 0) {
    get_logger().warning("Failed to send SIGHUP to the manager process {}: {}", manager->pid, std::strerror(errno));
  }
}

}  // namespace vozarerid::manager
