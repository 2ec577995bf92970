/*
 * Prepares the variables that a child process receives. It starts from the map the caller passes
 * or from a copy of the process's own variables, filters the library path if a bundle is given,
 * and removes OPENSSL_MODULES in either case. Changes are made to the resulting map and not to the
 * process itself. The search path function is independent of this and works on plain text.
 */
#include "common/system/subprocess_environment.hpp"

#include <algorithm>
#include <set>

#include "common/logging/logger.hpp"
#include "common/system/paths.hpp"
#include "common/system/text_file.hpp"
#include "common/utils/text.hpp"

// Declared outside the namespace so that it names the C library's variable; POSIX leaves this
// declaration to the program.
extern char** environ;

namespace kelm::system {
namespace {

// The character after the prefix must be a slash: "/usr/lib/app/sub" is below "/usr/lib/app",
// "/usr/lib/app-other" is not. The size test comes first and keeps the index in range.
bool at_or_below(std::string_view entry, std::string_view dir) {
  return entry == dir || (entry.size() > dir.size() && entry.substr(0, dir.size()) == dir && entry[dir.size()] == '/');
}

bool keep_library_entry(const std::string& entry, const Bundle& bundle) {
  if (entry.empty() || entry == bundle.library_dir) return false;
  for (auto dir : paths::kInstallDirs) {
    if (at_or_below(entry, dir)) return false;
  }
  // The empty check matters, because an empty text is found in every string and would drop all
  // entries.
  return bundle.executable_dir.empty() || entry.find(bundle.executable_dir) == std::string::npos;
}

// The library path as it was before the bundle's start-up added its own directory.
void rebuild_library_path(Environment& env, const Bundle& bundle) {
  std::string before;
  // The saved value wins whenever it exists, even if it is empty.
  if (auto orig = env.find("LD_LIBRARY_PATH_ORIG"); orig != env.end()) {
    before = orig->second;
  } else if (auto current = env.find("LD_LIBRARY_PATH"); current != env.end()) {
    before = current->second;
  }
  std::string kept;
  for (const auto& entry : utils::split(before, ':')) {
    if (!keep_library_entry(entry, bundle)) continue;
    if (!kept.empty()) kept += ':';
    kept += entry;
  }
  if (kept.empty()) {
    logging::logger().debug("Removing LD_LIBRARY_PATH from env for subprocess");
    env.erase("LD_LIBRARY_PATH");
  } else {
    logging::logger().debug("Setting LD_LIBRARY_PATH to '{}' in env for subprocess", kept);
    env["LD_LIBRARY_PATH"] = kept;
  }
  // Has to come last: LD_LIBRARY_PATH_ORIG may itself be one of these variables and is read above.
  for (const auto& name : bundle.control_variables) env.erase(name);
}

}  // namespace

Environment current_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // Only the first "=" separates, so "A=b=c" gives the name "A" and the value "b=c".
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

std::optional<Bundle> running_bundle() { return std::nullopt; }

Environment get_subprocess_environment(std::optional<Environment> env) {
  return get_subprocess_environment(std::move(env), running_bundle());
}

Environment get_subprocess_environment(std::optional<Environment> env, const std::optional<Bundle>& bundle) {
  // An empty map is not the same as none: it stays empty and is not filled from the process.
  Environment result = env ? std::move(*env) : current_environment();
  if (bundle) rebuild_library_path(result, *bundle);
  result.erase("OPENSSL_MODULES");
  return result;
}

std::string deduplicate_search_path(std::string_view path) {
  std::set<std::string> seen;
  std::string result;
  for (auto& entry : utils::split(path, ':')) {
    // The insert reports false for an entry already seen, so "/bin::/usr/bin:/bin" becomes
    // "/bin:/usr/bin".
    if (entry.empty() || !seen.insert(entry).second) continue;
    if (!result.empty()) result += ':';
    result += entry;
  }
  return result;
}

}  // namespace kelm::system
