/*
 * Finds X sessions by looking at the environments of the running processes. One scanner walks the
 * process table and hands each readable environment to a callback, whose return value decides
 * whether the walk goes on. Listing collects displays over the whole table, the information query
 * stops at its first match, and granting picks one process whose environment it borrows to run
 * xhost as that process's owner. Nothing is kept between calls, so the answers follow the process
 * table as it changes.
 */
#include "legacy/system/linux/sessions.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "common/exceptions/errors.hpp"
#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "common/system/process_table.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::system::linux_layer {
namespace {

using kelm::system::ProcessEntry;
using util::general_logger;

// Calls `visit(process, environment)` for every process whose environment can be read, until it
// returns false. Processes that cannot be read or that ended meanwhile are skipped.
template <class Visit>
void scan_processes(Visit&& visit) {
  for (const ProcessEntry& process : kelm::system::list_processes()) {
    Environment env;
    // The try covers the read alone, so an exception thrown by `visit` still reaches the caller.
    try {
      env = kelm::system::read_process_environment(process.pid);
    } catch (const std::exception& failure) {
      general_logger().debug("Skipping process {}: {}", process.pid, failure.what());
      continue;
    }
    if (!visit(process, env)) return;
  }
}

// A missing variable and an empty one look alike here; code that must tell them apart searches the
// map itself, as getSessionInformation does for HOST.
std::string variable(const Environment& env, const std::string& name) {
  auto found = env.find(name);
  return found == env.end() ? std::string() : found->second;
}

// The digits of a display name, without leading zeros; no value when it has none.
std::optional<std::string> display_number(const std::string& display) {
  std::string digits;
  for (char c : display) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.empty()) return std::nullopt;
  // For all zeros find_first_not_of gives npos, and the cap at size - 1 keeps one digit: "00"
  // becomes "0", ":010" becomes "10".
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  return digits;
}

bool display_before(const std::string& left, const std::string& right) {
  auto a = display_number(left);
  auto b = display_number(right);
  if (a && b) {
    // Without leading zeros the longer number is the larger, so "9" sorts before "10" and no
    // length of digits can overflow an integer.
    if (a->size() != b->size()) return a->size() < b->size();
    if (*a != *b) return *a < *b;
    // Equal numbers such as ":1" and ":01" fall back to the text, which keeps different names from
    // comparing as equivalent.
    return left < right;
  }
  if (a || b) return a.has_value();
  return left < right;
}

}  // namespace

std::vector<std::string> getActiveSessionIds(const System&, const types::Value&, const types::Value&) {
  std::set<std::string> login_displays;
  std::set<std::string> user_displays;
  scan_processes([&](const ProcessEntry&, const Environment& env) {
    const std::string display = variable(env, "DISPLAY");
    if (variable(env, "USER").empty() || display.empty() || display == ":1024") return true;
    (variable(env, "XDG_SESSION_CLASS") == "greeter" ? login_displays : user_displays).insert(display);
    return true;
  });
  const auto& chosen = user_displays.empty() ? login_displays : user_displays;
  std::vector<std::string> ids(chosen.begin(), chosen.end());
  // The set is in text order, where ":10" comes before ":2", hence the second sort.
  std::sort(ids.begin(), ids.end(), display_before);
  return ids;
}

SessionInformation getSessionInformation(const System& self, const std::string& sessionId) {
  SessionInformation info{{"SessionId", sessionId}, {"DomainName", nullptr}, {"UserName", nullptr}};
  scan_processes([&](const ProcessEntry&, const Environment& env) {
    if (variable(env, "DISPLAY") != sessionId || variable(env, "USER").empty()) return true;
    // A missing HOST leaves DomainName null, while an empty one is stored and replaced by the host
    // name below.
    if (auto host = env.find("HOST"); host != env.end()) info["DomainName"] = host->second;
    info["UserName"] = variable(env, "USER");
    return false;
  });
  if (const auto& domain = info["DomainName"]; domain.is_string() && domain.as_string().empty()) {
    std::string host = self.getHostname();
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::toupper(c); });
    info["DomainName"] = host;
  }
  return info;
}

Environment grant_session_access(const System&, const std::string& username, const std::string& session_id) {
  std::optional<std::pair<std::string, Environment>> candidate;
  scan_processes([&](const ProcessEntry& process, const Environment& env) {
    if (variable(env, "DISPLAY") != session_id || variable(env, "XAUTHORITY").empty()) return true;
    const std::string session_class = variable(env, "XDG_SESSION_CLASS");
    general_logger().debug("Found process of user '{}' with XDG_SESSION_CLASS '{}'", process.user, session_class);
    // Each match replaces the one before, and the scan goes on only past greeters. The result is
    // the first process of another class or, failing that, the last greeter.
    candidate.emplace(process.user, env);
    return session_class == "greeter";
  });
  if (!candidate) throw exceptions::ValueError("Session " + session_id + " not found");
  auto& [owner, session_env] = *candidate;
  // Removed before the overlay, so the session's values cannot displace those of this process.
  session_env.erase("LD_PRELOAD");
  session_env.erase("PATH");
  Environment env = kelm::system::current_environment();
  for (auto& [name, value] : session_env) env[name] = std::move(value);
  env = kelm::system::get_subprocess_environment(std::move(env));
  std::string listed;
  for (const auto& [name, value] : env) listed += (listed.empty() ? "" : ", ") + name + "=" + value;
  general_logger().debug("Using process env: {{{}}}", listed);

  // The owner comes from the process table, not from the USER variable of the environment.
  const std::vector<std::string> args = {"sudo", "-u", owner, "xhost", "+si:localuser:" + username};
  general_logger().info("Running command {}", command_repr(args));
  kelm::system::ProcessOptions options;
  options.args = args;
  // Copied rather than moved, because the same environment is returned at the end.
  options.env = env;
  options.stdin_mode = kelm::system::Stdio::null;
  options.stdout_mode = kelm::system::Stdio::pipe;
  options.stderr_mode = kelm::system::Stdio::to_stdout;
  kelm::system::Popen child(std::move(options));
  const auto output = child.communicate();
  general_logger().debug("xhost output: {}", kelm::system::utf8_text(output.standard_output));
  return env;
}

}  // namespace kelm::legacy::system::linux_layer
