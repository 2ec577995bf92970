/*
 * Creates the server's directories, clears away leftover files, applies owners and modes, and
 * deletes old logs. Paths are kept as they are named on the real system and pass through
 * fixed_path just before the file system is touched, while the rights registry receives the
 * unconverted name. setup_files gives rights only to what it creates; setup_file_permissions
 * registers the rules, applies them, and then treats the default directories that the run user
 * does not own. Both need settings.rights and share default_dirs, whereas cleanup_log_files works
 * from the log file's path alone.
 */
#include "server/setup/files.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/logging/logger.hpp"
#include "common/system/errors.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/setup/system_setup.hpp"

namespace vozarerid::setup {

namespace fs = std::filesystem;
using kelm::system::DirPermission;
using kelm::system::FilePermission;
using kelm::system::PermissionRule;

namespace {

kelm::logging::KELMLogger& files_log() { return kelm::logging::get_logger("vozarerid.setup"); }

// A directory of the real system whose entry below the fixed-path root is present: a directory, or
// a symbolic link (a dangling one counts as well).
bool dir_present(const std::string& path) {
  std::error_code ec;
  // Looks at the link itself, not at its target. A depot directory linked to a volume that is not
  // mounted is thus left alone and not handed to create_directories.
  const auto status = fs::symlink_status(kelm::utils::fixed_path(path), ec);
  return !ec && (fs::is_directory(status) || fs::is_symlink(status));
}

// The owner's user name of the entry at `path` below the fixed-path root. SystemError when the id
// names no user.
std::string owner_name(const std::string& path) {
  struct stat st {};
  const std::string real = kelm::utils::fixed_path(path);
  // For a symbolic link this gives the owner of the link, not of the directory behind it.
  if (::lstat(real.c_str(), &st) != 0) throw kelm::system::SystemError("Failed to read status of '" + real + "'");
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // An unknown id is no error for getpwuid_r: it returns 0 and leaves the result null, so both
  // have to be checked.
  if (::getpwuid_r(st.st_uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    throw kelm::system::SystemError("User id " + std::to_string(st.st_uid) + " not found");
  }
  // The name points into the local buffer; converting it to the returned string copies it before
  // the buffer goes away.
  return found->pw_name;
}

// The root counts as a part of its own: "/etc/dhcp" has three ("/", "etc", "dhcp") and "/etc" has
// two.
std::size_t path_components(const fs::path& path) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& part : path) ++count;
  return count;
}

}  // namespace

std::vector<std::string> default_dirs(const std::string& log_file) {
  std::vector<std::string> dirs = {"/var/log/kelm/bootimage",
                                   "/var/log/kelm/clientconnect",
                                   "/var/log/kelm/instlog",
                                   "/var/log/kelm/userlogin",
                                   "/var/lib/kelm/tmp",
                                   "/var/lib/kelm/depot",
                                   "/var/lib/kelm/ntfs-images",
                                   "/var/lib/kelm/repository",
                                   "/var/lib/kelm/public",
                                   "/var/lib/kelm/workbench",
                                   "/var/lib/kelm/backup",
                                   "/var/lib/vozarerid/addons",
                                   VOZARERID_HOME,
                                   "/var/lib/kelm/tmp/file-transfer"};
  // A log file "/var/log/vozarerid/main.log" adds "/var/log/vozarerid". An empty setting adds
  // nothing.
  if (!log_file.empty()) dirs.push_back(fs::path(log_file).parent_path().string());
  return dirs;
}

