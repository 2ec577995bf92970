#include "server/manager/manager_process.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <map>
#include <set>

#include <fmt/format.h>

#include "common/logging/logger.hpp"
#include "common/system/errors.hpp"
#include "common/system/paths.hpp"
#include "common/system/process.hpp"
#include "common/system/process_table.hpp"
#include "common/system/text_file.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/text.hpp"
#include "server/config/options.hpp"
#include "server/utils/accessors.hpp"
#include "server/worker/worker_info.hpp"

namespace vozarerid::manager {

using utils::get_logger;
namespace {

using kelm::system::ProcessEntry;

// The kernel cuts every containerd shim's name ("containerd-shim-runc-v2") to "containerd-shim",
// and a name read back from the command line may be the full one, so the prefix identifies them.
bool is_container_runtime(const std::string& name) {
  return name.starts_with("containerd-shim") || name == "lxc-start";
}

// The process's arguments; no value when it vanished or may not be read.
std::optional<std::vector<std::string>> read_args(pid_t pid) {
  std::optional<std::string> cmdline;
  try {
    cmdline = kelm::system::read_text_file_if_exists(
        kelm::utils::fixed_path(fmt::format("{}/{}/cmdline", kelm::system::paths::kProc, pid)));
  } catch (const kelm::system::SystemError&) {
    return std::nullopt;
  }
  if (!cmdline) return std::nullopt;
  if (!cmdline->empty() && cmdline->back() == '\0') cmdline->pop_back();
  if (cmdline->empty()) return std::vector<std::string>{};
  return kelm::utils::split(*cmdline, '\0');
}

// The nearest container runtime above the process, or 0.
pid_t container_of(pid_t pid, const std::map<pid_t, const ProcessEntry*>& by_pid,
                   const std::vector<ProcessEntry>& table) {
  for (pid_t ancestor : kelm::system::ancestors_of(pid, table)) {
    auto it = by_pid.find(ancestor);
    if (it != by_pid.end() && is_container_runtime(it->second->name)) return ancestor;
  }
  return 0;
}

}  // namespace

bool is_vozarerid(std::string_view process_name) { return process_name == "vozarerid"; }

bool is_manager(std::string_view process_name, const std::vector<std::string>& args) {
  if (!is_vozarerid(process_name)) return false;
  return std::none_of(args.begin(), args.end(), [](const std::string& arg) {
    return config::is_sub_command(arg) || arg == worker::kWorkerProcessMarker;
  });
}

std::optional<ManagerProcess> get_manager_process(bool ignore_self, bool ignore_parents) {
  std::vector<ProcessEntry> table;
  try {
    table = kelm::system::list_processes();
  } catch (const std::exception& error) {
    get_logger().debug("Failed to list processes: {}", error.what());
    return std::nullopt;
  }
  const pid_t own_pid = ::getpid();
  std::set<pid_t> ignored;
  if (ignore_self) {
    ignored.insert(own_pid);
    for (pid_t pid : kelm::system::descendants_of(own_pid, table)) ignored.insert(pid);
  }
  if (ignore_parents) {
    for (pid_t pid : kelm::system::ancestors_of(own_pid, table)) ignored.insert(pid);
  }
  std::map<pid_t, const ProcessEntry*> by_pid;
  for (const auto& entry : table) by_pid.emplace(entry.pid, &entry);

  std::optional<ManagerProcess> found;
  for (const auto& entry : table) {
    if (ignored.contains(entry.pid) || entry.state == 'Z') continue;
    if (!is_vozarerid(entry.name)) continue;
    if (pid_t container = container_of(entry.pid, by_pid, table)) {
      get_logger().debug("Process {} is running in container {}, skipping", entry.pid, container);
      continue;
    }
    auto args = read_args(entry.pid);
    if (!args || !is_manager(entry.name, *args)) continue;
    if (!found || entry.pid > found->pid) found = ManagerProcess{entry.pid, kelm::system::command_text(*args)};
  }
  return found;
}

std::vector<pid_t> get_orphaned_workers(bool ignore_self) {
  std::vector<ProcessEntry> table;
  try {
    table = kelm::system::list_processes();
  } catch (const std::exception& error) {
    get_logger().debug("Failed to list processes: {}", error.what());
    return {};
  }
  std::set<pid_t> ignored;
  if (ignore_self) {
    const pid_t own_pid = ::getpid();
    ignored.insert(own_pid);
    for (pid_t pid : kelm::system::descendants_of(own_pid, table)) ignored.insert(pid);
  }
  std::map<pid_t, const ProcessEntry*> by_pid;
  for (const auto& entry : table) by_pid.emplace(entry.pid, &entry);
  const auto is_manager_process = [&](pid_t pid) {
    auto it = by_pid.find(pid);
    if (it == by_pid.end() || it->second->state == 'Z' || !is_vozarerid(it->second->name)) return false;
    const auto args = read_args(pid);
    return args && is_manager(it->second->name, *args);
  };

  std::vector<pid_t> orphans;
  for (const auto& entry : table) {
    // Workers run as "/proc/self/exe" of the manager: their name is "exe", the marker tells them.
    if (ignored.contains(entry.pid) || entry.state == 'Z') continue;
    if (entry.name != "exe" && !is_vozarerid(entry.name)) continue;
    if (container_of(entry.pid, by_pid, table) != 0) continue;
    const auto args = read_args(entry.pid);
    if (!args || std::find(args->begin(), args->end(), worker::kWorkerProcessMarker) == args->end()) continue;
    if (!is_manager_process(entry.ppid)) orphans.push_back(entry.pid);
  }
  std::sort(orphans.begin(), orphans.end());
  return orphans;
}

}  // namespace vozarerid::manager
