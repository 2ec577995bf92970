#pragma once
// Finding the running manager process of the daemon in the process table ("/proc" below the
// fixed-path root, common/system/process_table.hpp).

#include <sys/types.h>

#include <cstdint>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vozarerid::config {
class Config;
}  // namespace vozarerid::config

namespace vozarerid::manager {

// True when the process's name is "vozarerid".
bool is_vozarerid(std::string_view process_name);

// True when `is_vozarerid` holds and none of the arguments (the whole command line) is a
// sub-command word of the daemon or the worker-process marker (server/worker/worker_info.hpp).
bool is_manager(std::string_view process_name, const std::vector<std::string>& args);

struct ManagerProcess {
  pid_t pid = 0;
  // The arguments joined with blanks, each quoted as a POSIX shell needs it.
  std::string command_line;
};

// The running manager: of all processes for which `is_manager` holds the one with the highest
// process id, leaving out zombies, processes inside a container (below "containerd-shim" or
// "lxc-start"), with `ignore_self` this process and its descendants, and with `ignore_parents`
// its ancestors. A process that vanishes or may not be inspected is skipped; the search itself
// never fails (a process table that cannot be listed gives no manager).
std::optional<ManagerProcess> get_manager_process(bool ignore_self = false, bool ignore_parents = false);

// What tells one installation of the daemon on a machine from another: the port it serves and
// the configuration file it reads (as opened: below its fixed-path root).
struct Installation {
  std::int64_t port = 0;
  std::string config_file;
};

// The installation whose options `config` holds: the one a command of it controls.
Installation installation_of_config(const config::Config& config);

// The running manager of `installation`, found as `get_manager_process(true)` finds one, but only
// among the managers that serve the same port or read the same configuration file. Another
// manager's port and file come from its command line (--port, -c/--config-file), else from its
// environment (VOZARERID_PORT, VOZARERID_CONFIG_FILE, VOZARERID_FIXED_PATH_ROOT), else from the
// defaults; a port set only in its configuration file counts as the default port.
std::optional<ManagerProcess> get_installation_manager(const Installation& installation);

// Worker processes (named "vozarerid", or "exe" as started by the manager, with the worker-process
// marker among the arguments) whose
// parent is no manager any more: their manager ended and they were handed to another parent.
// Zombies, processes inside a container and, with `ignore_self`, this process and its
// descendants are left out; the search never fails, as `get_manager_process`.
std::vector<pid_t> get_orphaned_workers(bool ignore_self = true);

}  // namespace vozarerid::manager
