// `vozarerid setup` of the built executable on a database server that knows only root (over its
// socket): the run makes the daemon's account, database and schema, writes the account into the
// settings file, and creates the configuration server's host object and the default configs.
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "common/system/subprocess_environment.hpp"
#include "common/utils/temp_dir.hpp"
#include "server/backend/mysql/config/mysql_config.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/test_support.hpp"
#include "server/redis/test_support.hpp"
#include "tests/setup_skips.hpp"

namespace {

namespace fs = std::filesystem;
namespace mysql = vozarerid::backend::mysql;

// Fixture that gives each test its own account name, database name and temporary directory. SetUp
// finds the executable and the server's socket or skips, run() starts `setup` in a controlled
// environment, and TearDown removes from the server what the run may have made there.
class SetupCliTest : public vozarerid::redis::testing::PrefixedRedisTest {
 protected:
  void SetUp() override {
    PrefixedRedisTest::SetUp();
    // A skip in the base SetUp only returns from that function, so this one has to look for it and
    // stop by itself.
    if (IsSkipped()) return;
    REQUIRE_MYSQL();
    const char* binary_dir = std::getenv("VOZARERID_BINARY_DIR");
    if (binary_dir == nullptr) GTEST_SKIP() << "VOZARERID_BINARY_DIR is not set (run the tests through ctest)";
    binary_ = fs::path(binary_dir) / "server" / "vozarerid";
    socket_ = vozarerid::backend::mysql::testing::mysql_socket();
    if (socket_.empty()) GTEST_SKIP() << "VOZARERID_TEST_SERVICES_DIR is not set (start scripts/test-services)";
    if (::geteuid() != 0 || !fs::exists(socket_)) GTEST_SKIP() << "needs root and the test server's socket";
  }
  // GoogleTest calls TearDown even when SetUp skipped. The socket may then be empty or absent,
  // which is why it is checked again before the client is started.
  void TearDown() override {
    if (!socket_.empty() && fs::exists(socket_)) {
      // IF EXISTS lets the clean-up pass when the run ended before it made the account or the
      // database. The client takes --no-defaults only as its first option; it keeps the machine's
      // option files out.
      kelm::system::execute({"mariadb", "--no-defaults", "--protocol=socket", "--socket=" + socket_, "-uroot", "-e",
                             "DROP USER IF EXISTS '" + user_ + "'@'localhost'; DROP DATABASE IF EXISTS `" + database_ + "`"});
    }
    PrefixedRedisTest::TearDown();
  }
  // Runs `setup` with `args` and returns its exit code and both output streams. The environment is
  // built in layers: the inherited variables without the VOZARERID_ ones, then the fixture's
  // defaults, then `options_env`.
  kelm::system::ProcessOutput run(const std::vector<std::string>& args, const std::map<std::string, std::string>& options_env) {
    kelm::system::Environment env;
    for (const auto& [name, value] : kelm::system::current_environment()) {
      // Drops settings that the test process itself was started with, so that they cannot steer
      // the run.
      if (!name.starts_with("VOZARERID_")) env[name] = value;
    }
    env["VOZARERID_CONFIG_FILE"] = (dir_.path() / "vozarerid.conf").string();
    env["VOZARERID_KELM_CONFIG"] = (dir_.path() / "kelm.conf").string();
    env["VOZARERID_REDIS_INTERNAL_URL"] = vozarerid::redis::testing::redis_url();
    env["VOZARERID_REDIS_PREFIX"] = prefix_;
    // This name lacks the VOZARERID_ prefix, so the loop above lets it through and it has to be
    // removed separately.
    env.erase("MYSQL_ROOT_PASSWORD");
    // Must come after the defaults, because the last assignment wins: the certificate test
    // replaces both configuration file paths this way.
    for (const auto& [name, value] : options_env) env[name] = value;
    kelm::system::ProcessOptions options;
    options.args = {binary_.string(), "setup"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = std::move(env);
    // Nothing can be typed into the run; a read from standard input meets end of file at once.
    options.stdin_mode = kelm::system::Stdio::null;
    options.stdout_mode = kelm::system::Stdio::pipe;
    options.stderr_mode = kelm::system::Stdio::pipe;
    kelm::system::Popen process(std::move(options));
    return process.communicate({}, kelm::system::Seconds(300));
  }

  fs::path binary_;
  // Stays empty when SetUp stops before asking for it; TearDown relies on that.
  std::string socket_;
  // Tests run in process namespaces of their own, where every test's pid may be the same: the
  // account of one test is set apart from another's by a random part.
  std::string user_ = fmt::format("vzcli_{:08x}", std::random_device()());
  std::string database_ = mysql::testing::unique_database_name();
  kelm::utils::TempDir dir_ = kelm::utils::make_temp_dir(fs::temp_directory_path());
};

TEST_F(SetupCliTest, FreshServerGetsAccountDatabaseAndDefaults) {
  // The unnamed stream is destroyed at the end of the statement, so the file is flushed and closed
  // before the run reads it.
  std::ofstream(dir_.path() / "kelm.conf") << "[host]\nid = \"cs.example.org\"\nserver-role = \"configserver\"\n";
  fs::create_directories(dir_.path() / "backends");
  // The password starts out empty, so one found here later was written by the run.
  std::ofstream(dir_.path() / "backends/mysql.conf")
      << "config = {\n    \"address\": \"" << socket_ << "\",\n    \"database\": \"" << database_
      << "\",\n    \"username\": \"" << user_ << "\",\n    \"password\": \"\",\n}\n";
  std::ofstream(dir_.path() / "acl.conf") << ".*: sys_group(kelmadmin)\n";
  // The skip value lists the ten machine steps and then the two named here: "[limits, users, ...,
  // sudoers, saml, ssl]".
  const auto output = run({"--non-interactive"}, {{"VOZARERID_BACKEND_CONFIG_DIR", (dir_.path() / "backends").string()},
                                                  {"VOZARERID_ACL_FILE", (dir_.path() / "acl.conf").string()},
                                                  {"VOZARERID_EXTENSION_CONFIG_DIR", (dir_.path() / "extend.d").string()},
                                                  {"VOZARERID_DISPATCH_CONFIG_FILE", (dir_.path() / "dispatch.conf").string()},
                                                  {"VOZARERID_SKIP_SETUP", vozarerid::e2e::skip_setup_value({"saml", "ssl"})}});
  // Everything below reads what the run left behind, so a failed run ends the test here and shows
  // its output.
  ASSERT_EQ(output.exit_code, 0) << output.standard_output << output.standard_error;

  const mysql::MySQLSettings written = mysql::read_mysql_settings(dir_.path() / "backends/mysql.conf");
  EXPECT_EQ(written.username, user_);
  EXPECT_EQ(written.password.size(), 16U);
  // Logging in with the settings as written shows that the file and the server agree on account,
  // password and database.
  mysql::MySQLConnection connection(written);
  connection.connect();
  EXPECT_TRUE(connection.tables()->contains("HOST"));
  {
    auto scope = connection.session();
    EXPECT_EQ(scope->query_value("SELECT COUNT(*) FROM `HOST` WHERE `type` = 'KelmConfigserver' AND `hostId` = 'cs.example.org'")
                  .as_int(),
              1);
    // An exact count: a change in the number of default configs that the run creates needs a
    // change here.
    EXPECT_EQ(scope->query_value("SELECT COUNT(*) FROM `CONFIG`").as_int(), 50);
    // The session is closed before the connection it belongs to.
    scope.close();
  }
  connection.disconnect();
}

// Under a fixed-path root the CA and the server certificate with their keys are made below the
// root at their default paths, and the CA goes into the trust store below the root.
TEST_F(SetupCliTest, CertificatesStayBelowTheFixedPathRoot) {
  const fs::path root = dir_.path() / "root";
  // Neither an output stream nor copy_file creates missing parent directories, so the tree is laid
  // out first.
  fs::create_directories(root / "etc/kelm");
  fs::create_directories(root / "usr/local/share/ca-certificates");
  fs::create_directories(root / "etc/ssl/certs");
  for (const char* release : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (fs::exists(release)) {
      fs::copy_file(release, root / "etc/os-release");
      // One copy is enough, and a second copy_file onto the existing target would throw.
      break;
    }
  }
  std::ofstream(root / "etc/kelm/kelm.conf") << "[host]\nid = \"cs.example.org\"\nserver-role = \"configserver\"\n";
  fs::create_directories(root / "etc/kelm/backends");
  std::ofstream(root / "etc/kelm/backends/mysql.conf")
      << "config = {\n    \"address\": \"" << socket_ << "\",\n    \"database\": \"" << database_
      << "\",\n    \"username\": \"" << user_ << "\",\n    \"password\": \"\",\n}\n";
  std::string skipped;
  for (const char* step : {"backend", "dhcpd", "file_permissions", "files", "grafana", "groups", "limits", "log_files",
                           "metric_downsampling", "redis", "samba", "saml", "sudoers", "systemd", "users"}) {
    // Joins the names with commas: "backend", then "backend, dhcpd" and so on; the brackets are
    // added where the value is passed. "ssl" is not in the list, because it is the step under
    // test.
    skipped += (skipped.empty() ? "" : ", ") + std::string(step);
  }
  // The two configuration paths are given without the root, while the files themselves were
  // written below it.
  const auto output = run({"--non-interactive"}, {{"VOZARERID_FIXED_PATH_ROOT", root.string()},
                                                  {"VOZARERID_CONFIG_FILE", "/etc/kelm/vozarerid.conf"},
                                                  {"VOZARERID_KELM_CONFIG", "/etc/kelm/kelm.conf"},
                                                  {"VOZARERID_RUN_AS_USER", "root"},
                                                  {"VOZARERID_SKIP_SETUP", "[" + skipped + "]"}});
  ASSERT_EQ(output.exit_code, 0) << output.standard_output << output.standard_error;
  for (const char* file : {"kelm-ca-key.pem", "kelm-ca-cert.pem", "vozarerid-key.pem", "vozarerid-cert.pem"}) {
    EXPECT_TRUE(fs::exists(root / "etc/kelm/ssl" / file)) << file << "\n" << output.standard_error;
  }
  bool in_trust_store = false;
  for (const auto& entry : fs::directory_iterator(root / "usr/local/share/ca-certificates")) {
    // The directory was created empty above, so a .crt file found in it came from the run; its
    // name is left open.
    in_trust_store = in_trust_store || entry.path().extension() == ".crt";
  }
  EXPECT_TRUE(in_trust_store);
}

}  // namespace
