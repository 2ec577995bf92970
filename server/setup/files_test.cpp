/*
 * Runs the file-layout steps against a temporary tree. A scoped system root redirects the absolute
 * paths that the steps use to places below that tree, and the fixture's `at` applies the same
 * mapping, so a test plants files, calls a step and inspects the result under one and the same
 * path. Each fixture test has its own tree, settings and registry. What a step reports is checked
 * through the captured records of the "vozarerid.setup" logger. Changing a file's owner needs
 * root, so the test that does so skips itself for other users.
 */
#include "server/setup/files.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/log_capture.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/setup/system_setup.hpp"

namespace vozarerid::setup {
namespace {

namespace fs = std::filesystem;

// The effective ids are the ones new files get, so rules built from these names ask for the owner
// that planted files already have.
std::string own_user() { return ::getpwuid(::geteuid())->pw_name; }
std::string own_group() { return ::getgrgid(::getegid())->gr_name; }

// A fixed-path root and the settings of a daemon running as this test's user.
class FileLayout : public ::testing::Test {
 protected:
  // `setup_ssl_file_permissions` stays unset here, which is allowed; a test that wants the TLS
  // step sets it itself.
  FileLayout() {
    settings_.rights = std::make_shared<kelm::system::PermissionRegistry>(nullptr, false);
    settings_.run_as_user = own_user();
    settings_.admin_group = own_group();
    settings_.file_admin_group = own_group();
    settings_.log_file = "/var/log/kelm/vozarerid/%m.log";
    settings_.dhcpd_conf = "/etc/dhcp/dhcpd.conf";
  }
  // `relative_path` drops the leading slash. Without it, `/` on an absolute right-hand path would
  // discard the temporary root, and "/etc/dhcp" would mean the real directory.
  fs::path at(const std::string& path) const { return root_.path() / fs::path(path).relative_path(); }
  void file(const std::string& path, const std::string& text = "x") { kelm::testing::write_file(at(path), text); }
  // `lstat` reports on a link itself instead of its target. The mask 07777 keeps the set-id and
  // sticky bits, which the 01775 check below depends on. After a failed call the result is 0,
  // because `st` starts zeroed.
  mode_t mode(const std::string& path) const {
    struct stat st {};
    EXPECT_EQ(::lstat(at(path).c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Matches part of a message, so a test need not know the temporary path or the details that
  // follow the fixed text.
  bool has_message(const kelm::testing::LogCapture& capture, const std::string& text) const {
    for (const auto& record : capture.records()) {
      if (record.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Must stay declared before `root_scope_`, whose initialiser reads its path. Destruction runs
  // the other way round, so the redirection ends before the directory object goes.
  kelm::testing::TempDir root_;
  kelm::testing::ScopedSystemRoot root_scope_{root_.path().string()};
  FilesSettings settings_;
};

// Besides the created directories this checks repetition: the second `setup_files` call meets a
// finished layout in which one directory has been swapped for a link.
TEST_F(FileLayout, DefaultDirectoriesAreCreatedWithTheirRules) {
  setup_file_permissions(settings_);  // registers the rules the new directories take
  setup_files(settings_);
  for (const auto& dir : default_dirs(settings_.log_file)) EXPECT_TRUE(fs::is_directory(at(dir))) << dir;
  // An empty log file contributes no directory, so the list is one entry shorter than with the
  // option set.
  EXPECT_EQ(default_dirs("").size() + 1, default_dirs(settings_.log_file).size());
  EXPECT_EQ(default_dirs(settings_.log_file).back(), "/var/log/kelm/vozarerid");
  EXPECT_EQ(mode(VOZARERID_HOME), 0700u);
  EXPECT_EQ(mode("/var/lib/kelm/backup"), 0770u);
  // A dangling link stands for a present directory: it is neither replaced nor followed.
  fs::remove(at("/var/lib/kelm/public"));
  // The target is left missing on purpose. A presence check that follows links would report the
  // directory as absent and try to create it.
  fs::create_directory_symlink(root_.path() / "nowhere", at("/var/lib/kelm/public"));
  setup_files(settings_);
  EXPECT_TRUE(fs::is_symlink(at("/var/lib/kelm/public")));
  EXPECT_FALSE(fs::exists(root_.path() / "nowhere"));
}

// Covers a listed file without an older copy, a listed file whose older copy in extend.old must be
// replaced, and a file outside `EXTENDER_FILES`, which must not move.
TEST_F(FileLayout, OldExtensionFilesMoveAsideAndSiteFilesStay) {
  file("/etc/kelm/backendManager/extend.d/10_kelm.conf", "old");
  file("/etc/kelm/backendManager/extend.d/70_wan.conf", "old");
  file("/etc/kelm/backendManager/extend.old/70_wan.conf", "older");
  file("/etc/kelm/backendManager/extend.d/99_site.conf", "site");
  kelm::testing::LogCapture capture("vozarerid.setup");
  move_exender_files(settings_);
  EXPECT_FALSE(fs::exists(at("/etc/kelm/backendManager/extend.d/10_kelm.conf")));
  EXPECT_EQ(kelm::testing::read_file(at("/etc/kelm/backendManager/extend.old/10_kelm.conf")), "old");
  EXPECT_EQ(kelm::testing::read_file(at("/etc/kelm/backendManager/extend.old/70_wan.conf")), "old");
  EXPECT_EQ(kelm::testing::read_file(at("/etc/kelm/backendManager/extend.d/99_site.conf")), "site");
  EXPECT_TRUE(has_message(capture, "Moving '"));
  // No other step has run in this test, so these modes and the rule looked up below come from
  // `move_exender_files` itself.
  EXPECT_EQ(mode("/etc/kelm/backendManager/extend.old"), 0770u);
  EXPECT_EQ(mode("/etc/kelm/backendManager/extend.old/10_kelm.conf"), 0660u);
  EXPECT_TRUE(settings_.rights->permissions().contains("/etc/kelm/backendManager/extend.old"));
}

// The backup folder depends on the extension folder having content, not on a file being moved:
// 99_site.conf is not on the list, yet extend.old appears.
TEST_F(FileLayout, ExtensionFolderWithOnlySiteFilesStillGetsItsBackupFolder) {
  file("/etc/kelm/backendManager/extend.d/99_site.conf", "site");
  move_exender_files(settings_);
  EXPECT_TRUE(fs::exists(at("/etc/kelm/backendManager/extend.d/99_site.conf")));
  EXPECT_TRUE(fs::is_directory(at("/etc/kelm/backendManager/extend.old")));
}

TEST_F(FileLayout, EmptyOrMissingExtensionFolder) {
  move_exender_files(settings_);  // missing: nothing happens
  EXPECT_FALSE(fs::exists(at("/etc/kelm/backendManager/extend.old")));
  // Present but empty is a case of its own: the folder is removed, and no backup folder is made
  // for it.
  fs::create_directories(at("/etc/kelm/backendManager/extend.d"));
  move_exender_files(settings_);
  EXPECT_FALSE(fs::exists(at("/etc/kelm/backendManager/extend.d")));
  EXPECT_FALSE(fs::exists(at("/etc/kelm/backendManager/extend.old")));
}

// Only the exact ending ".properties" protects a file, so de_DE.props goes although it looks
// similar. The directory "sub" lacks the ending too but stays, as the step deletes files only.
TEST_F(FileLayout, LegacyLocaleFilesGo) {
  file("/etc/kelm/hwaudit/locales/en_US.properties");
  file("/etc/kelm/hwaudit/locales/en_US");
  file("/etc/kelm/hwaudit/locales/de_DE.props");
  fs::create_directories(at("/etc/kelm/hwaudit/locales/sub"));
  cleanup_audit_hardware_config_locales_dir();
  EXPECT_TRUE(fs::exists(at("/etc/kelm/hwaudit/locales/en_US.properties")));
  EXPECT_FALSE(fs::exists(at("/etc/kelm/hwaudit/locales/en_US")));
  EXPECT_FALSE(fs::exists(at("/etc/kelm/hwaudit/locales/de_DE.props")));
  EXPECT_TRUE(fs::is_directory(at("/etc/kelm/hwaudit/locales/sub")));
}

// The parent of "/etc/dhcpd.conf" is "/etc", which must not receive the DHCP rule because it
// belongs to the whole system. "/etc/dhcp3/dhcpd.conf" has a directory of its own, "/etc/dhcp3",
// and that one gets a rule.
TEST_F(FileLayout, DhcpDirectoryRuleOnlyBelowTheTopLevel) {
  struct Case {
    std::string conf;
    bool dir_rule;
  };
  for (const Case& c : {Case{"/etc/dhcpd.conf", false}, Case{"/etc/dhcp/dhcpd.conf", true},
                        Case{"/etc/dhcp3/dhcpd.conf", true}}) {
    settings_.dhcpd_conf = c.conf;
    std::vector<std::string> paths;
    for (const auto& rule : file_permission_rules(settings_)) paths.push_back(rule->path());
    const std::string dir = fs::path(c.conf).parent_path().string();
    EXPECT_NE(std::find(paths.begin(), paths.end(), c.conf), paths.end()) << c.conf;
    EXPECT_EQ(std::find(paths.begin(), paths.end(), dir) != paths.end(), c.dir_rule) << c.conf;
    // The order of the rules matters as they are applied in sequence; "/etc/shadow" leads whatever
    // the DHCP path is.
    EXPECT_EQ(paths.front(), "/etc/shadow");
  }
}

TEST_F(FileLayout, FilePermissionsApplyTheRulesAndTheTlsStep) {
  file("/etc/dhcp/dhcpd.conf");
  // Starting from 0600 proves that the 0664 expected below comes from the rule; under a umask of
  // 002 a new file would have that mode anyway.
  fs::permissions(at("/etc/dhcp/dhcpd.conf"), fs::perms::owner_read | fs::perms::owner_write);
  file("/var/log/kelm/vozarerid/vozarerid.log");
  file("/var/lib/vozarerid/addons/addon/file.py");
  file("/etc/kelm/kelm.conf");
  bool tls = false;
  // Captures the local by reference, so the callback has to run before this test returns.
  settings_.setup_ssl_file_permissions = [&tls] { tls = true; };
  setup_file_permissions(settings_);
  EXPECT_TRUE(tls);
  EXPECT_EQ(mode("/etc/dhcp/dhcpd.conf"), 0664u);
  EXPECT_EQ(mode("/etc/dhcp"), 01775u);
  EXPECT_EQ(mode("/var/log/kelm/vozarerid/vozarerid.log"), 0660u);
  EXPECT_EQ(mode("/var/lib/vozarerid/addons/addon/file.py"), 0660u);
  EXPECT_EQ(mode("/var/lib/vozarerid/addons/addon"), 0770u);
  // Repeated, nothing changes.
  setup_file_permissions(settings_);
  EXPECT_EQ(mode("/var/lib/vozarerid/addons/addon"), 0770u);
}

TEST_F(FileLayout, OwnerWithoutNameOrGroupIsOnlyAWarning) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing an owner needs root";
  fs::create_directories(at("/var/lib/kelm/depot"));
  // A group of -1 leaves the group unchanged. The uid is meant to have no account, so that looking
  // up the owner's name fails.
  ASSERT_EQ(::chown(at("/var/lib/kelm/depot").c_str(), 54321, static_cast<gid_t>(-1)), 0);
  settings_.rights = std::make_shared<kelm::system::PermissionRegistry>(nullptr, true);
  // The rule names a user that does not exist, so applying it fails as well. That gives the second
  // warning, separate from the one about the unreadable owner.
  settings_.rights->register_permission(std::make_shared<kelm::system::DirPermission>(
      "/var/lib/kelm/depot", std::string("no-such-user-here"), own_group(), 0660, 0770));
  kelm::testing::LogCapture capture("vozarerid.setup");
  EXPECT_NO_THROW(setup_file_permissions(settings_));
  EXPECT_TRUE(has_message(capture, "Failed to get owner of '/var/lib/kelm/depot'"));
  EXPECT_TRUE(has_message(capture, "Failed to set permissions on '/var/lib/kelm/depot'"));
}

// The limit is 30 days: 31 days is past it and 29 days is not. The directory "sub" is also 31 days
// old but stays, since age counts for regular files only.
TEST_F(FileLayout, OldLogFilesAndDanglingLinksGo) {
  const auto now = fs::file_time_type::clock::now();
  file("/var/log/kelm/vozarerid/old.log");
  fs::last_write_time(at("/var/log/kelm/vozarerid/old.log"), now - std::chrono::hours(24 * 31));
  file("/var/log/kelm/vozarerid/recent.log");
  fs::last_write_time(at("/var/log/kelm/vozarerid/recent.log"), now - std::chrono::hours(24 * 29));
  fs::create_directories(at("/var/log/kelm/vozarerid/sub"));
  fs::last_write_time(at("/var/log/kelm/vozarerid/sub"), now - std::chrono::hours(24 * 31));
  // This link has a valid target until old.log is deleted. It can go in the same run only if links
  // are judged after the old files are gone.
  fs::create_symlink("old.log", at("/var/log/kelm/vozarerid/client-old.log"));
  fs::create_symlink("recent.log", at("/var/log/kelm/vozarerid/client-recent.log"));
  kelm::testing::LogCapture capture("vozarerid.setup");
  cleanup_log_files(settings_.log_file);
  EXPECT_FALSE(fs::exists(at("/var/log/kelm/vozarerid/old.log")));
  EXPECT_TRUE(fs::exists(at("/var/log/kelm/vozarerid/recent.log")));
  EXPECT_TRUE(fs::is_directory(at("/var/log/kelm/vozarerid/sub")));
  // `symlink_status` looks at the link itself. `exists` follows it and would be false for a
  // dangling link that is still there.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(at("/var/log/kelm/vozarerid/client-old.log"))));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(at("/var/log/kelm/vozarerid/client-recent.log"))));
  EXPECT_TRUE(has_message(capture, "Deleting old log file: "));
  // Without a log directory the step does nothing.
  EXPECT_NO_THROW(cleanup_log_files("/var/log/none/%m.log"));
  EXPECT_NO_THROW(cleanup_log_files(""));
}

// Runs without the fixture and so without a redirected root: both steps have to reject the null
// registry before they touch a path.
TEST(FileSettings, RegistryIsRequired) {
  FilesSettings settings;
  EXPECT_THROW(setup_files(settings), std::invalid_argument);
  EXPECT_THROW(setup_file_permissions(settings), std::invalid_argument);
}

}  // namespace
}  // namespace vozarerid::setup
