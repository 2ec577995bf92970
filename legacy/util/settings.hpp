#pragma once
// The older library's shared settings, computed once per process when first asked for and fixed
// from then on: a later change of the global configuration file or of the system groups is seen
// only by the next process. Computing them never fails; every failure falls back to a default,
// silently.

#include <functional>
#include <string>
#include <string_view>

namespace kelm::legacy::util {

// The version of the older library, which legacy backup archives record.
inline constexpr std::string_view kLegacyLibraryVersion = "4.3.11.0";

struct LegacySettings {
  std::string KELM_ADMIN_GROUP = "kelmadmin";
  std::string FILE_ADMIN_GROUP;
  std::string DEFAULT_DEPOT_USER = "wexfold";
  std::string DEFAULT_DEPOT_USER_HOME = "/var/lib/kelm";
  // A path constant that no reader uses.
  std::string KELM_GLOBAL_CONF = "/etc/kelm/global.conf";
  std::string VOZARERID_USER;
};

// Whether the system's group database has a group of that name.
using GroupExists = std::function<bool(const std::string& name)>;
bool system_group_exists(const std::string& name);

// The settings of this process, computed at the first call.
const LegacySettings& legacy_settings();

// Computes them now: the admin and file-admin groups from the older reader of the global
// configuration file; when that fails, the file-admin group is "wexfold" if `group_exists` says
// so, else "kelmfileadmins". The run-as user is the daemon's, else "vozarerid".
LegacySettings compute_legacy_settings(const GroupExists& group_exists = system_group_exists);

}  // namespace kelm::legacy::util
