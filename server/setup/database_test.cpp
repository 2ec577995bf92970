#include "server/setup/database.hpp"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/system/execute.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/backend/mysql/config/mysql_config.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/backend/mysql/test_support.hpp"
#include "server/utils/ip_interfaces.hpp"

namespace vozarerid::setup {
namespace {

namespace mysql = backend::mysql;

void drop_database(const mysql::MySQLSettings& settings) {
  mysql::MySQLConnection dropper(mysql::testing::test_settings(settings.database));
  dropper.connect(false);
  auto scope = dropper.session();
  scope->execute("DROP DATABASE IF EXISTS `" + settings.database + "`");
  scope.close();
  dropper.disconnect();
}

// The test server's socket, reached as root over the socket login: tests that create accounts
// need both.
std::optional<std::string> root_socket() {
  const char* dir = std::getenv("VOZARERID_TEST_SERVICES_DIR");
  const std::string socket = std::string(dir != nullptr ? dir : "/tmp/vozarerid-test-services") + "/mysql/mysqld.sock";
  if (::geteuid() != 0 || !std::filesystem::exists(socket)) return std::nullopt;
  return socket;
}

// The fixture's account name: a quote and a backslash in it, and the process id, since tests in
// other processes make their own accounts on the same server at the same time.
std::string account_name() { return "vz'setup\\" + std::to_string(::getpid()); }

// `text` with a backslash before each quote and backslash, as SQL and JSON texts want them.
std::string escaped(const std::string& text, bool quotes) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || (quotes && c == '\'')) out += '\\';
    out += c;
  }
  return out;
}

// Drops the accounts of the fixture (for local and TCP logins) through root over the socket.
void drop_account(const std::string& socket, const std::string& user) {
  kelm::system::execute({"mariadb", "--no-defaults", "--protocol=socket", "--socket=" + socket, "-uroot", "-e",
                         "DROP USER IF EXISTS '" + escaped(user, true) + "'@'localhost', '" + escaped(user, true) +
                             "'@'127.0.0.1', '" + escaped(user, true) + "'@'%'"});
}

// A fixed-path root holding "/run/mysql/mysqld.sock" as a link to the test server's socket, and the
// packaged "mysql.conf" with the test server's port, a database of its own and a user name that
// holds a quote and a backslash, whose account does not exist yet.
class ServerAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_MYSQL();
    socket_ = root_socket();
    if (!socket_) GTEST_SKIP() << "needs root and the test server's socket";
    std::filesystem::create_directories(root_.path() / "run/mysql");
    std::filesystem::create_symlink(*socket_, root_.path() / "run/mysql/mysqld.sock");
    const char* source = std::getenv("VOZARERID_SOURCE_DIR");
    const std::filesystem::path packaged =
        std::filesystem::path(source != nullptr ? source : ".") / "data/etc/backends/mysql.conf";
    std::string text = kelm::testing::read_file(packaged.string());
    ASSERT_NE(text.find("\"port\": 3306"), std::string::npos);
    text.replace(text.find("\"port\": 3306"), 12, "\"port\": " + std::to_string(mysql::testing::test_settings().port));
    text.replace(text.find("\"database\": \"kelm\""), 18, "\"database\": \"" + database_ + "\"");
    text.replace(text.find("\"username\": \"kelm\""), 18, "\"username\": \"" + escaped(user_, false) + "\"");
    std::filesystem::create_directories(root_.path() / "etc/kelm/backends");
    kelm::testing::write_file(config_file(), text);
    options_.read_settings = [this] { return mysql::read_mysql_settings(config_file()); };
    options_.retry_wait = std::chrono::milliseconds(1);
  }
  void TearDown() override {
    if (!socket_) return;
    drop_account(*socket_, user_);
    drop_database(mysql::testing::test_settings(database_));
  }
  std::filesystem::path config_file() const { return root_.path() / "etc/kelm/backends/mysql.conf"; }
  // `mariadb` as the server's user of the settings file: the output of `statement`.
  std::string client(const mysql::MySQLSettings& settings, const std::string& statement) {
    return kelm::system::execute({"mariadb", "--no-defaults", "--protocol=socket", "--socket=" + settings.address,
                                  "-u" + settings.username, "-p" + settings.password, "-N", "-r", "-e", statement})
        .standard_output;
  }

  const std::string user_ = account_name();
  kelm::testing::TempDir root_;
  kelm::testing::ScopedSystemRoot root_scope_{root_.path().string()};
  kelm::testing::ScopedEnv root_password_{"MYSQL_ROOT_PASSWORD", std::nullopt};
  std::string database_ = mysql::testing::unique_database_name();
  std::optional<std::string> socket_;
  MySQLSetupOptions options_;
};

