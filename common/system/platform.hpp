#pragma once
// Facts about the platform and the Linux distribution. The distribution facts come from the
// os-release file ("/etc/os-release", else "/usr/lib/os-release") below the system root
// (common/system/paths.hpp). The file and the UCS test are read once per process (and again after
// a change of the system root); a failed read is not remembered. Safe to call from any thread.

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#if !defined(__linux__)
#error "Unsupported system: this layer is built for Linux only"
#endif

namespace kelm::system {

// The operating system's name in lower case: "linux".
constexpr std::string_view platform_name() { return "linux"; }
constexpr bool is_linux() { return true; }
constexpr bool is_windows() { return false; }
constexpr bool is_macos() { return false; }
constexpr bool is_unix() { return true; }
constexpr bool is_posix() { return true; }

// Univention Corporate Server: "/etc/lsb-release" is a regular file whose text names it.
bool is_ucs();

// Fields ID, VERSION and VERSION_ID of the os-release file; a missing file or field fails with
// SystemError.
std::string linux_distro_id();
std::string linux_distro_version();
std::string linux_distro_version_id();

// ID and the blank-separated words of ID_LIKE.
std::set<std::string> linux_distro_id_like();
// True when any of `search` is a substring of any member of linux_distro_id_like().
bool linux_distro_id_like_contains(std::string_view search);
bool linux_distro_id_like_contains(std::initializer_list<std::string_view> search);
bool linux_distro_id_like_contains(const std::vector<std::string>& search);

bool is_deb_based();
bool is_rpm_based();
bool is_pacman_based();

// The KEY=value assignments of an os-release text, values unquoted; comments and blank lines skipped.
std::map<std::string, std::string> parse_os_release(std::string_view text);

}  // namespace kelm::system
