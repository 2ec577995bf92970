#pragma once
// The checks of the server's operating system, the first of every run: whether the distribution
// still gets updates ("linux_distro_eol"), free space on the file systems of the product's data
// ("disk_usage"), whether the configured package repositories match the distribution
// ("system_repositories") and whether the product's server packages are installed and current
// ("system_packages"). All of them run on depot servers too.
//
// What they read from outside the process (today's date, the offered package versions, the mount
// points and their figures) comes through `SystemFacts`, which tests replace.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/check/check.hpp"
#include "server/check/check_manager.hpp"

namespace vozarerid::check::system_checks {

// The checked server packages, in this order.
inline constexpr std::string_view kCheckSystemPackages[] = {"vozarerid", "kelm-utils", "kelmpxeconfd"};

// The HTTPS directory listing of the stable server packages built for Debian 12, whose page names
// each package file "<package>_<version>.tar.gz".
inline constexpr std::string_view kRepositoryListingUrl = "https://download.kelm.org/repositories/stable/Debian_12/";
// The base addresses of the hosts that publish the product's packages, each with http and https.
inline constexpr std::string_view kRepositoryHosts[] = {"http://download.kelm.org", "https://download.kelm.org",
                                                        "http://build.kelm.org", "https://build.kelm.org"};

// Free space below which a file system is an error, and a warning, in GB of 10^9 bytes.
inline constexpr double kDiskErrorGb = 7.5;
inline constexpr double kDiskWarningGb = 15.0;

// Version key to value, in table order.
using VersionTable = std::vector<std::pair<std::string, std::string>>;

// End-of-life dates ("YYYY-MM-DD") and the package repositories' directory names, by
// distribution id.
const std::map<std::string, VersionTable, std::less<>>& linux_distro_eol();
const std::map<std::string, VersionTable, std::less<>>& linux_distro_repo_names();

// The value of the first key of `version_info` that matches `version`: equal first parts of the
// "."-separated texts and, when both have one, equal second parts. None for an empty table or
// version. So 12.5 matches "12", 22.04 matches "22.04" but not "22.10", 5.0-7 only "5.0-7".
std::optional<std::string> get_matching_version_info(const VersionTable& version_info, std::string_view version);

// The version of each checked package that the listing page offers (the first "<package>_<version>.tar.gz"),
// or none.
std::map<std::string, std::optional<std::string>> parse_repo_versions(std::string_view page);
// The listing fetched from `url` (10 s, the HTTP session for its host with the trusted CA file
// `ca_file`, empty for the system's bundle) and parsed; an empty map when it cannot be fetched.
std::map<std::string, std::optional<std::string>> get_repo_versions(const std::string& url = std::string(kRepositoryListingUrl),
                                                                    const std::string& ca_file = {});

// Size figures of one file system, in bytes.
struct DiskSpace {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t free = 0;
};

struct SystemFacts {
  // Today in UTC.
  std::function<std::chrono::sys_days()> today;
  // The offered versions of the checked packages (get_repo_versions).
  std::function<std::map<std::string, std::optional<std::string>>()> repo_versions;
  // The mount points to check (utils::get_disk_mountpoints).
  std::function<std::vector<std::string>()> mountpoints;
  // The figures of the file system mounted at a mount point (statvfs; free is what unprivileged
  // users may use).
  std::function<DiskSpace(const std::string& mountpoint)> disk_space;
};

// The facts of the running system.
SystemFacts system_facts();

class DiskCheck : public Check {
 public:
  DiskCheck(std::string mountpoint, std::shared_ptr<const SystemFacts> facts);
  std::string mountpoint;
  kelm::types::Map own_fields() const override { return {{"mountpoint", mountpoint}}; }

 protected:
  CheckResult check_impl(const CheckSettings& settings) override;

 private:
  std::shared_ptr<const SystemFacts> facts_;
};

// The four top-level checks in their order, over `facts`.
std::vector<std::shared_ptr<Check>> make_system_checks(std::shared_ptr<const SystemFacts> facts);

void register_system_checks(CheckManager& manager);

inline constexpr CheckGroup kSystemChecks{"system", &register_system_checks};

}  // namespace vozarerid::check::system_checks
