/*
 * Drives `update_database` against a MySQL database and checks the outcome through row counts,
 * indexes, the table map and captured log messages. Apart from the empty-database test, the
 * pattern is the same: migrate once to get the current schema, use SQL to put back an older shape,
 * change the version record in `KELM_SCHEMA` where the steps have to run again, and migrate a
 * second time. The first migration must come before the SQL, because that SQL drops and alters
 * tables which have to exist. Log capture starts after this preparation, since the first migration
 * writes the same kind of messages.
 */
#include "server/backend/mysql/migration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/testing/log_capture.hpp"
#include "server/backend/mysql/indexes.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/backend/mysql/test_support.hpp"

namespace vozarerid::backend::mysql {
namespace {

// Adds to the base fixture a chosen hardware configuration and helpers that look at the database
// from two sides: the connection's table map for columns, a session for rows and indexes.
class MigrationTest : public testing::HardwareAuditDatabase {
 protected:
  // The base set-up runs first. The hardware class chosen here is where the
  // `HARDWARE_CONFIG_COMPUTER_SYSTEM` and `HARDWARE_DEVICE_COMPUTER_SYSTEM` tables used below come
  // from, by way of `hardware_tables()`.
  void SetUp() override {
    HardwareAuditDatabase::SetUp();
    hardware_config(testing::kComputerSystemClass);
  }
  // The rows are held in a local before the scope is closed, so a caller can use them after the
  // session has ended.
  std::vector<kelm::types::Map> query(const std::string& sql) {
    auto scope = mysql().session();
    auto rows = scope->query(sql);
    scope.close();
    return rows;
  }
  // Looks in the table map, not in the database. A column changed through `run_sql` shows up here
  // once `update_database` has read the map again at its end, so call this after a successful
  // update. The table itself must exist in the map.
  bool has_column(const std::string& table, const std::string& column) {
    return mysql().tables()->at(table).find(column) != nullptr;
  }
  // Maps index name to its column names in index order, with the primary key under `PRIMARY`.
  // Expectations compare whole vectors, so a changed column order fails a test just as a missing
  // column does.
  IndexMap indexes(const std::string& table) {
    auto scope = mysql().session();
    auto result = get_indexes(scope.session(), database(), table);
    scope.close();
    return result;
  }
  // Matches the beginning of a message at whatever level, because the messages of changing steps
  // go on with table or column names that a caller looking for "no change at all" can't list.
  static bool logged_starting(const kelm::testing::LogCapture& logs, std::string_view prefix) {
    const auto records = logs.records();
    return std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.message.starts_with(prefix); });
  }
};

