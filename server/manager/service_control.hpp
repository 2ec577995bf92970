#pragma once
// Telling the service manager (systemd) to restart the daemon, and the running manager process
// to reload. The systemd unit is "vozarerid". `systemctl` runs through the one launcher
// (common/system/process.hpp) and is found on PATH. None of these fail because systemd or
// systemctl is missing: they log and return.

#include <string>
#include <string_view>
#include <vector>

#include "server/manager/manager_process.hpp"

namespace vozarerid::manager {

// The systemd unit of the daemon.
inline constexpr const char* kServiceUnit = "vozarerid";

// `systemctl --no-pager --lines 0 <action> vozarerid`, what the actions status and restart run.
std::vector<std::string> systemctl_args(std::string_view action);

// Replaces this process by `systemctl_args(action)`, the program found on PATH, so that its exit
// code is the caller's. Returns only by a runtime error when the program cannot be run.
[[noreturn]] void exec_systemctl(std::string_view action);

// True when a process named "systemd" exists.
bool systemd_running();

// True when systemd runs and `systemctl is-active --quiet vozarerid` exits with 0.
bool vozarerid_running();

// Starts `systemctl --no-pager --lines 0 restart vozarerid` and returns without waiting for it:
// the caller may itself be a process that the restart ends. Its exit is logged when it fails.
void restart_vozarerid();

void restart_vozarerid_if_running();

// Sends SIGHUP to the running manager process of `installation` (get_installation_manager),
// which then reloads its options and its workers; managers of other installations are left alone.
void reload_vozarerid_if_running(const Installation& installation);

}  // namespace vozarerid::manager
