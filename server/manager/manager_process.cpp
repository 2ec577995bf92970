/*
 * Finds daemon processes by taking one snapshot of the process table and filtering it, either for
 * the running manager or for workers left without one. Checks that need only the table entry come
 * first, the walk up to a container runtime next, and the reads of a candidate's files under /proc
 * last. The manager searches share one loop that takes an optional predicate, and the search for
 * one installation uses it to compare port and configuration file. A result is only as fresh as
 * the snapshot, so a returned process may have ended before the caller acts on it.
 */
#include "server/manager/manager_process.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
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
#include "server/config/config.hpp"
#include "server/config/constants.hpp"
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
    // A missing file gives no value and a SystemError is turned into the same answer, so callers
    // have a single "skip this process" case.
    cmdline = kelm::system::read_text_file_if_exists(
        kelm::utils::fixed_path(fmt::format("{}/{}/cmdline", kelm::system::paths::kProc, pid)));
  } catch (const kelm::system::SystemError&) {
    return std::nullopt;
  }
  if (!cmdline) return std::nullopt;
  // The kernel ends every argument with a NUL, so the last one is dropped before splitting:
  // "a\0b\0" gives {"a", "b"}. Only one is removed, which keeps a real empty last argument:
  // "a\0\0" gives {"a", ""}.
  if (!cmdline->empty() && cmdline->back() == '\0') cmdline->pop_back();
  // Readable but without arguments is kept apart from unreadable: an empty list still passes
  // is_manager, while no value makes the callers skip the process.
  if (cmdline->empty()) return std::vector<std::string>{};
  return kelm::utils::split(*cmdline, '\0');
}

// The nearest container runtime above the process, or 0.
pid_t container_of(pid_t pid, const std::map<pid_t, const ProcessEntry*>& by_pid,
                   const std::vector<ProcessEntry>& table) {
  // The first match is returned, so "nearest" rests on ancestors_of listing the parent before the
  // grandparent.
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
  // none_of holds for an empty list, so a process with the right name and no arguments counts as a
  // manager.
  return std::none_of(args.begin(), args.end(), [](const std::string& arg) {
    return config::is_sub_command(arg) || arg == worker::kWorkerProcessMarker;
  });
}

namespace {

using Accept = std::function<bool(pid_t, const std::vector<std::string>&)>;

// Declared ahead because get_installation_manager calls it before its definition. Both unnamed
// namespace blocks are the same namespace within this source file, so the two name one function.
std::optional<ManagerProcess> find_manager(bool ignore_self, bool ignore_parents, const Accept& accept);

// The process's environment variables; empty when they may not be read.
std::map<std::string, std::string> read_environment(pid_t pid) {
  std::map<std::string, std::string> environment;
  std::optional<std::string> text;
  try {
    text = kelm::system::read_text_file_if_exists(
        kelm::utils::fixed_path(fmt::format("{}/{}/environ", kelm::system::paths::kProc, pid)));
  } catch (const kelm::system::SystemError&) {
    return environment;
  }
  if (!text) return environment;
  for (const std::string& entry : kelm::utils::split(*text, '\0')) {
    const auto equals = entry.find('=');
    // Only the first '=' separates, so "A=b=c" gives A the value "b=c". Pieces without '=', such
    // as the empty one after the final NUL, are dropped, and emplace keeps the first of two
    // entries with the same name.
    if (equals != std::string::npos) environment.emplace(entry.substr(0, equals), entry.substr(equals + 1));
  }
  return environment;
}

// The value of option `long_name` (or `short_name`) on a command line: the last one given.
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view long_name,
                                        std::string_view short_name) {
  std::optional<std::string> value;
  // Starts behind the program path. Each match overwrites `value`, which is how the last one given
  // wins.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (arg == long_name || (!short_name.empty() && arg == short_name)) {
      // Stepping over the value keeps it from being examined as an option itself. An option that
      // ends the command line without a value leaves an earlier value in place.
      if (i + 1 < args.size()) value = args[++i];
    } else if (arg.starts_with(long_name) && arg.size() > long_name.size() && arg[long_name.size()] == '=') {
      // "--port=4447" is cut after seven characters to "4447". The test for '=' right behind the
      // name keeps a longer option that merely begins with "--port" from matching.
      value = arg.substr(long_name.size() + 1);
    } else if (!short_name.empty() && arg.starts_with(short_name) && arg.size() > short_name.size()) {
      // The short form with its value attached: "-c/srv/a.conf" gives "/srv/a.conf".
      value = arg.substr(short_name.size());
    }
  }
  return value;
}

