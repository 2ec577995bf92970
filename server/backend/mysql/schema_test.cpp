/*
 * Tests that create, change, read and drop tables on a live MySQL database and then compare what
 * the server reports. The hardware tests pass a class description to `hardware_config`, let
 * `create_all` bring the tables in line with it, and read the outcome back through
 * `mysql().tables()` or the printed schema. Where the result alone does not show what was done, a
 * `LogCapture` opened just before the step under test supplies the evidence. Session order matters
 * throughout: a session opened on a thread that already has one for the same connection joins it,
 * so several tests close theirs before going on.
 */
#include "server/backend/mysql/schema.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "common/testing/temp_dir.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/testing/log_capture.hpp"
#include "server/backend/hwaudit/hwaudit.hpp"
#include "server/backend/mysql/errors.hpp"
#include "server/backend/mysql/indexes.hpp"
#include "server/backend/mysql/statement.hpp"
#include "server/backend/mysql/test_support.hpp"

namespace vozarerid::backend::mysql {
namespace {

using kelm::testing::TempDir;
using kelm::testing::write_file;
using kelm::types::Value;

class SchemaTest : public testing::HardwareAuditDatabase {
 protected:
  // Gives each column as "field type", in the order the table map holds them, so an expected list
  // checks names, types and order at once. A missing table makes `at` throw instead of yielding an
  // empty list.
  std::vector<std::string> columns(const std::string& table) {
    std::vector<std::string> names;
    for (const auto& column : mysql().tables()->at(table).columns) names.push_back(column.field + " " + column.type);
    return names;
  }
};

// Scope 'g' values become columns of the HARDWARE_DEVICE table and scope 'i' values columns of the
// HARDWARE_CONFIG table. Here `name` goes to the first and `serialNumber` to the second, while the
// disk class has no 'i' value at all.
constexpr const char* kComputerAndDisk =
    "{'Class': {'Type': 'STRUCTURAL', 'Kelm': 'COMPUTER_SYSTEM'}, 'Values': ["
    "  {'Kelm': 'name', 'Type': 'varchar(100)', 'Scope': 'g'},"
    "  {'Kelm': 'serialNumber', 'Type': 'varchar(50)', 'Scope': 'i'}]},"
    "{'Class': {'Type': 'STRUCTURAL', 'Kelm': 'HARDDISK_DRIVE'}, 'Values': ["
    "  {'Kelm': 'model', 'Type': 'varchar(100)', 'Scope': 'g'},"
    "  {'Kelm': 'obsolete', 'Type': 'int', 'Scope': 'g'}]}";

TEST_F(SchemaTest, CreatesBaseAndHardwareTablesOnce) {
  hardware_config(kComputerAndDisk);
  create_all();
  const auto tables = mysql().tables();
  // Two classes with a DEVICE and a CONFIG table each make the 4; the other 25 do not depend on
  // the hardware configuration.
  EXPECT_EQ(tables->size(), 25u + 4u);
  for (const char* name : {"CONFIG", "GROUP", "HOST", "KELM_SCHEMA", "USER", "LICENSE_ON_CLIENT",
                           "AUDIT_SOFTWARE_TO_LICENSE_POOL", "HARDWARE_DEVICE_COMPUTER_SYSTEM",
                           "HARDWARE_CONFIG_HARDDISK_DRIVE"}) {
    EXPECT_TRUE(tables->contains(name)) << name;
  }
  EXPECT_EQ(columns("HARDWARE_DEVICE_COMPUTER_SYSTEM"), (std::vector<std::string>{"hardware_id int(11)", "name varchar(100)"}));
  // Six fixed columns come first, then the one 'i' value, `serialNumber`.
  EXPECT_EQ(columns("HARDWARE_CONFIG_COMPUTER_SYSTEM"),
            (std::vector<std::string>{"config_id int(11)", "hostId varchar(255)", "hardware_id int(11)",
                                      "firstseen timestamp", "lastseen timestamp", "state tinyint(4)",
                                      "serialNumber varchar(50)"}));
  // A class without values of a scope still gets its table, with the fixed columns only.
  EXPECT_EQ(columns("HARDWARE_CONFIG_HARDDISK_DRIVE").size(), 6u);
  {
    // The inner block ends this session before `create_all` runs again below.
    auto scope = mysql().session();
    const auto keys = get_foreign_keys(scope.session(), database(), "HARDWARE_CONFIG_COMPUTER_SYSTEM");
    ASSERT_EQ(keys.size(), 2u);
    std::vector<std::string> refs{keys[0].ref_table, keys[1].ref_table};
    // The order in which the keys are returned is not part of the expectation, so the names are
    // sorted before comparing.
    std::sort(refs.begin(), refs.end());
    EXPECT_EQ(refs, (std::vector<std::string>{"HARDWARE_DEVICE_COMPUTER_SYSTEM", "HOST"}));
    EXPECT_EQ(keys[0].delete_rule, "CASCADE");
  }
  // Equal texts before and after a second run show that `create_all` leaves existing tables as
  // they are.
  const std::string before = read_database_schema(mysql(), true);
  create_all();
  EXPECT_EQ(read_database_schema(mysql(), true), before);
}

TEST_F(SchemaTest, HardwareTablesFollowTheConfiguration) {
  hardware_config(kComputerAndDisk);
  create_all();
  // The disk class loses a value, changes a type and gains one; the computer class is unchanged.
  hardware_config(
      "{'Class': {'Type': 'STRUCTURAL', 'Kelm': 'HARDDISK_DRIVE'}, 'Values': ["
      "  {'Kelm': 'model', 'Type': 'varchar(200)', 'Scope': 'g'},"
      "  {'Kelm': 'size', 'Type': 'bigint', 'Scope': 'g'}]}");
  // Opened after the first `create_all`, so only the statements of the second run are captured.
  kelm::testing::LogCapture logs;
  create_all();
  // `obsolete` is gone from the configuration but its column stays: the update widens `model` from
  // 100 to 200 and adds `size`, yet drops nothing.
  EXPECT_EQ(columns("HARDWARE_DEVICE_HARDDISK_DRIVE"),
            (std::vector<std::string>{"hardware_id int(11)", "model varchar(200)", "obsolete int(11)", "size bigint(20)"}));
  // Only 'g' values changed, so the CONFIG table of the class must not be altered.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("ALTER TABLE `HARDWARE_CONFIG_HARDDISK_DRIVE`"), std::string::npos) << record.message;
  }
}

TEST_F(SchemaTest, SchemaVersionIgnoresUnfinishedUpdates) {
  auto scope = mysql().session();
  kelm::testing::LogCapture logs;
  EXPECT_EQ(read_schema_version(scope.session()), std::nullopt);  // no table yet
  const auto records = logs.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
    return r.levelno == kelm::logging::WARNING && r.message.starts_with("Reading database schema version failed: ");
  }));
  create_tables(scope.session());
  // The row gets no `updateEnded`, which marks an update that never finished.
  scope->execute("INSERT INTO `KELM_SCHEMA` (`version`) VALUES (21)");
  EXPECT_EQ(read_schema_version(scope.session()), std::nullopt);
  // Nothing but the version read ran since the insert, so it is the read that removes the
  // unfinished row.
  EXPECT_EQ(scope->query_value("SELECT COUNT(*) FROM `KELM_SCHEMA`"), Value(0));
  // Versions 20 and 21 are finished; 22 has the zero date and counts as unfinished. The answer is
  // therefore 21, the highest finished version, not the highest one. The insert needs an SQL mode
  // that accepts zero dates.
  scope->execute(
      "INSERT INTO `KELM_SCHEMA` (`version`, `updateEnded`) VALUES (20, NOW()), (21, NOW()), (22, '0000-00-00 00:00:00')");
  EXPECT_EQ(read_schema_version(scope.session()), 21);
}