// With no finished version on record the steps do run here, although the tables have just been
// created in their current form. The test therefore shows that the steps recognise a current
// schema and leave it alone.
TEST_F(MigrationTest, EmptyDatabaseGetsTablesAndAClosedVersionRowWithoutIndexChanges) {
  kelm::testing::LogCapture logs;
  update_database(mysql(), hardware_tables());
  EXPECT_TRUE(mysql().tables()->contains("HARDWARE_CONFIG_COMPUTER_SYSTEM"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM `KELM_SCHEMA` WHERE `version` = 21 AND `updateEnded` IS NOT NULL"), 1);
  // Together with the count before it, this rules out an additional open row or a row for another
  // version.
  EXPECT_EQ(count("SELECT COUNT(*) FROM `KELM_SCHEMA`"), 1);
  EXPECT_TRUE(logs.contains(kelm::logging::NOTICE, "Starting update to schema version 21"));
  EXPECT_TRUE(logs.contains(kelm::logging::NOTICE, "Finished update to schema version 21"));
  EXPECT_TRUE(logs.contains(kelm::logging::INFO, "All updates completed"));
  // Host writes look hosts up by hardware address.
  EXPECT_EQ(indexes("HOST").at("index_host_hardwareAddress"), std::vector<std::string>{"hardwareAddress"});
  // These are the openings of messages logged by steps that change something. One of them
  // appearing means that table creation and the steps disagree about the current schema.
  for (const char* prefix : {"Creating foreign key", "Removing", "Adding", "Dropping", "Changing", "Deleting"}) {
    EXPECT_FALSE(logged_starting(logs, prefix)) << prefix;
  }
}

// One state of the version record and what the second update should make of it.
struct VersionCase {
  const char* name;
  // Complete SQL statements, not rows: they are run as they stand after the first update has
  // written its closed row for version 21.
  std::vector<std::string> schema_rows;
  bool force;
  bool steps_run;
  // Total rows in `KELM_SCHEMA` afterwards. "newer" expects 2, the row for 21 plus the inserted
  // 22; "forced" and "unfinished" expect 1, so repeating an update must not leave an additional
  // row behind.
  std::int64_t version_rows;
};

// Each case starts from a migrated database that lost a column step 8 adds and has a narrow
// USER.otpSecret; the widening runs whatever the version.
const std::vector<VersionCase> kVersionCases = {
    {"current", {}, false, false, 1},
    {"newer", {"INSERT INTO `KELM_SCHEMA` VALUES (22, NOW(), NOW())"}, false, false, 2},
    {"forced", {}, true, true, 1},
    {"unfinished", {"UPDATE `KELM_SCHEMA` SET `updateEnded` = NULL"}, false, true, 1},
};

TEST_F(MigrationTest, VersionDecidesWhetherStepsRun) {
  for (const auto& c : kVersionCases) {
    SCOPED_TRACE(c.name);
    // Cases share one database, so the record of the previous case has to go. After "newer", the
    // row for version 22 would keep the steps from running, `workbenchLocalUrl` would stay
    // missing, and the `DROP COLUMN` of the next case would fail.
    run_sql({"DROP TABLE IF EXISTS `KELM_SCHEMA`"});
    update_database(mysql(), hardware_tables());
    // Three kinds of damage: a column restored by a step, a column width and a missing table. The
    // last two are repaired before the version matters, so they are expected to be whole in all
    // cases, the first just where `steps_run` is true.
    run_sql({"ALTER TABLE `HOST` DROP COLUMN `workbenchLocalUrl`", "ALTER TABLE `USER` MODIFY `otpSecret` varchar(32)",
             "DROP TABLE `WINDOWS_SOFTWARE_ID_TO_PRODUCT`"});
    run_sql(c.schema_rows);
    // Created after the first update, which logs the "Running KELM 4.1 updates" line too and would
    // spoil the cases that expect no steps.
    kelm::testing::LogCapture logs;
    update_database(mysql(), hardware_tables(), c.force);
    EXPECT_EQ(has_column("HOST", "workbenchLocalUrl"), c.steps_run);
    EXPECT_EQ(mysql().tables()->at("USER").find("otpSecret")->type, "varchar(255)");
    EXPECT_TRUE(mysql().tables()->contains("WINDOWS_SOFTWARE_ID_TO_PRODUCT"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM `KELM_SCHEMA`"), c.version_rows);
    // For "unfinished" this shows that the reopened row was closed again; for the others, that no
    // open row was added.
    EXPECT_EQ(count("SELECT COUNT(*) FROM `KELM_SCHEMA` WHERE `updateEnded` IS NULL"), 0);
    EXPECT_EQ(logs.contains(kelm::logging::INFO, "Running KELM 4.1 updates"), c.steps_run);
  }
}

// A table that once had a numeric id as its primary key, with sample rows, and what should remain
// after the id has been replaced by a key over the identifying columns.
struct SurrogateCase {
  const char* table;
  // Rebuilds the old table and fills it. Parent rows such as hosts, groups and licenses are
  // inserted before the rows that refer to them.
  std::vector<std::string> layout;
  const char* id_column;
  std::int64_t rows_left;
  std::vector<std::string> primary_key;
  // Names the ids removed as duplicates. For `CONFIG_STATE`, ids 1, 2 and 3 share ('k', 'c1'), so
  // 1 stays and [2, 3] go; id 4 has 'c2' and stays, which gives `rows_left` 2.
  const char* deleted_log;
};

// Two cases also hold a row with NULL in a column of the future key, which a primary key can't
// contain. In `PRODUCT_PROPERTY_STATE`, id 3 goes as a duplicate of 2 and id 1 goes for its NULL
// `productId`, leaving 1 of 3 rows; the log names just [3], as the NULL row doesn't count as a
// duplicate. `LICENSE_ON_CLIENT` does the same with `clientId`.
const std::vector<SurrogateCase> kSurrogateCases = {
    {"CONFIG_STATE",
     {"DROP TABLE `CONFIG_STATE`",
      "CREATE TABLE `CONFIG_STATE` (`config_state_id` int NOT NULL AUTO_INCREMENT, `configId` varchar(200) NOT NULL,"
      " `objectId` varchar(255) NOT NULL, `values` text, PRIMARY KEY (`config_state_id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8",
      "INSERT INTO `CONFIG_STATE` (`config_state_id`, `configId`, `objectId`, `values`) VALUES (1, 'k', 'c1', '[1]'),"
      " (2, 'k', 'c1', '[2]'), (3, 'k', 'c1', '[3]'), (4, 'k', 'c2', '[4]')"},
     "config_state_id", 2, {"configId", "objectId"}, "Deleting duplicate config_state_ids: [2, 3]"},
    {"OBJECT_TO_GROUP",
     {"DROP TABLE `OBJECT_TO_GROUP`",
      "CREATE TABLE `OBJECT_TO_GROUP` (`object_to_group_id` int NOT NULL AUTO_INCREMENT, `groupType` varchar(30) NOT NULL,"
      " `groupId` varchar(100) NOT NULL, `objectId` varchar(255) NOT NULL, PRIMARY KEY (`object_to_group_id`))"
      " ENGINE=InnoDB DEFAULT CHARSET=utf8",
      "INSERT INTO `GROUP` (`type`, `groupId`) VALUES ('HostGroup', 'g')",
      "INSERT INTO `OBJECT_TO_GROUP` (`object_to_group_id`, `groupType`, `groupId`, `objectId`) VALUES"
      " (5, 'HostGroup', 'g', 'c1'), (6, 'HostGroup', 'g', 'c1')"},
     "object_to_group_id", 1, {"groupType", "groupId", "objectId"}, "Deleting duplicate object_to_group_ids: [6]"},
    {"PRODUCT_PROPERTY_STATE",
     {"DROP TABLE `PRODUCT_PROPERTY_STATE`",
      "CREATE TABLE `PRODUCT_PROPERTY_STATE` (`product_property_state_id` int NOT NULL AUTO_INCREMENT,"
      " `productId` varchar(255), `propertyId` varchar(200) NOT NULL, `objectId` varchar(255) NOT NULL, `values` text,"
      " PRIMARY KEY (`product_property_state_id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8",
      "INSERT INTO `PRODUCT_PROPERTY_STATE` (`product_property_state_id`, `productId`, `propertyId`, `objectId`) VALUES"
      " (1, NULL, 'p', 'c1'), (2, 'x', 'p', 'c1'), (3, 'x', 'p', 'c1')"},
     "product_property_state_id", 1, {"productId", "propertyId", "objectId"},
     "Deleting duplicate product_property_state_ids: [3]"},
    {"LICENSE_ON_CLIENT",
     {"DROP TABLE `LICENSE_ON_CLIENT`",
      "CREATE TABLE `LICENSE_ON_CLIENT` (`license_on_client_id` int NOT NULL AUTO_INCREMENT,"
      " `softwareLicenseId` varchar(100) NOT NULL, `licensePoolId` varchar(100) NOT NULL, `clientId` varchar(255),"
      " `licenseKey` varchar(100), `notes` varchar(1024), PRIMARY KEY (`license_on_client_id`))"
      " ENGINE=InnoDB DEFAULT CHARSET=utf8",
      "INSERT INTO `HOST` (`hostId`, `type`) VALUES ('c1', 'KelmClient')",
      "INSERT INTO `LICENSE_CONTRACT` (`licenseContractId`, `type`) VALUES ('lc', 'LicenseContract')",
      "INSERT INTO `SOFTWARE_LICENSE` (`softwareLicenseId`, `licenseContractId`, `type`) VALUES ('sl', 'lc', 'VolumeSoftwareLicense')",
      "INSERT INTO `LICENSE_POOL` (`licensePoolId`, `type`) VALUES ('lp', 'LicensePool')",
      "INSERT INTO `SOFTWARE_LICENSE_TO_LICENSE_POOL` (`softwareLicenseId`, `licensePoolId`) VALUES ('sl', 'lp')",
      "INSERT INTO `LICENSE_ON_CLIENT` (`license_on_client_id`, `softwareLicenseId`, `licensePoolId`, `clientId`) VALUES"
      " (1, 'sl', 'lp', NULL), (2, 'sl', 'lp', 'c1'), (3, 'sl', 'lp', 'c1')"},
     "license_on_client_id", 1, {"softwareLicenseId", "licensePoolId", "clientId"},
     "Deleting duplicate license_on_client_ids: [3]"},
};

TEST_F(MigrationTest, SurrogateKeysGiveWayToIdentKeysKeepingTheFirstOfDuplicates) {
  for (const auto& c : kSurrogateCases) {
    SCOPED_TRACE(c.table);
    run_sql({"DROP TABLE IF EXISTS `KELM_SCHEMA`"});
    update_database(mysql(), hardware_tables());
    run_sql(c.layout);
    // Without a finished version on record the next update runs the steps; with the row for 21
    // left in place it would skip them and the old layout would stay.
    run_sql({"DELETE FROM `KELM_SCHEMA`"});
    kelm::testing::LogCapture logs;
    update_database(mysql(), hardware_tables());
    EXPECT_TRUE(logs.contains(kelm::logging::INFO, c.deleted_log));
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM `") + c.table + "`"), c.rows_left);
    EXPECT_FALSE(has_column(c.table, c.id_column));
    EXPECT_EQ(indexes(c.table).at("PRIMARY"), c.primary_key);

    // A second pass over the converted table must change nothing. It has to be forced, because the
    // version row is closed by now and an ordinary call would skip the steps, making the
    // comparison meaningless.
    const std::string schema = read_database_schema(mysql(), true);
    update_database(mysql(), hardware_tables(), true);
    EXPECT_EQ(read_database_schema(mysql(), true), schema);
  }
}

// Software identified by its five ident columns, software on clients by a surrogate id, and
// tables and columns of older releases.
const std::vector<std::string> kIdentSoftwareLayout = {
    "DROP TABLE `SOFTWARE_CONFIG`",
    "DROP TABLE `SOFTWARE`",
    "CREATE TABLE `SOFTWARE` (`name` varchar(100) NOT NULL, `version` varchar(100) NOT NULL,"
    " `subVersion` varchar(100) NOT NULL, `language` varchar(10) NOT NULL, `architecture` varchar(3) NOT NULL,"
    " `windowsSoftwareId` varchar(100), `windowsDisplayName` varchar(100), `windowsDisplayVersion` varchar(100),"
    " `type` varchar(30), `installSize` bigint(20),"
    " PRIMARY KEY (`name`, `version`, `subVersion`, `language`, `architecture`), KEY `index_software_type` (`type`),"
    " KEY `index_software_windowsSoftwareId` (`windowsSoftwareId`)) ENGINE=InnoDB DEFAULT CHARSET=utf8",
    "CREATE TABLE `SOFTWARE_CONFIG` (`config_id` int NOT NULL AUTO_INCREMENT, `clientId` varchar(255) NOT NULL,"
    " `name` varchar(100) NOT NULL, `version` varchar(100) NOT NULL, `subVersion` varchar(100) NOT NULL,"
    " `language` varchar(10) NOT NULL, `architecture` varchar(3) NOT NULL, `uninstallString` varchar(200),"
    " `binaryName` varchar(100), `firstseen` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    " `lastseen` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP, `state` tinyint(4) NOT NULL,"
    " `usageFrequency` int(11) NOT NULL DEFAULT -1, `lastUsed` timestamp NULL DEFAULT NULL,"
    " `licenseKey` varchar(1024), PRIMARY KEY (`config_id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8",
    "CREATE TABLE `BOOT_CONFIGURATION` (`name` varchar(64) NOT NULL) ENGINE=InnoDB",
    "CREATE TABLE `LOG_CONFIG` (`config_id` int NOT NULL) ENGINE=InnoDB",
    "ALTER TABLE `HOST` DROP COLUMN `workbenchLocalUrl`, DROP COLUMN `workbenchRemoteUrl`",
    "ALTER TABLE `PRODUCT_ON_DEPOT` DROP COLUMN `installationTime`",
    "INSERT INTO `HOST` (`hostId`, `type`) VALUES ('c1', 'KelmClient')",
    "INSERT INTO `SOFTWARE` (`name`, `version`, `subVersion`, `language`, `architecture`, `type`) VALUES"
    " ('a', '1', '', 'de', 'x64', 'AuditSoftware'), ('b', '2', '', 'de', 'x86', 'AuditSoftware')",
    "INSERT INTO `SOFTWARE_CONFIG` (`config_id`, `clientId`, `name`, `version`, `subVersion`, `language`, `architecture`,"
    " `state`) VALUES (1, 'c1', 'a', '1', '', 'de', 'x64', 1), (2, 'c1', 'a', '1', '', 'de', 'x64', 1),"
    " (3, 'c1', 'b', '2', '', 'de', 'x86', 1), (4, 'gonehost', 'a', '1', '', 'de', 'x64', 1),"
    " (5, 'c1', 'gone', '1', '', 'de', 'x64', 1)",
    "DELETE FROM `KELM_SCHEMA`",
};

// Covers the conversion in which two tables depend on each other: `SOFTWARE` needs its numeric ids
// before `SOFTWARE_CONFIG` can take them over through the five ident columns, and those columns
// can be dropped just after that.
TEST_F(MigrationTest, SoftwareIdentifiedByIdentColumnsGetsNumericIds) {
  update_database(mysql(), hardware_tables());
  run_sql(kIdentSoftwareLayout);
  kelm::testing::LogCapture logs;
  update_database(mysql(), hardware_tables());
  // Checks that each message was logged, not the order in which they came.
  for (const char* line : {"Dropping table BOOT_CONFIGURATION", "Dropping table LOG_CONFIG",
                           "Adding column 'workbenchLocalUrl' on table HOST.", "Removing orphan entries from SOFTWARE_CONFIG",
                           "Deleting duplicate config_ids: [2]", "Adding column 'software_id' on table SOFTWARE.",
                           "Setting software_id on SOFTWARE_CONFIG", "Dropping column 'type' from table SOFTWARE",
                           "Adding column 'installationTime' on table PRODUCT_ON_DEPOT."}) {
    EXPECT_TRUE(logs.contains(kelm::logging::INFO, line)) << line;
  }
  EXPECT_FALSE(mysql().tables()->contains("BOOT_CONFIGURATION"));
  // Of the five old rows, 4 names an unknown host, 5 names unknown software and 2 repeats 1. Rows
  // 1 and 3 remain, and the join proves that their new `software_id` leads to 'a' and 'b'.
  EXPECT_EQ(count("SELECT COUNT(*) FROM `SOFTWARE_CONFIG` AS sc JOIN `SOFTWARE` AS s ON s.`software_id` = sc.`software_id`"
                  " WHERE sc.`clientId` = 'c1' AND s.`name` IN ('a', 'b')"),
            2);
  // Counted without the join, so a leftover row whose `software_id` matches no software would be
  // noticed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM `SOFTWARE_CONFIG`"), 2);
  EXPECT_EQ(indexes("SOFTWARE_CONFIG").at("PRIMARY"), (std::vector<std::string>{"software_id", "clientId"}));
  EXPECT_EQ(indexes("SOFTWARE").at("PRIMARY"), (std::vector<std::string>{"software_id"}));
  for (const char* column : {"config_id", "name", "architecture"}) EXPECT_FALSE(has_column("SOFTWARE_CONFIG", column));
  EXPECT_FALSE(has_column("SOFTWARE", "type"));
  EXPECT_TRUE(has_column("SOFTWARE", "isOperatingSystem"));
  // The old layout declares this column as varchar(3), so the type shows that an existing column
  // was widened while the key around it was replaced.
  EXPECT_EQ(mysql().tables()->at("SOFTWARE").find("architecture")->type, "varchar(5)");

  // The forced repeat meets a layout where `software_id` already exists and `config_id` is gone,
  // so the steps must cope with finding their work done.
  const std::string migrated = read_database_schema(mysql(), true);
  update_database(mysql(), hardware_tables(), true);
  EXPECT_EQ(read_database_schema(mysql(), true), migrated);
}

// The table-driven test counts the remaining rows; this one checks by content which of the
// duplicates was kept.
TEST_F(MigrationTest, FirstOfDuplicateConfigStatesSurvives) {
  update_database(mysql(), hardware_tables());
  // Relies on `CONFIG_STATE` being the first entry of `kSurrogateCases`; keep it there when adding
  // cases.
  run_sql(kSurrogateCases.front().layout);
  run_sql({"DELETE FROM `KELM_SCHEMA`"});
  update_database(mysql(), hardware_tables());
  // Sorting by `objectId` puts the 'c1' row first, so `rows[0]` is the survivor of the three
  // duplicates and should carry the value of id 1.
  const auto rows = query("SELECT `values` FROM `CONFIG_STATE` ORDER BY `objectId`");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(kelm::types::to_text(rows[0].at("values")), "[1]");
}

TEST_F(MigrationTest, HardwareConfigRowsOfAnotherStateGo) {
  update_database(mysql(), hardware_tables());
  // The three configuration rows are equal but for `state`, with values 1, 0 and 2, so nothing
  // else can account for two of them being removed.
  run_sql({"INSERT INTO `HOST` (`hostId`, `type`) VALUES ('c1.test', 'KelmClient')",
           "INSERT INTO `HARDWARE_DEVICE_COMPUTER_SYSTEM` (`hardware_id`, `name`) VALUES (1, 'a')",
           "INSERT INTO `HARDWARE_CONFIG_COMPUTER_SYSTEM` (`hostId`, `hardware_id`, `state`) VALUES ('c1.test', 1, 1),"
           " ('c1.test', 1, 0), ('c1.test', 1, 2)",
           "DELETE FROM `KELM_SCHEMA`"});
  update_database(mysql(), hardware_tables());
  EXPECT_EQ(count("SELECT COUNT(*) FROM `HARDWARE_CONFIG_COMPUTER_SYSTEM`"), 1);
}

// A failing USER step leaves the version row open, so the next run performs the update again.
TEST_F(MigrationTest, FailingUserStepLeavesTheVersionRowOpen) {
  update_database(mysql(), hardware_tables());
  // Leaves `groups` in place while its three companion columns are gone, a mixture on which the
  // update is expected to throw. Emptying `KELM_SCHEMA` makes sure the steps run at all.
  run_sql({"ALTER TABLE `USER` DROP COLUMN `passwordHash`, DROP COLUMN `encryptedPassword`, DROP COLUMN `tokenHash`",
           "DELETE FROM `KELM_SCHEMA`"});
  EXPECT_ANY_THROW(update_database(mysql(), hardware_tables()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM `KELM_SCHEMA` WHERE `updateEnded` IS NOT NULL"), 0);

  // With `groups` gone as well, the update can add all four columns. Neither `force` nor another
  // clearing of `KELM_SCHEMA` is needed: the failed run left no finished version, which is enough
  // for the steps to run again.
  run_sql({"ALTER TABLE `USER` DROP COLUMN `groups`"});
  update_database(mysql(), hardware_tables());
  for (const char* column : {"passwordHash", "encryptedPassword", "tokenHash", "groups"}) {
    EXPECT_TRUE(has_column("USER", column)) << column;
  }
  // Exactly one closed row: the retry completes the record without leaving a second finished one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM `KELM_SCHEMA` WHERE `updateEnded` IS NOT NULL"), 1);
}

}  // namespace
}  // namespace vozarerid::backend::mysql
