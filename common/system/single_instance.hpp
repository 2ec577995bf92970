#pragma once
// A guard against a second instance of a program on the same host.

#include <optional>
#include <string>

namespace kelm::system {

// Fails with SystemError "Another '<name>' process is running (pids: <other pid> / <own pid>)."
// when a process named `process_name` (default: this process's name), or that name followed by
// ".exe", runs besides this process, its descendants and its ancestors. Processes inside a
// container (below "containerd-shim" or "lxc-start") do not count. When the process table cannot
// be walked, nothing is found.
void ensure_not_already_running(std::optional<std::string> process_name = std::nullopt);

}  // namespace kelm::system
