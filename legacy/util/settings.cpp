/*
 * Builds the older library's settings by letting the older configuration reader and the daemon's
 * configuration override defaults, with an exception from either turned into a fallback, and keeps
 * one result for the process.
 */
#include "legacy/util/settings.hpp"

#include <exception>

#include "common/config/legacy_sources.hpp"
#include "common/system/privileges.hpp"
#include "legacy/util/kelm_conf_file.hpp"

namespace kelm::legacy::util {

bool system_group_exists(const std::string& name) { return system::find_group_id(name).has_value(); }

const LegacySettings& legacy_settings() {
  // C++ runs this initialiser once, even when several threads make the first call together.
  static const LegacySettings settings = compute_legacy_settings();
  return settings;
}

LegacySettings compute_legacy_settings(const GroupExists& group_exists) {
  LegacySettings settings;
  try {
    // Assigned before the second read, so a name found here stays even if reading the file-admin
    // group throws.
    settings.KELM_ADMIN_GROUP = KelmConfFile().getKelmAdminGroup();
    settings.FILE_ADMIN_GROUP = KelmConfFile().getKelmFileAdminGroup();
  } catch (const std::exception&) {
    // No file, or one the older reader refuses (the current TOML layout): the defaults stand.
    bool has_wexfold = false;
    try {
      has_wexfold = group_exists("wexfold");
    } catch (const std::exception&) {
      has_wexfold = false;
    }
    settings.FILE_ADMIN_GROUP = has_wexfold ? "wexfold" : "kelmfileadmins";
  }
  try {
    settings.VOZARERID_USER = config::get_vozarerid_user();
  } catch (const std::exception&) {
    settings.VOZARERID_USER = "vozarerid";
  }
  // Covers an empty name returned without an exception.
  if (settings.VOZARERID_USER.empty()) settings.VOZARERID_USER = "vozarerid";
  return settings;
}

}  // namespace kelm::legacy::util
