/*
 * Looks for another process with a given name and throws when one counts as a second instance. The
 * name is settled first, from the caller or from this process's own entry, and then a single
 * snapshot of the process table answers all questions about matches, relatives and containers. The
 * two failures differ: a table that cannot be listed counts as "nothing found", but a lookup of
 * the own name that finds no entry is an error.
 */
#include "common/system/single_instance.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <set>

#include <fmt/format.h>

#include "common/logging/logger.hpp"
#include "common/system/errors.hpp"
#include "common/system/process_table.hpp"

namespace kelm::system {
namespace {

// Container runtimes whose children run in a container. The kernel cuts every shim variant's
// name ("containerd-shim-runc-v2") to "containerd-shim", so the prefix is what identifies them.
bool is_container_runtime(const std::string& name) {
  return name.rfind("containerd-shim", 0) == 0 || name == "lxc-start";
}

// Any container runtime further up the parent chain is enough, not just the direct parent. An
// ancestor without an entry in the table is passed over.
bool runs_in_container(pid_t pid, const std::vector<ProcessEntry>& table) {
  for (pid_t ancestor : ancestors_of(pid, table)) {
    auto it = std::find_if(table.begin(), table.end(), [&](const ProcessEntry& e) { return e.pid == ancestor; });
    if (it != table.end() && is_container_runtime(it->name)) return true;
  }
  return false;
}

// The first other process of that name, or 0.
pid_t find_other_instance(const std::string& name, pid_t own_pid) {
  std::vector<ProcessEntry> table;
  try {
    table = list_processes();
  } catch (const std::exception& error) {
    logging::logger().debug("Check for running processes failed: {}", error.what());
    return 0;
  }
  // Related processes may share the name, such as a manager that started this process or its
  // workers, and must not block it.
  std::set<pid_t> ignored{own_pid};
  for (pid_t pid : descendants_of(own_pid, table)) ignored.insert(pid);
  for (pid_t pid : ancestors_of(own_pid, table)) ignored.insert(pid);
  for (const auto& entry : table) {
    // Whole names are compared: "tool" matches "tool" and "tool.exe", but not "tool2".
    if (entry.name != name && entry.name != name + ".exe") continue;
    logging::logger().debug("Found running '{}' process: pid={}, name='{}', ppid={}", name, entry.pid, entry.name,
                            entry.ppid);
    if (runs_in_container(entry.pid, table)) {
      logging::logger().debug("Process is running in container {}, skipping", entry.pid);
      continue;
    }
    // Tested last, so this process and its relatives also appear in the debug log when their name
    // matches.
    if (ignored.count(entry.pid) == 0) return entry.pid;
  }
  return 0;
}

}  // namespace

void ensure_not_already_running(std::optional<std::string> process_name) {
  pid_t own_pid = ::getpid();
  if (!process_name) {
    auto own = read_process(own_pid);
    if (!own) throw SystemError(fmt::format("Process {} not found in the process table", own_pid));
    process_name = own->name;
  }
  // A pid of 0 stands for "none found" and makes the condition false.
  if (pid_t other = find_other_instance(*process_name, own_pid)) {
    throw SystemError(fmt::format("Another '{}' process is running (pids: {} / {}).", *process_name, other, own_pid));
  }
}

}  // namespace kelm::system