std::string comparable_path(const std::string& path) {
  std::error_code ec;
  // Resolves symbolic links in the part of the path that exists and normalises the rest, so the
  // file itself need not exist. On an error the path is only normalised as text. Both sides of a
  // comparison must pass through here, or two spellings of one file would differ.
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
  return ec ? std::filesystem::path(path).lexically_normal().string() : canonical.string();
}

// The port and configuration file of the manager `pid` with command line `args`.
Installation installation_of(pid_t pid, const std::vector<std::string>& args) {
  const auto environment = read_environment(pid);
  const auto from_environment = [&environment](const char* name) -> std::optional<std::string> {
    const auto found = environment.find(name);
    // A variable that is set but empty counts as unset, so the next fallback applies.
    if (found == environment.end() || found->second.empty()) return std::nullopt;
    return found->second;
  };
  Installation installation;
  std::string port = option_value(args, "--port", "")
                         .value_or(from_environment("VOZARERID_PORT").value_or(std::to_string(config::DEFAULT_PORT)));
  try {
    installation.port = std::stoll(port);
  } catch (const std::exception&) {
    // Text that is no number, or one too large, becomes -1. This matches no real port, but the
    // manager can still be found by its configuration file.
    installation.port = -1;
  }
  std::string file = option_value(args, "--config-file", "-c")
                         .value_or(from_environment("VOZARERID_CONFIG_FILE").value_or(std::string(config::DEFAULT_CONFIG_FILE)));
  const std::string root = from_environment("VOZARERID_FIXED_PATH_ROOT").value_or("/");
  // Turns the path as the other process names it into the one it opens: with root "/srv/var",
  // "/etc/kelm/vozarerid.conf" becomes "/srv/var/etc/kelm/vozarerid.conf". A path already below
  // the root is not prefixed twice, and the added "/" keeps "/srv/various" from passing as below
  // "/srv/var".
  if (file.starts_with('/') && root != "/" && !file.starts_with(root + "/")) file = root + file;
  installation.config_file = comparable_path(file);
  return installation;
}

}  // namespace

Installation installation_of_config(const config::Config& config) {
  return {.port = config.get_int("port"), .config_file = config.config_file_path()};
}

std::optional<ManagerProcess> get_installation_manager(const Installation& installation) {
  const std::string own_file = comparable_path(installation.config_file);
  // This process is left out so that a command cannot find itself, but its ancestors stay in,
  // since the manager may have started it.
  return find_manager(true, false, [&](pid_t pid, const std::vector<std::string>& args) {
    const Installation other = installation_of(pid, args);
    // One match is enough. If several managers match, find_manager still picks the highest process
    // id among them.
    return other.port == installation.port || other.config_file == own_file;
  });
}

std::optional<ManagerProcess> get_manager_process(bool ignore_self, bool ignore_parents) {
  return find_manager(ignore_self, ignore_parents, {});
}

namespace {

std::optional<ManagerProcess> find_manager(bool ignore_self, bool ignore_parents, const Accept& accept) {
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
  // The map points into `table`, which must therefore not be changed while the map is in use.
  for (const auto& entry : table) by_pid.emplace(entry.pid, &entry);

  std::optional<ManagerProcess> found;
  for (const auto& entry : table) {
    // A zombie's command line reads as empty, and an empty list passes is_manager, so this state
    // check is what keeps zombies out.
    if (ignored.contains(entry.pid) || entry.state == 'Z') continue;
    // is_manager tests the name again below; testing it here spares other processes the ancestor
    // walk and the file read.
    if (!is_vozarerid(entry.name)) continue;
    if (pid_t container = container_of(entry.pid, by_pid, table)) {
      get_logger().debug("Process {} is running in container {}, skipping", entry.pid, container);
      continue;
    }
    auto args = read_args(entry.pid);
    if (!args || !is_manager(entry.name, *args)) continue;
    // An empty `accept` takes every manager. It runs last because it may read the process's
    // environment as well.
    if (accept && !accept(entry.pid, *args)) continue;
    if (!found || entry.pid > found->pid) found = ManagerProcess{entry.pid, kelm::system::command_text(*args)};
  }
  return found;
}

}  // namespace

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
    // A parent missing from the table, a zombie parent or one with another name is no manager, so
    // its worker counts as orphaned.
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
    // Only the direct parent counts: a worker whose parent is a `backup` command is an orphan even
    // if a manager runs elsewhere.
    if (!is_manager_process(entry.ppid)) orphans.push_back(entry.pid);
  }
  // Makes the result independent of the order in which the table was listed.
  std::sort(orphans.begin(), orphans.end());
  return orphans;
}

}  // namespace vozarerid::manager
