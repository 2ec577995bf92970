/*
 * Reads processes from the text files under the proc directory and links them into a tree by
 * parent pid. Listing first gathers the numeric directory names and closes the directory, then
 * reads one process at a time, so a process may vanish in between and is skipped. The two tree
 * walks open no files: they work on a table the caller has read before and so describe that one
 * moment. Both keep a set of pids already seen, so that a circle of parent links cannot make them
 * loop.
 */
#include "common/system/process_table.hpp"

#include <dirent.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "common/system/errors.hpp"
#include "common/system/paths.hpp"
#include "common/system/text_file.hpp"
#include "common/utils/text.hpp"

namespace kelm::system {
namespace {

// The kernel keeps at most this many characters of a program name.
constexpr std::size_t kCutNameLength = 15;

std::string proc_file(pid_t pid, std::string_view name) {
  return utils::fixed_path(fmt::format("{}/{}/{}", paths::kProc, pid, name));
}

// The whole text must be one positive number: "12a", "self", "0", the empty text and a number too
// large for `pid_t` give no value.
std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::string full_name(pid_t pid, std::string name) {
  // A shorter name cannot have been cut, so the command line is read only from 15 characters on:
  // "systemd-resolve" with the first argument "/lib/systemd/systemd-resolved" becomes
  // "systemd-resolved".
  if (name.size() < kCutNameLength) return name;
  auto cmdline = read_text_file_if_exists(proc_file(pid, "cmdline"));
  // Kernel threads and zombies have an empty command line and keep the cut name.
  if (!cmdline || cmdline->empty()) return name;
  std::string first = cmdline->substr(0, cmdline->find('\0'));
  auto slash = first.rfind('/');
  if (slash != std::string::npos) first = first.substr(slash + 1);
  return first.rfind(name, 0) == 0 ? first : name;
}

// The user name of the real user id that the status file's "Uid:" line names first.
std::string owner_of(pid_t pid) {
  std::optional<std::string> status;
  // A status file that cannot be read only leaves the user empty; the process itself stays in the
  // table.
  try {
    status = read_text_file_if_exists(proc_file(pid, "status"));
  } catch (const SystemError&) {
    return {};
  }
  if (!status) return {};
  for (const auto& line : utils::split(*status, '\n')) {
    if (line.rfind("Uid:", 0) != 0) continue;
    auto fields = split_whitespace(std::string_view(line).substr(4));
    uid_t uid = 0;
    if (fields.empty()) return {};
    auto [end, ec] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), uid);
    if (ec != std::errc() || end != fields[0].data() + fields[0].size()) return {};
    struct passwd entry {};
    struct passwd* found = nullptr;
    // The strings of `entry` lie in this buffer, so the name is copied into the result before the
    // buffer goes.
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
      return found->pw_name;
    }
    return std::string(fields[0]);
  }
  return {};
}

}  // namespace

std::optional<ProcessEntry> read_process(pid_t pid) {
  std::optional<std::string> stat;
  try {
    stat = read_text_file_if_exists(proc_file(pid, "stat"));
  } catch (const SystemError&) {
    return std::nullopt;  // ended between listing and reading (ESRCH)
  }
  if (!stat) return std::nullopt;
  // "<pid> (<name>) <state> <ppid> ...": the name may itself hold ")" and blanks.
  auto open = stat->find('(');
  // Searching from the end finds the bracket that closes the name: "7 (a) b) S 1" gives the name
  // "a) b" and the fields "S" and "1".
  auto close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    throw SystemError(fmt::format("Malformed process status of {}", pid));
  }
  auto fields = split_whitespace(std::string_view(*stat).substr(close + 1));
  // `parse_pid` refuses 0, so a process without a parent gets its 0 from `value_or` below.
  std::optional<pid_t> ppid = fields.size() >= 2 ? parse_pid(fields[1]) : std::nullopt;
  ProcessEntry entry;
  entry.pid = pid;
  entry.ppid = ppid.value_or(0);
  entry.name = full_name(pid, stat->substr(open + 1, close - open - 1));
  if (!fields.empty() && fields[0].size() == 1) entry.state = fields[0][0];
  entry.user = owner_of(pid);
  return entry;
}

std::vector<ProcessEntry> list_processes() {
  auto dir_path = utils::fixed_path(paths::kProc);
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) throw SystemError(fmt::format("Failed to list '{}': {}", dir_path, std::strerror(errno)));
  std::vector<pid_t> pids;
  while (struct dirent* entry = ::readdir(dir)) {
    if (auto pid = parse_pid(entry->d_name)) pids.push_back(*pid);
  }
  ::closedir(dir);
  // The directory has no promised order; sorting makes the table ascend by pid.
  std::sort(pids.begin(), pids.end());
  std::vector<ProcessEntry> table;
  for (pid_t pid : pids) {
    if (auto entry = read_process(pid)) table.push_back(std::move(*entry));
  }
  return table;
}

Environment read_process_environment(pid_t pid) {
  auto text = read_text_file(proc_file(pid, "environ"));
  Environment env;
  for (const auto& item : utils::split(text, '\0')) {
    // The first "=" splits, so "A=b=c" is the name "A" with the value "b=c".
    auto eq = item.find('=');
    if (item.empty() || eq == std::string::npos) continue;
    env.emplace(item.substr(0, eq), item.substr(eq + 1));
  }
  return env;
}

std::vector<pid_t> descendants_of(pid_t pid, const std::vector<ProcessEntry>& table) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : table) children.emplace(entry.ppid, entry.pid);
  std::vector<pid_t> found;
  // The start pid counts as seen and so never appears in its own result; it need not be in the
  // table.
  std::set<pid_t> seen{pid};
  std::vector<pid_t> level{pid};
  while (!level.empty()) {
    std::vector<pid_t> next;
    for (pid_t parent : level) {
      auto [first, last] = children.equal_range(parent);
      for (auto it = first; it != last; ++it) {
        if (!seen.insert(it->second).second) continue;
        found.push_back(it->second);
        next.push_back(it->second);
      }
    }
    level = std::move(next);
  }
  return found;
}

std::vector<pid_t> ancestors_of(pid_t pid, const std::vector<ProcessEntry>& table) {
  std::map<pid_t, pid_t> parent_of;
  for (const auto& entry : table) parent_of[entry.pid] = entry.ppid;
  std::vector<pid_t> found;
  std::set<pid_t> seen{pid};
  // A parent is added before it is looked up, so one that is missing from the table still ends the
  // result.
  for (auto it = parent_of.find(pid); it != parent_of.end() && it->second > 0; it = parent_of.find(it->second)) {
    if (!seen.insert(it->second).second) break;
    found.push_back(it->second);
  }
  return found;
}

}  // namespace kelm::system
