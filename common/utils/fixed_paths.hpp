#pragma once
// The fixed system paths that the helpers of this directory use, in one place. Each is written
// as on the real system; `fixed_path()` places it below a root that is "/" unless
// `set_fixed_path_root()` names another directory, so that tests never touch the machine's own
// files. The root is process-wide; set it before the helpers that use it run.

#include <array>
#include <string>
#include <string_view>

namespace kelm::utils {

namespace paths {
// Base of scratch directories.
inline constexpr std::string_view kKelmTmpDir = "/var/lib/kelm/tmp";
// System files that may name proxy settings, in the order they are read.
inline constexpr std::array<std::string_view, 3> kEnvironmentFiles = {"/etc/environment", "/etc/sysconfig/proxy",
                                                                      "/etc/default"};
}  // namespace paths

// Sets the directory that stands for "/"; an empty text means "/".
void set_fixed_path_root(std::string root);
std::string fixed_path_root();
// `absolute_path` (beginning with "/") below the current root.
std::string fixed_path(std::string_view absolute_path);
// A path that an option names: an absolute path below the current root unless it lies there
// already (so placing twice changes nothing); a relative path as given.
std::string placed_path(std::string_view path);

}  // namespace kelm::utils
