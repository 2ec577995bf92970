/*
 * Seeds a database with orphaned rows, placeholder values and rows of plain types beside rows that
 * must stay, runs the clean-up on it, and compares the logged notices and the remaining row counts
 * with expected ones. The main test is driven by a table: the seeds of all cases go in first, one
 * `cleanup_database` run handles them together, and then each case's count is checked. Cases
 * therefore share tables and rows, and their order must match the order of the steps. The other
 * tests start from the same base rows and cover a run with nothing to do, a run that fails midway,
 * and the license step that the full run leaves out.
 */
#include "server/backend/mysql/cleanup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/log_capture.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/backend/mysql/test_support.hpp"

namespace vozarerid::backend::mysql {
namespace {

// Builds the tables the seeds write to and gives the tests short helpers for seeding and for
// reading back notices.
class CleanupTest : public testing::HardwareAuditDatabase {
 protected:
  void SetUp() override {
    HardwareAuditDatabase::SetUp();
    // Without a connection there is nothing to create tables in, so the set-up ends after the base
    // class's part.
    if (!mysql_) return;
    // The hardware class is set up ahead of `create_all()` because the seeds need its
    // HARDWARE_DEVICE_ and HARDWARE_CONFIG_ tables.
    hardware_config(testing::kComputerSystemClass);
    create_all();
  }
  void seed(const std::vector<std::string>& statements) { run_sql(statements); }
  // Keeps the messages in the order they were logged, so comparing the result with a list checks
  // order and completeness as well as wording.
  static std::vector<std::string> notices(const kelm::testing::LogCapture& logs) {
    std::vector<std::string> lines;
    for (const auto& record : logs.records()) {
      // Records of other levels are dropped, so extra debug or warning output does not break the
      // comparisons.
      if (record.levelno == kelm::logging::NOTICE) lines.push_back(record.message);
    }
    return lines;
  }
};

// Rows that every test starts from. They are not clean by themselves: group g3 names a missing
// parent, three configs and two product properties have plain types, and no software or hardware
// device has a config row, so a run on them alone logs notices. p1 is on depot.test as 1.0 and on
// cs.test as 1.1, so a version filled in later shows which depot it came from. A changed row here
// can shift the counts of several cases.
const std::vector<std::string> kBase = {
    "INSERT INTO `HOST` (`hostId`, `type`) VALUES ('cs.test', 'KelmConfigserver'), ('depot.test', 'KelmDepotserver'),"
    " ('c1.test', 'KelmClient'), ('c2.test', 'KelmClient'), ('c3.test', 'KelmClient')",
    "INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`) VALUES"
    " ('p1', '1.0', '1', 'LocalbootProduct'), ('p1', '1.1', '1', 'LocalbootProduct'), ('p2', '2.0', '1', 'LocalbootProduct')",
    "INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, `depotId`, `productType`) VALUES"
    " ('p1', '1.0', '1', 'depot.test', 'LocalbootProduct'), ('p1', '1.1', '1', 'cs.test', 'LocalbootProduct')",
    "INSERT INTO `CONFIG` (`configId`, `type`, `multiValue`, `editable`) VALUES ('k.bool', 'Config', 0, 0),"
    " ('k.unicode', 'Config', 0, 0), ('k.edit', 'Config', 0, 1), ('clientconfig.depot.id', 'UnicodeConfig', 0, 1)",
    "INSERT INTO `GROUP` (`type`, `groupId`, `parentGroupId`) VALUES ('HostGroup', 'g1', NULL),"
    " ('HostGroup', 'g2', 'g1'), ('ProductGroup', 'g3', 'gone')",
    "INSERT INTO `PRODUCT_PROPERTY` (`productId`, `productVersion`, `packageVersion`, `propertyId`, `type`, `multiValue`,"
    " `editable`) VALUES ('p1', '1.0', '1', 'prop1', 'ProductProperty', 0, 0), ('p1', '1.0', '1', 'prop2', 'ProductProperty', 0, 1)",
    "INSERT INTO `SOFTWARE` (`software_id`, `name`, `version`, `subVersion`, `language`, `architecture`) VALUES"
    " (1, 'a', '1', '', 'de', 'x64'), (2, 'b', '1', '', 'de', 'x64'), (3, 'c', '1', '', 'de', 'x64')",
    "INSERT INTO `HARDWARE_DEVICE_COMPUTER_SYSTEM` (`hardware_id`, `name`) VALUES (1, 'a'), (2, 'b'), (3, 'c')",
};

// One expectation about the shared run, not an isolated scenario. Because all seeds are present at
// once, a new row counts towards the notices of each step that matches it, whichever case added
// it.
struct Case {
  // Only labels a failed check; nothing selects a step by it. The same name may appear twice to
  // check two queries on one step.
  const char* step;
  // Empty when kBase or an earlier case already supplies the rows. For example, kBase has software
  // 1, 2 and 3, and the software config case adds rows for 1 on c1.test and 2 on gonehost. Once
  // the gonehost row is removed, 2 and 3 are unreferenced, so the software case expects two
  // removals and one row left without a seed of its own.
  std::vector<std::string> seed;
  // A count query run after the whole clean-up, so it has to filter out rows of other cases. The
  // config state case excludes `clientconfig.depot.id`, since a later case gives c1.test such a
  // state and the count would be 2 instead of 1.
  const char* remaining;
  // Counts converted rows in some cases rather than survivors. UnicodeConfig gives 3: k.unicode
  // and k.edit are converted, and clientconfig.depot.id had that type from the start.
  std::int64_t rows_left;
  // Empty for a second check on the same step, whose notices the first entry already lists. A step
  // with two statements lists two, as for PRODUCT_ON_DEPOT, where the row with the missing product
  // and the row with the missing depot are reported separately.
  std::vector<std::string> notices;
};

// Every case seeds rows the step removes or changes beside rows it keeps; the notices are listed in
// the order the steps run.
const std::vector<Case> kCases = {
    {"cleanup_groups", {}, "SELECT COUNT(*) FROM `GROUP` WHERE `parentGroupId` IS NOT NULL", 1,
     {"Cleaned up 1 entries in GROUP"}},
    {"cleanup_users",
     {"INSERT INTO `USER` (`userId`, `lastLogin`, `passwordHash`, `tokenHash`) VALUES ('u1', NULL, NULL, NULL),"
      " ('u2', NULL, '', NULL), ('u3', NOW(), NULL, NULL), ('u4', NULL, NULL, 'x')"},
     "SELECT COUNT(*) FROM `USER`", 2, {"Deleted 2 entries from USER"}},
    {"remove_orphans_config_value",
     {"INSERT INTO `CONFIG_VALUE` (`configId`, `value`) VALUES ('gone', 'a'), ('k.bool', '0'), ('k.bool', '1'),"
      " ('k.unicode', 'x'), ('k.edit', '1')"},
     "SELECT COUNT(*) FROM `CONFIG_VALUE` WHERE `configId` = 'gone'", 0,
     {"Removed 1 orphaned entries from CONFIG_VALUE"}},
    {"remove_config_value_none_values", {"INSERT INTO `CONFIG_VALUE` (`configId`, `value`) VALUES ('k.unicode', 'None')"},
     "SELECT COUNT(*) FROM `CONFIG_VALUE` WHERE `value` = 'None'", 0,
     {"Removed 1 entries from CONFIG_VALUE with values \"None\""}},
    {"remove_orphans_config_state",
     {"INSERT INTO `CONFIG_STATE` (`configId`, `objectId`, `values`) VALUES ('gone', 'c1.test', '[\"a\"]'),"
      " ('k.unicode', 'gonehost', '[\"a\"]'), ('k.unicode', 'c1.test', '[\"x\"]')"},
     "SELECT COUNT(*) FROM `CONFIG_STATE` WHERE `objectId` IN ('c1.test', 'gonehost') AND `configId` <> 'clientconfig.depot.id'",
     1, {"Removed 2 orphaned entries from CONFIG_STATE"}},
    {"remove_orphans_product_property_value",
     {"INSERT INTO `PRODUCT_PROPERTY_VALUE` (`productId`, `productVersion`, `packageVersion`, `propertyId`, `value`) VALUES"
      " ('p1', '1.0', '1', 'gone', 'x'), ('p1', '1.0', '1', 'prop1', '0'), ('p1', '1.0', '1', 'prop1', '1'),"
      " ('p1', '1.0', '1', 'prop2', '1')"},
     "SELECT COUNT(*) FROM `PRODUCT_PROPERTY_VALUE`", 3, {"Removed 1 orphaned entries from PRODUCT_PROPERTY_VALUE"}},
    {"remove_orphans_product_property_state",
     {"INSERT INTO `PRODUCT_PROPERTY_STATE` (`productId`, `propertyId`, `objectId`, `values`) VALUES"
      " ('gone', 'prop1', 'c1.test', '[]'), ('p1', 'prop1', 'gonehost', '[]'), ('p1', 'prop1', 'c1.test', '[\"1\"]')"},
     "SELECT COUNT(*) FROM `PRODUCT_PROPERTY_STATE` WHERE `propertyId` = 'prop1'", 1,
     {"Removed 2 orphaned entries from PRODUCT_PROPERTY_STATE"}},
    {"remove_orphans_object_to_group_host",
     {"INSERT INTO `OBJECT_TO_GROUP` (`groupType`, `groupId`, `objectId`) VALUES ('HostGroup', 'g1', 'c1.test'),"
      " ('HostGroup', 'g1', 'gonehost'), ('ProductGroup', 'g3', 'p1'), ('ProductGroup', 'g3', 'gonehost')"},
     "SELECT COUNT(*) FROM `OBJECT_TO_GROUP` WHERE `groupType` = 'HostGroup'", 1,
     {"Removed 1 orphaned HostGroup entries from OBJECT_TO_GROUP"}},
    {"remove_orphans_object_to_group_product", {},
     "SELECT COUNT(*) FROM `OBJECT_TO_GROUP` WHERE `groupType` = 'ProductGroup'", 1,
     {"Removed 1 orphaned ProductGroup entries from OBJECT_TO_GROUP"}},
    {"remove_orphans_product_on_client",
     {"INSERT INTO `PRODUCT_ON_CLIENT` (`productId`, `clientId`, `productType`) VALUES ('gone', 'c1.test', 'LocalbootProduct')"},
     "SELECT COUNT(*) FROM `PRODUCT_ON_CLIENT` WHERE `productId` = 'gone'", 0,
     {"Removed 1 orphaned entries from PRODUCT_ON_CLIENT"}},
    {"remove_orphans_product_on_depot",
     {"INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, `depotId`, `productType`) VALUES"
      " ('gone', '1', '1', 'depot.test', 'LocalbootProduct'), ('p2', '2.0', '1', 'gonedepot', 'LocalbootProduct')"},
     "SELECT COUNT(*) FROM `PRODUCT_ON_DEPOT`", 2,
     {"Removed 1 orphaned entries from PRODUCT_ON_DEPOT (product)", "Removed 1 orphaned entries from PRODUCT_ON_DEPOT (host)"}},
    {"remove_orphans_windows_software_id_to_product",
     {"INSERT INTO `WINDOWS_SOFTWARE_ID_TO_PRODUCT` (`windowsSoftwareId`, `productId`) VALUES ('w1', 'p1'), ('w2', 'gone')"},
     "SELECT COUNT(*) FROM `WINDOWS_SOFTWARE_ID_TO_PRODUCT`", 1,
     {"Removed 1 orphaned entries from WINDOWS_SOFTWARE_ID_TO_PRODUCT"}},
    {"remove_orphans_license_on_client_to_host",
     {"INSERT INTO `LICENSE_ON_CLIENT` (`softwareLicenseId`, `licensePoolId`, `clientId`) VALUES ('sl1', 'lp1', 'gonehost')"},
     "SELECT COUNT(*) FROM `LICENSE_ON_CLIENT`", 0, {"Removed 1 orphaned entries from LICENSE_ON_CLIENT"}},
    {"remove_orphans_product_id_to_license_pool",
     {"INSERT INTO `PRODUCT_ID_TO_LICENSE_POOL` (`licensePoolId`, `productId`) VALUES ('gonepool', 'p1')"},
     "SELECT COUNT(*) FROM `PRODUCT_ID_TO_LICENSE_POOL`", 0, {"Removed 1 orphaned entries from PRODUCT_ID_TO_LICENSE_POOL"}},
    {"remove_orphans_hardware_config",
     {"INSERT INTO `HARDWARE_CONFIG_COMPUTER_SYSTEM` (`hostId`, `hardware_id`, `state`) VALUES ('c1.test', 1, 1),"
      " ('gonehost', 2, 1), ('c1.test', 99, 1)"},
     "SELECT COUNT(*) FROM `HARDWARE_CONFIG_COMPUTER_SYSTEM`", 1,
     {"Removed 2 orphaned entries from HARDWARE_CONFIG_COMPUTER_SYSTEM"}},
    // Device 2 loses its last config row only in the step before.
    {"remove_orphans_hardware_device", {}, "SELECT COUNT(*) FROM `HARDWARE_DEVICE_COMPUTER_SYSTEM`", 1,
     {"Removed 2 orphaned entries from HARDWARE_DEVICE_COMPUTER_SYSTEM"}},
    {"remove_orphans_software_config",
     {"INSERT INTO `SOFTWARE_CONFIG` (`software_id`, `clientId`, `state`) VALUES (1, 'c1.test', 1), (2, 'gonehost', 1)"},
     "SELECT COUNT(*) FROM `SOFTWARE_CONFIG`", 1, {"Removed 1 orphaned entries from SOFTWARE_CONFIG"}},
    {"remove_orphans_software", {}, "SELECT COUNT(*) FROM `SOFTWARE`", 1, {"Removed 2 orphaned entries from SOFTWARE"}},
    {"remove_config_state_null_values",
     {"INSERT INTO `CONFIG_STATE` (`configId`, `objectId`, `values`) VALUES ('k.edit', 'c2.test', '[null]')"},
     "SELECT COUNT(*) FROM `CONFIG_STATE` WHERE `values` = '[null]'", 0,
     {"Removed 1 entries from CONFIG_STATE with values [null]"}},
    {"convert_config_objects", {}, "SELECT COUNT(*) FROM `CONFIG` WHERE `type` = 'BoolConfig' AND `configId` = 'k.bool'",
     1, {"Updated 1 Configs to BoolConfigs.", "Updated 2 Configs to UnicodeConfigs."}},
    {"convert_config_objects", {}, "SELECT COUNT(*) FROM `CONFIG` WHERE `type` = 'UnicodeConfig'", 3, {}},
    {"remove_product_property_state_null_values",
     {"INSERT INTO `PRODUCT_PROPERTY_STATE` (`productId`, `propertyId`, `objectId`, `values`) VALUES"
      " ('p1', 'prop2', 'c2.test', '[null]')"},
     "SELECT COUNT(*) FROM `PRODUCT_PROPERTY_STATE` WHERE `values` = '[null]'", 0,
     {"Removed 1 entries from PRODUCT_PROPERTY_STATE with values [null]"}},
    {"convert_product_property_objects", {},
     "SELECT COUNT(*) FROM `PRODUCT_PROPERTY` WHERE (`propertyId` = 'prop1' AND `type` = 'BoolProductProperty')"
     " OR (`propertyId` = 'prop2' AND `type` = 'UnicodeProductProperty')",
     2,
     {"Updated 1 ProductProperties to BoolProductProperties.",
      "Updated 1 ProductProperties to UnicodeProductProperties."}},
    // c1 takes the versions of its depot, c2 (no assignment) those of the configuration server; p2
    // is on neither depot and c3's product is not installed.
    {"add_missing_version_info_to_product_on_client",
     {"INSERT INTO `CONFIG_STATE` (`configId`, `objectId`, `values`) VALUES ('clientconfig.depot.id', 'c1.test',"
      " '[\"depot.test\"]'), ('clientconfig.depot.id', 'c3.test', '[\"c1.test\"]'),"
      " ('clientconfig.depot.id', 'cs.test', '[\"gonedepot\"]'), ('clientconfig.depot.id', 'depot.test', NULL)",
      "INSERT INTO `PRODUCT_ON_CLIENT` (`productId`, `clientId`, `productType`, `installationStatus`, `productVersion`,"
      " `packageVersion`) VALUES ('p1', 'c1.test', 'LocalbootProduct', 'installed', '', NULL),"
      " ('p1', 'c2.test', 'LocalbootProduct', 'installed', NULL, NULL),"
      " ('p2', 'c1.test', 'LocalbootProduct', 'installed', NULL, NULL),"
      " ('p1', 'c3.test', 'LocalbootProduct', 'not_installed', NULL, NULL)"},
     "SELECT COUNT(*) FROM `PRODUCT_ON_CLIENT` WHERE (`clientId` = 'c1.test' AND `productId` = 'p1' AND"
     " `productVersion` = '1.0' AND `packageVersion` = '1') OR (`clientId` = 'c2.test' AND `productVersion` = '1.1'"
     " AND `packageVersion` = '1')",
     2, {"Added 2 versions to ProductOnClients."}},
    {"add_missing_version_info_to_product_on_client", {},
     "SELECT COUNT(*) FROM `PRODUCT_ON_CLIENT` WHERE `productVersion` IS NULL", 2, {}},
    {"remove_orphans_clientconfig_depot_id", {},
     "SELECT COUNT(*) FROM `CONFIG_STATE` WHERE `configId` = 'clientconfig.depot.id'", 2,
     {"Removed 2 orphaned entries from CONFIG_STATE (clientconfig.depot.id)"}},
};

TEST_F(CleanupTest, RemovesAndConvertsSeededRowsInStepOrder) {
  seed(kBase);
  std::vector<std::string> expected_notices;
  // All seeds go in before the run, and the expected notices are joined in case order. A case
  // placed out of step order would make the comparison below fail even if each step worked.
  for (const auto& c : kCases) {
    seed(c.seed);
    expected_notices.insert(expected_notices.end(), c.notices.begin(), c.notices.end());
  }
  // Opened after seeding, so that it holds the records of the clean-up run alone.
  kelm::testing::LogCapture logs;
  cleanup_database(mysql());
  // Compares the full list, so a missing, additional, miscounted or misplaced notice fails.
  EXPECT_EQ(notices(logs), expected_notices);
  for (const auto& c : kCases) EXPECT_EQ(count(c.remaining), c.rows_left) << c.step << ": " << c.remaining;

  // A second run must find nothing to do. This also covers rows that stay incomplete: p2 on
  // c1.test and p1 on c3.test keep a NULL version, and must not be reported as updated.
  kelm::testing::LogCapture again;
  cleanup_database(mysql());
  EXPECT_EQ(notices(again), std::vector<std::string>{});
}

// Shows that steps which change no rows stay silent, on tables that still hold hosts, products,
// configs and groups.
TEST_F(CleanupTest, CleanDatabaseLogsNothing) {
  seed(kBase);
  // Takes out what the steps would act on in kBase: the group with the missing parent, the plain
  // types, and the software and devices without config rows. Any type other than the plain one
  // will do, so k.bool can become a UnicodeConfig here.
  seed({"DELETE FROM `GROUP` WHERE `groupId` = 'g3'", "UPDATE `CONFIG` SET `type` = 'UnicodeConfig'",
        "UPDATE `PRODUCT_PROPERTY` SET `type` = 'UnicodeProductProperty'", "DELETE FROM `SOFTWARE`",
        "DELETE FROM `HARDWARE_DEVICE_COMPUTER_SYSTEM`"});
  kelm::testing::LogCapture logs;
  cleanup_database(mysql());
  EXPECT_EQ(notices(logs), std::vector<std::string>{});
}

// The failure has to come after steps that already changed rows, otherwise there would be nothing
// to roll back.
TEST_F(CleanupTest, FailingStepRollsBackTheWholeRun) {
  seed(kBase);
  // The dropped table makes the WINDOWS_SOFTWARE_ID_TO_PRODUCT step fail, which runs after the
  // group and config state steps. The drop happens while seeding, outside the run's transaction,
  // so the rollback does not concern it.
  seed({"INSERT INTO `CONFIG_STATE` (`configId`, `objectId`, `values`) VALUES ('gone', 'c1.test', '[]')",
        "DROP TABLE `WINDOWS_SOFTWARE_ID_TO_PRODUCT`"});
  EXPECT_ANY_THROW(cleanup_database(mysql()));
  // The orphaned state was deleted earlier in the failed run and must be back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM `CONFIG_STATE` WHERE `configId` = 'gone'"), 1);
  // The group step clears this parent rather than deleting the row, so finding the old value again
  // shows that updates are undone too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM `GROUP` WHERE `parentGroupId` = 'gone'"), 1);
}

// The client c1.test exists, so the host check in the full run keeps the row; only its pair sl1
// and lp1 has no entry in SOFTWARE_LICENSE_TO_LICENSE_POOL.
TEST_F(CleanupTest, LicenseOnClientWithoutPoolAssignmentGoesOnlyInItsOwnStep) {
  seed(kBase);
  seed({"INSERT INTO `LICENSE_ON_CLIENT` (`softwareLicenseId`, `licensePoolId`, `clientId`) VALUES ('sl1', 'lp1', 'c1.test')"});
  cleanup_database(mysql());
  EXPECT_EQ(count("SELECT COUNT(*) FROM `LICENSE_ON_CLIENT`"), 1);
  // Started after the full run, whose notices about the kBase rows would otherwise be in the list.
  kelm::testing::LogCapture logs;
  // The step works in the session it is handed, so the test opens one and closes it before
  // counting the rows.
  auto scope = mysql().session();
  remove_orphans_license_on_client_to_software_license_to_license_pool(scope.session());
  scope.close();
  EXPECT_EQ(notices(logs), std::vector<std::string>{"Removed 1 orphaned entries from LICENSE_ON_CLIENT"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM `LICENSE_ON_CLIENT`"), 0);
}

}  // namespace
}  // namespace vozarerid::backend::mysql
