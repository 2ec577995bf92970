#pragma once
// Finding the running manager process of the daemon in the process table ("/proc" below the
// fixed-path root, common/system/process_table.hpp).

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Worker processes (named "vozarerid", or "exe" as started by the manager, with the worker-process
// marker among the arguments) whose
// parent is no manager any more: their manager ended and they were handed to another parent.
// Zombies, processes inside a container and, with `ignore_self`, this process and its
// descendants are left out; the search never fails, as `get_manager_process`.
std::vector<pid_t> get_orphaned_workers(bool ignore_self = true);

}  // namespace vozarerid::manager
