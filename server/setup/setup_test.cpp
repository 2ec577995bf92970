#include "server/setup/setup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"

#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/backend/mysql/test_support.hpp"
#include "server/config/errors.hpp"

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

// The database of another configuration server is refused; an empty one, or one that names this
// host among its configuration servers, is taken.
TEST(SetupMysql, ConfigurationServerIdMustBeTheHostId) {
  if (mysql::testing::mysql_url().empty()) GTEST_SKIP() << "VOZARERID_MYSQL_INTERNAL_URL is not set (start scripts/test-services)";
  const mysql::MySQLSettings settings = mysql::testing::test_settings();
  setup_mysql(settings, false);
  mysql::MySQLConnection db(settings);
  db.connect();
  EXPECT_NO_THROW(check_configserver_id(settings, "cs.example.org"));
  {
    auto scope = db.session();
    scope->execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('cs.example.org', 'KelmConfigserver'), "
                   "('depot.example.org', 'KelmDepotserver')");
    scope.close();
  }
  EXPECT_NO_THROW(check_configserver_id(settings, "cs.example.org"));
  try {
    check_configserver_id(settings, "depot.example.org");
    ADD_FAILURE() << "no ConfigurationError";
  } catch (const config::ConfigurationError& error) {
    EXPECT_STREQ(error.what(),
                 "Config server ID 'cs.example.org' in database differs from host ID 'depot.example.org' in the global "
                 "configuration file. Please use `vozarerid setup --rename-server` to rename the server.");
  }
  {
    auto scope = db.session();
    scope->execute("DROP DATABASE `" + settings.database + "`");
    scope.close();
  }
  db.disconnect();
}

TEST(SetupSteps, SkipSetupNamesTheSkippedSteps) {
  struct Case {
    std::vector<std::string> args;
    bool saml_skipped;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"--skip-setup", "saml"}, true},
      {{"--skip-setup", "all"}, true},
      {{"--skip-setup", "backend"}, false},
  };
  kelm::testing::TempDir root;
  std::filesystem::create_directories(root / "etc/kelm");
  kelm::testing::ScopedSystemRoot root_guard(root.path());
  kelm::testing::ScopedEnv cert_file("SSL_CERT_FILE", std::nullopt);
  for (const auto& c : cases) {
    kelm::config::KelmConfig global(false);
    config::ConfigSources sources;
    sources.args = c.args;
    sources.global = &global;
    sources.environment = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    config::Config options(std::move(sources));
    EXPECT_EQ(skip_setup_step(options, "saml"), c.saml_skipped) << (c.args.empty() ? "" : c.args[1]);
  }
}

}  // namespace
}  // namespace vozarerid::setup
