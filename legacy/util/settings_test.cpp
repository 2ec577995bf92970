/*
 * Checks compute_legacy_settings against configuration files written below a temporary root, with
 * fake group lookups in place of the system's group database. The fixture redirects the fixed
 * paths before a test and resets them afterwards. The tests call the computing function directly,
 * because legacy_settings keeps its first result for the whole process and could not show a second
 * case.
 */
#include "legacy/util/settings.hpp"

#include <gtest/gtest.h>

#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/utils/fixed_paths.hpp"

namespace kelm::legacy::util {
namespace {

using kelm::testing::TempDir;
using kelm::testing::write_file;

class LegacySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { utils::set_fixed_path_root(root_.path()); }
  // The root is not part of the fixture object, so without this it would still apply to code that
  // runs after the test.
  void TearDown() override { utils::set_fixed_path_root(""); }
  void write_kelm_conf(const std::string& text) { write_file(root_ / "etc/kelm/kelm.conf", text); }

  TempDir root_;
};

bool with_wexfold(const std::string& name) { return name == "wexfold"; }
bool without_groups(const std::string&) { return false; }

TEST_F(LegacySettingsTest, TheDaemonsTomlFileFallsBackToTheSystemGroups) {
  write_kelm_conf("[groups]\nadmingroup = \"admins\"\n[host]\nid = \"server.example.org\"\n");
  LegacySettings settings = compute_legacy_settings(with_wexfold);
  EXPECT_EQ(settings.KELM_ADMIN_GROUP, "kelmadmin");
  EXPECT_EQ(settings.FILE_ADMIN_GROUP, "wexfold");
  // Same file, but no groups: the settings are computed afresh and the lookup alone changes the
  // outcome.
  EXPECT_EQ(compute_legacy_settings(without_groups).FILE_ADMIN_GROUP, "kelmfileadmins");
}

TEST_F(LegacySettingsTest, NoFileFallsBackToo) {
  LegacySettings settings = compute_legacy_settings(without_groups);
  EXPECT_EQ(settings.KELM_ADMIN_GROUP, "kelmadmin");
  EXPECT_EQ(settings.FILE_ADMIN_GROUP, "kelmfileadmins");
  EXPECT_EQ(settings.DEFAULT_DEPOT_USER, "wexfold");
  EXPECT_EQ(settings.DEFAULT_DEPOT_USER_HOME, "/var/lib/kelm");
  EXPECT_EQ(settings.KELM_GLOBAL_CONF, "/etc/kelm/global.conf");
  EXPECT_EQ(settings.VOZARERID_USER, "vozarerid");
}

TEST_F(LegacySettingsTest, AnOlderFileNamesBothGroups) {
  write_kelm_conf("[groups]\nadmingroup = MyAdmins\nfileadmingroup = FileAdmins\n");
  LegacySettings settings = compute_legacy_settings(without_groups);
  // The older reader returns the names in lower case.
  EXPECT_EQ(settings.KELM_ADMIN_GROUP, "myadmins");
  EXPECT_EQ(settings.FILE_ADMIN_GROUP, "fileadmins");

  write_kelm_conf("[groups]\nadmingroup = MyAdmins\n");
  // This is not the fallback, which would give "kelmfileadmins" without groups; the reader itself
  // supplies "wexfold".
  EXPECT_EQ(compute_legacy_settings(without_groups).FILE_ADMIN_GROUP, "wexfold");
  EXPECT_EQ(compute_legacy_settings(with_wexfold).FILE_ADMIN_GROUP, "wexfold");
}

TEST_F(LegacySettingsTest, RunAsUserOfTheDaemon) {
  write_file(root_ / "etc/kelm/vozarerid.conf", "run-as-user = kelmd\n");
  EXPECT_EQ(compute_legacy_settings(without_groups).VOZARERID_USER, "kelmd");
}

}  // namespace
}  // namespace kelm::legacy::util
