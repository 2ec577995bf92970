/*
 * Compares the complete rule table with expected rows for two setups: one without configuration
 * files and one that overrides the values. Each setup writes its files to a temporary directory,
 * makes that the system root, and builds the configuration there. The resulting rules are
 * flattened by rows_of and compared in order by expect_rows.
 */
#include "common/config/default_rights.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"

namespace kelm::config {
namespace {

// A flat copy of one rule, so that both kinds compare in one loop. File rules carry 0 as dir_mode
// and false for the two flags at the end.
struct Row {
  std::string path;
  bool directory;
  std::string owner;
  std::string group;
  mode_t file_mode;
  mode_t dir_mode;
  bool recursive;
  bool keeps_exe;
};

std::vector<Row> rows_of(const std::vector<system::PermissionRule>& rules) {
  std::vector<Row> rows;
  for (const auto& rule : rules) {
    // Row has no field for this flag, so it is checked here for each rule.
    EXPECT_FALSE(rule->correct_links()) << rule->path();
    // The cast gives null for a file rule, which is how the two kinds are told apart.
    const auto* dir = dynamic_cast<const system::DirPermission*>(rule.get());
    // A missing owner or group becomes an empty text. The expected rows name both throughout, so a
    // missing one still shows up as a difference.
    rows.push_back({rule->path(), dir != nullptr, rule->username().value_or(""), rule->groupname().value_or(""),
                    rule->file_permissions(), dir ? dir->dir_permissions() : 0u, dir && dir->recursive(),
                    dir && !dir->modify_file_exe()});
  }
  return rows;
}

void expect_rows(const std::vector<Row>& actual, const std::vector<Row>& expected) {
  // The size check has to be fatal, because the loop indexes both lists by the same position. It
  // leaves this helper alone, so the caller goes on with its next variant.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(actual[i].path, expected[i].path);
    EXPECT_EQ(actual[i].directory, expected[i].directory);
    EXPECT_EQ(actual[i].owner, expected[i].owner);
    EXPECT_EQ(actual[i].group, expected[i].group);
    EXPECT_EQ(actual[i].file_mode, expected[i].file_mode);
    EXPECT_EQ(actual[i].dir_mode, expected[i].dir_mode);
    EXPECT_EQ(actual[i].recursive, expected[i].recursive);
    EXPECT_EQ(actual[i].keeps_exe, expected[i].keeps_exe);
  }
}

// The values of the global configuration, the run-as user of the daemon's file and the boot
// directory of the distribution make the table, in registration order.
TEST(DefaultPermissionsTest, TableFromTheConfiguration) {
  // An empty kelm_conf or vozarerid_conf means that the file is not written at all, not that it is
  // empty.
  struct Variant {
    std::string kelm_conf;
    std::string vozarerid_conf;
    std::string os_release;
    std::vector<Row> rows;
  };
  // Paths, modes and flags are spelled out again here instead of being taken from the code under
  // test; a deliberate change of a rule has to be made in both places.
  const auto table = [](const std::string& run_as, const std::string& admin, const std::string& file_admin,
                        const std::string& depot_user, const std::string& home, const std::string& boot) {
    return std::vector<Row>{
        {"/etc/kelm", true, run_as, admin, 0660, 0770, true, false},
        {"/var/log/kelm", true, run_as, admin, 0660, 0770, true, false},
        {"/var/lib/kelm", true, run_as, file_admin, 0660, 0770, true, false},
        {"/etc/kelm/ssl", true, run_as, admin, 0600, 0750, false, false},
        {"/var/lib/kelm/public", true, run_as, file_admin, 0664, 02775, true, true},
        {"/var/lib/kelm/depot", true, run_as, file_admin, 0660, 02770, true, true},
        {"/var/lib/kelm/repository", true, run_as, file_admin, 0660, 02770, true, false},
        {"/var/lib/kelm/workbench", true, run_as, file_admin, 0660, 02770, true, true},
        {boot, true, run_as, file_admin, 0664, 0775, true, false},
        {home + "/.ssh", true, depot_user, file_admin, 0640, 0750, false, false},
        {home + "/.ssh/id_rsa", false, depot_user, file_admin, 0640, 0, false, false},
        {home + "/.ssh/id_rsa.pub", false, depot_user, file_admin, 0644, 0, false, false},
        {home + "/.ssh/authorized_keys", false, depot_user, file_admin, 0600, 0, false, false},
    };
  };
  // The first variant pins the built-in defaults. The second replaces each of them, and its home
  // ends in a slash while the expected paths have a single slash before ".ssh".
  const std::vector<Variant> variants = {
      {"", "", "ID=debian\n",
       table("vozarerid", "kelmadmin", "kelmfileadmins", "wexfold", "/var/lib/kelm", "/tftpboot/kelm")},
      {"[groups]\nadmingroup = \"admins\"\nfileadmingroup = \"files\"\n"
       "[depot_user]\nusername = \"depotuser\"\nhome = \"/home/depot/\"\n",
       "run-as-user = kelmd\n", "ID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\n",
       table("kelmd", "admins", "files", "depotuser", "/home/depot", "/var/lib/tftpboot/kelm")},
  };
  for (const auto& variant : variants) {
    SCOPED_TRACE(variant.kelm_conf);
    testing::TempDir dir;
    testing::write_file(dir / "etc/os-release", variant.os_release);
    if (!variant.kelm_conf.empty()) testing::write_file(dir / "etc/kelm/kelm.conf", variant.kelm_conf);
    if (!variant.vozarerid_conf.empty()) testing::write_file(dir / "etc/kelm/vozarerid.conf", variant.vozarerid_conf);
    // The files are in place before the root changes and the configuration is built. Being
    // declared after dir, this object is also destroyed before it, while the directory still
    // exists.
    testing::ScopedSystemRoot root(dir.path().string());
    KelmConfig config(false);
    expect_rows(rows_of(default_permissions(config)), variant.rows);
  }
}

}  // namespace
}  // namespace kelm::config
