/*
 * Reads the groups, the depot user and its home from the configuration, picks the boot directory
 * by distribution, and builds one shared rule object per managed path. The values are all fetched
 * before the list is built, so the rules hold plain texts and modes and do not look back at the
 * configuration.
 */
#include "common/config/default_rights.hpp"

#include <memory>
#include <string>

#include "common/config/legacy_sources.hpp"
#include "common/system/errors.hpp"
#include "common/system/platform.hpp"

namespace kelm::config {

std::vector<system::PermissionRule> default_permissions(KelmConfig& config) {
  using system::DirPermission;
  using system::FilePermission;
  const std::string admin_group = config.get_text("groups", "admingroup");
  const std::string file_admin_group = config.get_text("groups", "fileadmingroup");
  const std::string depot_user = config.get_text("depot_user", "username");
  const std::string depot_home = config.get_text("depot_user", "home");
  const std::string run_as_user = get_vozarerid_user();
  bool suse = false;
  try {
    // For example, an ID_LIKE of "suse opensuse" matches and selects the directory below /var/lib;
    // Debian does not match and keeps /tftpboot/kelm.
    suse = system::linux_distro_id_like_contains({"sles", "opensuse"});
  } catch (const system::SystemError&) {
    // No os-release file: not a SUSE system.
  }
  const std::string boot_dir = suse ? "/var/lib/tftpboot/kelm" : "/tftpboot/kelm";
  const std::string ssh_dir = depot_home + "/.ssh";
  // The first two sets differ in modify_file_exe alone; the third does not descend into
  // subdirectories.
  const DirPermission::Options tree{.recursive = true, .correct_links = false, .modify_file_exe = true};
  const DirPermission::Options keep_exe{.recursive = true, .correct_links = false, .modify_file_exe = false};
  const DirPermission::Options flat{.recursive = false, .correct_links = false, .modify_file_exe = true};
  // The declared return type converts the pointer to the common rule type, so directory and file
  // rules fit in one vector.
  auto dir = [](std::string path, const std::string& user, const std::string& group, mode_t file, mode_t directory,
                DirPermission::Options options) -> system::PermissionRule {
    return std::make_shared<DirPermission>(std::move(path), user, group, file, directory, options);
  };
  auto file = [](std::string path, const std::string& user, const std::string& group,
                 mode_t mode) -> system::PermissionRule {
    return std::make_shared<FilePermission>(std::move(path), user, group, mode);
  };
  // Rules for a whole tree stand before those for paths inside it: /etc/kelm before /etc/kelm/ssl,
  // /var/lib/kelm before its depot. Keep that order when adding one. The leading 2 in modes such
  // as 02770 is the set-group-ID bit, which on Linux makes new entries take the directory's group.
  return {
      dir("/etc/kelm", run_as_user, admin_group, 0660, 0770, tree),
      dir("/var/log/kelm", run_as_user, admin_group, 0660, 0770, tree),
      dir("/var/lib/kelm", run_as_user, file_admin_group, 0660, 0770, tree),
      dir("/etc/kelm/ssl", run_as_user, admin_group, 0600, 0750, flat),
      dir("/var/lib/kelm/public", run_as_user, file_admin_group, 0664, 02775, keep_exe),
      dir("/var/lib/kelm/depot", run_as_user, file_admin_group, 0660, 02770, keep_exe),
      dir("/var/lib/kelm/repository", run_as_user, file_admin_group, 0660, 02770, tree),
      dir("/var/lib/kelm/workbench", run_as_user, file_admin_group, 0660, 02770, keep_exe),
      dir(boot_dir, run_as_user, file_admin_group, 0664, 0775, tree),
      dir(ssh_dir, depot_user, file_admin_group, 0640, 0750, flat),
      file(ssh_dir + "/id_rsa", depot_user, file_admin_group, 0640),
      file(ssh_dir + "/id_rsa.pub", depot_user, file_admin_group, 0644),
      file(ssh_dir + "/authorized_keys", depot_user, file_admin_group, 0600),
  };
}

}  // namespace kelm::config