// The settings cannot log in, the database is local and root answers over the socket: the account
// is made without a question, the file gets the new password, and a second connection built from
// the file logs in with it (the client program and the grants as outside checks).
TEST_F(ServerAccount, LocalRootLoginCreatesTheAccountAndTheSettingsFile) {
  kelm::testing::LogCapture capture("vozarerid.setup");
  setup_mysql(options_, false, false, false);
  EXPECT_TRUE(capture.contains(kelm::logging::INFO, "MySQL socket found at " + root_.path().string() + "/run/mysql/mysqld.sock"));
  EXPECT_TRUE(capture.contains(kelm::logging::INFO, "Trying to connect to local MySQL database as root"));
  EXPECT_TRUE(capture.contains(kelm::logging::NOTICE, std::string("MySQL user '") + user_ + "' created and privileges set"));

  const mysql::MySQLSettings written = mysql::read_mysql_settings(config_file());
  EXPECT_EQ(written.username, user_);
  EXPECT_EQ(written.address, root_.path().string() + "/run/mysql/mysqld.sock");
  EXPECT_EQ(written.database, database_);
  ASSERT_EQ(written.password.size(), 16U);
  for (const char c : written.password) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << written.password;

  mysql::MySQLConnection second(written);
  second.connect();
  EXPECT_TRUE(second.tables()->contains("HOST"));
  second.disconnect();
  const std::string grants = client(written, "SHOW GRANTS");
  EXPECT_NE(grants.find("GRANT ALL PRIVILEGES ON `" + database_ + "`.* TO `" + user_ + "`@`localhost`"), std::string::npos)
      << grants;
  // A restore fills the database beside it.
  EXPECT_NE(grants.find("GRANT ALL PRIVILEGES ON `" + database_ + "_restore`.* TO `" + user_ + "`@`localhost`"),
            std::string::npos)
      << grants;

  // With a working login nothing is asked and the account stays as it is.
  kelm::testing::LogCapture again("vozarerid.setup");
  setup_mysql(options_, false, true, false);
  EXPECT_EQ(mysql::read_mysql_settings(config_file()).password, written.password);
  EXPECT_FALSE(again.contains(kelm::logging::NOTICE, std::string("MySQL user '") + user_ + "' created and privileges set"));
}

// The dialogue on a terminal: the failure, the question, the four answers (the password hidden),
// then the account through the given socket.
TEST_F(ServerAccount, InteractiveDialogueOnATerminal) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::FILE* out = ::fdopen(::dup(slave), "w");
  ASSERT_NE(out, nullptr);
  {
    kelm::logging::Console console(out, true, slave);
    options_.console = &console;
    // No socket below the root: the automatic login fails and the dialogue follows.
    std::filesystem::remove(root_.path() / "run/mysql/mysqld.sock");
    // The closing "n" declines a second round, so a failed login ends the test instead of leaving
    // the dialogue waiting for answers.
    const std::string answers = "y\n" + *socket_ + "\n\nroot\n\nn\n";
    ASSERT_EQ(::write(master, answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
    setup_mysql_connection(options_, true, false);
    std::fflush(out);
  }
  std::fclose(out);
  std::string shown;
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char buffer[4096];
  for (ssize_t n; (n = ::read(master, buffer, sizeof(buffer))) > 0;) shown.append(buffer, static_cast<std::size_t>(n));
  ::close(master);
  ::close(slave);
  // The refusal is 1045 with a password, 1698 when the server takes the attempt as one without.
  EXPECT_TRUE(shown.find("Failed to connect to MySQL database: 1045, ") != std::string::npos ||
              shown.find("Failed to connect to MySQL database: 1698, ") != std::string::npos)
      << shown;
  for (const char* text : {"Do you want to configure the MySQL database connection?",
                           "Enter MySQL server address [localhost]: ", "Enter MySQL database [", "Enter MySQL admin username [root]: ",
                           "Enter MySQL admin password: ", "MySQL admin connection established", "Setting up MySQL user",
                           "MySQL user setup successful"}) {
    EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << shown;
  }
  const mysql::MySQLSettings written = mysql::read_mysql_settings(config_file());
  EXPECT_EQ(written.address, *socket_);
  EXPECT_EQ(client(written, "SELECT CURRENT_USER()"), user_ + "@localhost\n");
}

// A declined dialogue fails with the remembered error; a non-interactive run fails with it at once.
TEST_F(ServerAccount, DeclinedOrNonInteractiveFailsWithTheConnectionError) {
  std::filesystem::remove(root_.path() / "run/mysql/mysqld.sock");
  try {
    setup_mysql_connection(options_, false, false);
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& error) {
    const std::string text = error.what();
    EXPECT_TRUE(text.find("1045") != std::string::npos || text.find("1698") != std::string::npos) << text;
  }
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::FILE* out = ::fdopen(::dup(slave), "w");
  {
    kelm::logging::Console console(out, true, slave);
    options_.console = &console;
    ASSERT_EQ(::write(master, "n\n", 2), 2);
    EXPECT_THROW(setup_mysql_connection(options_, true, false), std::runtime_error);
  }
  std::fclose(out);
  ::close(master);
  ::close(slave);
  // A forced non-interactive run tries no login and says so.
  try {
    setup_mysql_connection(options_, false, true);
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "Could not configure the MySQL connection: no login was tried");
  }
}