// Only builds the list; setup_file_permissions registers and applies it in this order, so
// "/var/lib/vozarerid" is treated before the directories below it. Of the two modes of a directory
// rule the first is for files, the second for directories.
std::vector<PermissionRule> file_permission_rules(const FilesSettings& settings) {
  const DirPermission::Options flat{.recursive = false, .correct_links = false, .modify_file_exe = true};
  const DirPermission::Options tree{.recursive = true, .correct_links = false, .modify_file_exe = true};
  const auto& user = settings.run_as_user;
  const auto& admin = settings.admin_group;
  std::vector<PermissionRule> rules;
  rules.push_back(std::make_shared<FilePermission>("/etc/shadow", std::nullopt, "shadow", 0640));
  if (!settings.log_file.empty()) {
    rules.push_back(std::make_shared<FilePermission>(
        (fs::path(settings.log_file).parent_path() / "vozarerid.log").string(), user, admin, 0660));
  }
  rules.push_back(std::make_shared<DirPermission>("/var/lib/vozarerid", user, admin, 0660, 0770, flat));
  // Narrower than its neighbours: 0600 and 0700 leave the group without access, although the admin
  // group is set.
  rules.push_back(std::make_shared<DirPermission>(VOZARERID_HOME, user, admin, 0600, 0700, flat));
  rules.push_back(
      std::make_shared<DirPermission>("/var/lib/vozarerid/addons", user, settings.file_admin_group, 0660, 0770, tree));
  rules.push_back(std::make_shared<DirPermission>("/var/lib/kelm/backup", user, admin, 0660, 0770, flat));
  rules.push_back(std::make_shared<DirPermission>("/var/lib/vozarerid/letsencrypt", user, admin, 0660, 0770, tree));
  if (!settings.dhcpd_conf.empty()) {
    rules.push_back(std::make_shared<FilePermission>(settings.dhcpd_conf, user, admin, 0664));
    const fs::path dir = fs::path(settings.dhcpd_conf).parent_path();
    // The daemon replaces the file by renaming a new one over it, so its user must be able to
    // create files beside it: the admin group, which that user belongs to, may write the
    // directory, and the sticky bit keeps the other files there (those of the DHCP client among
    // them) from being replaced or removed by anyone but their owners.
    if (path_components(dir) >= 3) {
      // With "/etc/dhcp/dhcpd.conf" the rule applies to "/etc/dhcp". With "/etc/dhcpd.conf" the
      // directory would be "/etc", which has two parts and so keeps its owner and mode.
      rules.push_back(std::make_shared<DirPermission>(dir.string(), std::nullopt, admin, 0664, 01775, flat));
    }
  }
  return rules;
}

void move_exender_files(const FilesSettings& settings) {
  const fs::path folder = kelm::utils::fixed_path(EXTENDER_FOLDER);
  if (!fs::is_directory(folder)) return;
  if (fs::is_empty(folder)) {
    files_log().notice("Removing empty folder '{}'", folder.string());
    fs::remove(folder);
    return;
  }
  std::string backup_path = EXTENDER_FOLDER;
  // Swaps the last two characters for ".old", so a folder name ending in ".d" such as "x.d"
  // becomes "x.old". The constant must keep a suffix of that length.
  backup_path.replace(backup_path.size() - 2, 2, ".old");
  const fs::path backup = kelm::utils::fixed_path(backup_path);
  fs::create_directories(backup);
  // Only the listed files are moved. The folder itself stays, and if the move has emptied it, the
  // next run removes it through the branch above.
  for (const char* name : EXTENDER_FILES) {
    const fs::path file = folder / name;
    std::error_code ec;
    // The link status is used so that a dangling symbolic link is moved as well.
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    files_log().notice("Moving '{}' to '{}'", file.string(), (backup / name).string());
    // A file of the same name already in the backup folder is replaced by the rename.
    fs::rename(file, backup / name);
  }
  // The rule is registered before set_rights is called for the path, and it is recursive so that
  // it reaches the files just moved.
  settings.rights->register_permission(std::make_shared<DirPermission>(
      backup_path, settings.run_as_user, settings.admin_group, 0660, 0770,
      DirPermission::Options{.recursive = true, .correct_links = false, .modify_file_exe = true}));
  settings.rights->set_rights(backup_path);
}

void cleanup_audit_hardware_config_locales_dir() {
  const fs::path dir = kelm::utils::fixed_path(AUDIT_HARDWARE_LOCALES_DIR);
  if (!fs::is_directory(dir)) return;
  // Collected first and removed afterwards, because it is unspecified whether a directory iterator
  // still sees entries that change during the walk.
  std::vector<fs::path> legacy;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file() && !entry.path().filename().string().ends_with(".properties")) {
      legacy.push_back(entry.path());
    }
  }
  for (const auto& file : legacy) {
    files_log().notice("Removing legacy locale file '{}'", file.string());
    fs::remove(file);
  }
}

