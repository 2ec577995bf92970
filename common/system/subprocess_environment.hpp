#pragma once
// The environment that child processes get. Every child started through the launcher
// (common/system/process.hpp) receives `get_subprocess_environment()` of the environment it was
// given, with PATH rewritten by `deduplicate_search_path()`.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::system {

using Environment = std::map<std::string, std::string>;

// A copy of the process's own environment.
Environment current_environment();

// An installation bundle whose start-up put the bundle's own library directory on the library
// search path. Its children must not load the bundle's libraries.
struct Bundle {
  std::string library_dir;
  std::string executable_dir;
  // Variables that only the bundle's start-up reads; removed from a child's environment.
  std::vector<std::string> control_variables;
};

// The bundle this program runs from. The programs of this project are installed as plain
// executables with the system's libraries, so there is none.
std::optional<Bundle> running_bundle();

// `env`, or when null a copy of the process environment, cleaned for a child: the library path
// freed of the bundle's directories (when running from a bundle) and OPENSSL_MODULES removed.
Environment get_subprocess_environment(std::optional<Environment> env = std::nullopt);
Environment get_subprocess_environment(std::optional<Environment> env, const std::optional<Bundle>& bundle);

// A search path split at ":", empty entries dropped, each entry kept at its first position only.
std::string deduplicate_search_path(std::string_view path);

}  // namespace kelm::system
