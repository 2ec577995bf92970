#pragma once
// The set-up steps of the daemon's file layout: the default directories and the tidying of files
// left by older releases (`setup_files`), the daemon's own ownership and mode rules registered
// with the file-rights registry and applied (`setup_file_permissions`), and the deletion of old
// daemon log files (`cleanup_log_files`). Paths are those of the real system; every entry touched
// lies below the fixed-path root. Blocking: the setup run's thread.

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/system/file_rights.hpp"

namespace vozarerid::setup {

// Old backend extension files whose methods are built into the backend.
inline constexpr std::array<const char*, 11> EXTENDER_FILES = {
    "10_kelm.conf",         "10_wim.conf",          "20_easy.conf",      "20_legacy.conf",
    "30_kiosk.conf",        "30_sshcommands.conf",  "40_admin_tasks.conf", "40_groupActions.conf",
    "45_deprecated.conf",   "70_dynamic_depot.conf", "70_wan.conf"};

inline constexpr const char* EXTENDER_FOLDER = "/etc/kelm/backendManager/extend.d";
inline constexpr const char* AUDIT_HARDWARE_LOCALES_DIR = "/etc/kelm/hwaudit/locales";
// Log files older than this are deleted by `cleanup_log_files`.
inline constexpr long LOG_FILE_MAX_AGE_SECONDS = 2592000;

struct FilesSettings {
  // The process's registry; the steps register their rules in it. Required.
  std::shared_ptr<kelm::system::PermissionRegistry> rights;
  std::string run_as_user;
  std::string admin_group;
  std::string file_admin_group;
  // Option log-file; empty when the option is not set.
  std::string log_file;
  // The DHCP server's configuration file.
  std::string dhcpd_conf;
  // The rules of the CA and server key and certificate files registered and applied. Unset: left out.
  std::function<void()> setup_ssl_file_permissions;
};

// The default directories in creation order; the directory of `log_file` last, when set.
std::vector<std::string> default_dirs(const std::string& log_file);

// The daemon's own rules, in the order they are applied.
std::vector<kelm::system::PermissionRule> file_permission_rules(const FilesSettings& settings);

// Creates the missing default directories (with `set_rights` on each), moves the old extension
// files aside and deletes legacy locale files of the hardware audit.
void setup_files(const FilesSettings& settings);
void move_exender_files(const FilesSettings& settings);
void cleanup_audit_hardware_config_locales_dir();

// Registers and applies the rules of `file_permission_rules`, then "/etc/kelm", the TLS files,
// and every default directory not owned by the run-as user.
void setup_file_permissions(const FilesSettings& settings);

// Deletes regular files older than 30 days in the directory of `log_file` and the symbolic links
// there whose target is gone. Errors on one entry are logged and the next follows.
void cleanup_log_files(const std::string& log_file);

}  // namespace vozarerid::setup