TEST_F(SchemaTest, DropDatabaseEndsOtherConnectionsButNotItsOwn) {
  auto other = mysql().separate_connection();
  other->connect(false);
  auto other_scope = other->session();
  other_scope->execute("CREATE TABLE `W` (`a` int)");
  // No commit follows, so this session still has a transaction open on `W` when the drop starts.
  // MySQL makes a drop wait for such a transaction, which is why the other connection has to be
  // ended first.
  other_scope->execute("INSERT INTO `W` VALUES (1)");
  kelm::testing::LogCapture logs;
  drop_database(mysql());
  // The session has a statement in its open transaction, so the lost connection is raised as an
  // error and not quietly replaced.
  EXPECT_THROW(other_scope->execute("INSERT INTO `W` VALUES (2)"), DatabaseError);
  const auto records = logs.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                          [](const auto& r) { return r.message.starts_with("Killing MySQL process "); }));
  auto scope = mysql().session();
  EXPECT_EQ(scope->query_value("SELECT COUNT(*) FROM `information_schema`.`SCHEMATA` WHERE `SCHEMA_NAME` = :db",
                               {{"db", database()}}),
            Value(0));
}

TEST_F(SchemaTest, DatabaseNamesAreNotPatterns) {
  // "_" in LIKE matches any character: a database whose name differs there must be left alone.
  std::string lookalike = database();
  // The name must contain an underscore, since `find` would otherwise return npos as the index. A
  // name like `a_b` becomes `axb`, which the LIKE pattern `a_b` also matches.
  lookalike[lookalike.find('_')] = 'x';
  MySQLSettings settings = mysql().settings();
  settings.database = lookalike;
  MySQLConnection neighbour(settings);
  neighbour.connect(false);
  auto neighbour_scope = neighbour.session();
  neighbour_scope->execute("CREATE TABLE `N` (`a` int)");
  drop_database(mysql());
  // The table is empty, so 0 is the count of a surviving table; had the database been dropped, the
  // query would throw.
  EXPECT_EQ(neighbour_scope->query_value("SELECT COUNT(*) FROM `N`"), Value(0));
  // The test created this second database itself and removes it here. A database name cannot be a
  // bound parameter, so it is quoted into the text.
  neighbour_scope->execute("DROP DATABASE " + quote_identifier(lookalike));
}