// A database that refuses connections gets four attempts in a non-interactive run.
TEST(SetupMysqlConnection, RefusedConnectionsAreTriedFourTimes) {
  kelm::testing::TempDir root;
  kelm::testing::ScopedSystemRoot root_scope(root.path().string());
  kelm::testing::ScopedEnv root_password("MYSQL_ROOT_PASSWORD", "not-the-password");
  MySQLSetupOptions options;
  options.retry_wait = std::chrono::milliseconds(1);
  options.read_settings = [] {
    mysql::MySQLSettings settings;
    settings.address = "127.0.0.1";
    settings.port = 1;  // nothing listens there
    return settings;
  };
  kelm::testing::LogCapture capture("vozarerid.setup");
  EXPECT_THROW(setup_mysql_connection(options, false, false), std::runtime_error);
  int retries = 0;
  int failures = 0;
  std::string error;
  for (const auto& record : capture.records()) {
    if (record.message == "Retry connection in 3 seconds") ++retries;
    if (record.message.starts_with("Failed to connect to MySQL database: ")) {
      ++failures;
      error = record.message;
    }
  }
  EXPECT_EQ(failures, 4) << error;
  EXPECT_EQ(retries, 3);
  EXPECT_TRUE(capture.contains(kelm::logging::INFO, "Trying to connect to local MySQL database as root"));
}

TEST(SetupMysqlConnection, SocketLoginAndAccountHost) {
  kelm::testing::TempDir root;
  kelm::testing::ScopedSystemRoot root_scope(root.path().string());
  mysql::MySQLSettings server;
  server.database = "";
  {
    kelm::testing::ScopedEnv root_password("MYSQL_ROOT_PASSWORD", std::nullopt);
    std::optional<std::string> socket;
    const auto admin = socket_admin_settings(server, &socket);
    EXPECT_EQ(admin.address, "localhost");
    EXPECT_EQ(admin.username, "root");
    EXPECT_EQ(admin.database, "kelm");
    EXPECT_EQ(admin.password, "");
    EXPECT_FALSE(socket);
    kelm::testing::write_file(root.path() / "etc/mysql.secret", "  from-file\n");
    kelm::testing::write_file(root.path() / "var/run/mysqld/mysqld.sock", "");
    kelm::testing::write_file(root.path() / "var/lib/mysql/mysql.sock", "");
    const auto with_files = socket_admin_settings(server, &socket);
    EXPECT_EQ(with_files.password, "from-file");
    EXPECT_EQ(with_files.address, root.path().string() + "/var/lib/mysql/mysql.sock");
    EXPECT_EQ(socket, with_files.address);
  }
  kelm::testing::ScopedEnv root_password("MYSQL_ROOT_PASSWORD", "from-env");
  EXPECT_EQ(socket_admin_settings(server).password, "from-env");

  for (const char* local : {"localhost", "127.0.0.1", "::1", "[::1]", "/run/mysqld/mysqld.sock"}) {
    EXPECT_EQ(mysql_user_host(local), "localhost") << local;
  }
  std::string primary;
  try {
    primary = utils::normalize_ip_address(utils::get_primary_ip_interface().ip.text(), true);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no primary interface";
  }
  EXPECT_EQ(mysql_user_host("db.example.org"), primary);
  EXPECT_EQ(mysql_user_host("10.1.2.3"), primary);
}

TEST(SetupMysqlConnection, ConnectionErrorText) {
  EXPECT_EQ(connection_error_text("(1045, \"Access denied for user 'x'@'localhost'\")\nmore"),
            "1045, \"Access denied for user 'x'@'localhost'\"");
  EXPECT_EQ(connection_error_text("no number (here)"), "no number (here)");
  EXPECT_EQ(connection_error_text("Can't connect (2002, 'x')"), "2002, 'x'");
}

// The database step on a server without the database: it is made with the current schema, and a
// second (forced) run over it changes nothing that breaks.
TEST(SetupMysql, CreatesTheDatabaseWithItsSchemaAndMayRunAgain) {
  REQUIRE_MYSQL();
  const mysql::MySQLSettings settings = mysql::testing::test_settings();
  MySQLSetupOptions options;
  options.read_settings = [&settings] { return settings; };
  setup_mysql(options, false, false);
  setup_mysql(options, false, true);

  mysql::MySQLConnection check(settings);
  check.connect();
  EXPECT_TRUE(check.tables()->contains("HOST"));
  EXPECT_TRUE(check.tables()->contains("USER"));
  {
    auto scope = check.session();
    EXPECT_TRUE(mysql::read_schema_version(scope.session()).has_value());
    scope.close();
  }
  check.disconnect();
  drop_database(settings);
}

}  // namespace
}  // namespace vozarerid::setup
