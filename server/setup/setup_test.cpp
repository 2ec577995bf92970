#include "server/setup/setup.hpp"

#include <gtest/gtest.h>

#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/backend/mysql/test_support.hpp"

namespace vozarerid::setup {
namespace {

namespace mysql = backend::mysql;

// The database step on a server without the database: it is made with the current schema, and a
// second (forced) run over it changes nothing that breaks.
TEST(SetupMysql, CreatesTheDatabaseWithItsSchemaAndMayRunAgain) {
  if (mysql::testing::mysql_url().empty()) GTEST_SKIP() << "VOZARERID_MYSQL_INTERNAL_URL is not set (start scripts/test-services)";
  const mysql::MySQLSettings settings = mysql::testing::test_settings();
  setup_mysql(settings, false);
  setup_mysql(settings, true);

  mysql::MySQLConnection check(settings);
  check.connect();
  EXPECT_TRUE(check.tables()->contains("HOST"));
  EXPECT_TRUE(check.tables()->contains("USER"));
  {
    auto scope = check.session();
    EXPECT_TRUE(mysql::read_schema_version(scope.session()).has_value());
    scope->execute("DROP DATABASE `" + settings.database + "`");
    scope.close();
  }
  check.disconnect();
}

}  // namespace
}  // namespace vozarerid::setup