TEST_F(SchemaTest, PrintsTheSchemaInTheFormOfTheCreationText) {
  create_all();
  const std::string schema = read_database_schema(mysql());
  EXPECT_TRUE(schema.starts_with("CREATE TABLE IF NOT EXISTS `CONFIG` (\n\t`configId` varchar(200) NOT NULL,\n"));
  // Without the second argument, the printed text leaves the foreign key constraints out.
  EXPECT_EQ(schema.find("CONSTRAINT"), std::string::npos);
  EXPECT_NE(schema.find(") ENGINE=InnoDB DEFAULT CHARSET=utf8;\n\nCREATE TABLE IF NOT EXISTS `CONFIG_STATE`"),
            std::string::npos);
  // The tables must not come out alphabetically: LICENSE_ON_CLIENT is expected before
  // AUDIT_SOFTWARE_TO_LICENSE_POOL and after WINDOWS_SOFTWARE_ID_TO_PRODUCT.
  const auto license_on_client = schema.find("CREATE TABLE IF NOT EXISTS `LICENSE_ON_CLIENT`");
  const auto audit_software = schema.find("CREATE TABLE IF NOT EXISTS `AUDIT_SOFTWARE_TO_LICENSE_POOL`");
  EXPECT_NE(license_on_client, std::string::npos);
  EXPECT_GT(audit_software, license_on_client);
  EXPECT_GT(license_on_client, schema.find("CREATE TABLE IF NOT EXISTS `WINDOWS_SOFTWARE_ID_TO_PRODUCT`"));
  EXPECT_TRUE(schema.ends_with(") ENGINE=InnoDB DEFAULT CHARSET=utf8;\n"));
}

TEST_F(SchemaTest, WidensUserColumnsForEncryptedSecrets) {
  create_all();
  auto scope = mysql().session();
  widen_user_columns(scope.session());
  // Ends the session before the table map is read anew; `tables()` is only consulted after that
  // reload, so it shows the new types.
  scope.close();
  mysql().read_tables();
  EXPECT_EQ(mysql().tables()->at("USER").find("otpSecret")->type, "varchar(255)");
  EXPECT_EQ(mysql().tables()->at("USER").find("encryptedPassword")->type, "varchar(255)");
  // The password hash is not among the widened columns and keeps its length.
  EXPECT_EQ(mysql().tables()->at("USER").find("passwordHash")->type, "varchar(128)");
  kelm::testing::LogCapture logs;
  auto again = mysql().session();
  // A second run finds the columns wide enough and must not log any widening.
  widen_user_columns(again.session());
  const auto records = logs.records();
  EXPECT_TRUE(std::none_of(records.begin(), records.end(),
                           [](const auto& r) { return r.message.starts_with("Widening column"); }));
}

}  // namespace
}  // namespace vozarerid::backend::mysql