void setup_files(const FilesSettings& settings) {
  if (!settings.rights) throw std::invalid_argument("setup_files: no file-rights registry");
  for (const auto& dir : default_dirs(settings.log_file)) {
    // Directories already there keep their owner and mode in this step.
    if (dir_present(dir)) continue;
    fs::create_directories(kelm::utils::fixed_path(dir));
    settings.rights->set_rights(dir);
  }
  move_exender_files(settings);
  cleanup_audit_hardware_config_locales_dir();
}

void setup_file_permissions(const FilesSettings& settings) {
  if (!settings.rights) throw std::invalid_argument("setup_file_permissions: no file-rights registry");
  files_log().info("Setup file permissions");
  const auto rules = file_permission_rules(settings);
  // All rules are registered before the first one is applied, so the registry knows the whole set
  // when set_rights runs.
  settings.rights->register_permission(rules);
  for (const auto& rule : rules) settings.rights->set_rights(rule->path());
  settings.rights->set_rights("/etc/kelm");
  if (settings.setup_ssl_file_permissions) settings.setup_ssl_file_permissions();
  for (const auto& dir : default_dirs(settings.log_file)) {
    std::error_code ec;
    if (!fs::is_directory(kelm::utils::fixed_path(dir), ec)) continue;
    std::string owner;
    try {
      owner = owner_name(dir);
    } catch (const kelm::system::SystemError& error) {
      files_log().warning("Failed to get owner of '{}': {}", dir, error.what());
    }
    // If the owner could not be determined, the text is still empty and differs from the run
    // user's name, so the rights are set in that case too.
    if (owner == settings.run_as_user) continue;
    try {
      settings.rights->set_rights(dir);
    } catch (const kelm::system::SystemError& error) {
      // An owner or group that the user and group databases do not hold yet.
      if (std::string_view(error.what()).find("not found") == std::string_view::npos) throw;
      files_log().warning("Failed to set permissions on '{}': {}", dir, error.what());
    }
  }
}

void cleanup_log_files(const std::string& log_file) {
  files_log().info("Cleanup log files");
  if (log_file.empty()) return;
  const fs::path dir = kelm::utils::fixed_path(fs::path(log_file).parent_path().string());
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  // Files last written before this moment are deleted. Subdirectories are neither entered nor
  // removed, as they are neither links nor regular files.
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::seconds(LOG_FILE_MAX_AGE_SECONDS);
  std::vector<fs::path> links;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    files_log().warning("Failed to read '{}': {}", dir.string(), ec.message());
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    // A failure on one entry is logged and the walk goes on with the next.
    try {
      const auto status = fs::symlink_status(path);
      if (fs::is_symlink(status)) {
        // Links are judged only after the walk, because deleting an old log file may be what
        // leaves a link to it dangling.
        links.push_back(path);
      } else if (fs::is_regular_file(status) && fs::last_write_time(path) < cutoff) {
        files_log().info("Deleting old log file: {}", path.string());
        fs::remove(path);
      }
    } catch (const std::exception& error) {
      files_log().warning("{}", error.what());
    }
    // After a failed increment the iterator can no longer be used. The links found so far are
    // still checked below.
    if (ec) break;
  }
  if (ec) files_log().warning("Failed to read '{}': {}", dir.string(), ec.message());
  for (const auto& link : links) {
    std::error_code exists_ec;
    // A link goes only when its target is known to be missing. If the target cannot be examined,
    // for instance for lack of permission, the link stays.
    if (fs::exists(link, exists_ec) || (exists_ec && exists_ec != std::errc::no_such_file_or_directory)) continue;
    std::error_code remove_ec;
    fs::remove(link, remove_ec);
    if (remove_ec) files_log().warning("Failed to remove '{}': {}", link.string(), remove_ec.message());
  }
}

}  // namespace vozarerid::setup
