#pragma once
// The server's own packages and file systems as the system checks and the diagnostic report see
// them: the installed versions of distribution packages and the mount points that hold the
// product's data.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vozarerid::utils {

// Installed package name to version, from the package tool of the distribution family: `yum list
// installed` (ID or ID_LIKE naming "rhel" or "fedora"), `zypper search -is kelm*` ("opensuse",
// "sles", "suse"), else `dpkg -l`; no shell, 10 s time limit. With `packages` the packages of
// those names, else every package whose name begins with "kelm". The tool's failure (missing,
// failing, too slow) is raised.
std::map<std::string, std::string> get_installed_packages(const std::optional<std::vector<std::string>>& packages = std::nullopt);

// The entries of one tool's output (`tool` "yum", "zypper" or "dpkg"), selected as above.
std::map<std::string, std::string> parse_installed_packages(std::string_view tool, std::string_view output,
                                                            const std::optional<std::vector<std::string>>& packages);

// The mount points to watch, in descending text order: of the mounted file systems of physical
// devices (the types that "/proc/filesystems" lists without "nodev"), "/", "/tmp" and those
// below "/var/lib/kelm/", and the deepest of "/var/lib/kelm", "/var/lib" and "/var" that is one.
std::vector<std::string> get_disk_mountpoints();

}  // namespace vozarerid::utils
