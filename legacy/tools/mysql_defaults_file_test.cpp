/*
 * Checks the defaults file in two ways: by reading its mode and text directly, and by letting the
 * real mysql client log in with it. The refusal test points the temporary directory at an empty
 * one, so that any leftover file would show. The login test needs a server named by an environment
 * variable and is skipped without it; it creates an account through an admin login and drops it
 * again.
 */
#include "legacy/tools/mysql_defaults_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"
#include "common/system/process.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/utils/text.hpp"

namespace kelm::legacy::tools {
namespace {

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Removes the file at the end of the scope.
struct RemovedFile {
  std::string path;
  // Tests must keep the object in a named variable: a temporary would remove the file before it is
  // examined.
  ~RemovedFile() { std::filesystem::remove(path); }
};

TEST(MySQLDefaultsFileTest, WritesOwnerOnlyFileWithEscapedValues) {
  const RemovedFile file{createMySQLDefaultsFile("mysqldump", "admin", "pa\\ss #'x")};
  struct stat status {};
  ASSERT_EQ(::stat(file.path.c_str(), &status), 0);
  // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(status.st_mode & 07777, 0600);
  // The password pa\ss #'x has its one backslash doubled, while the hash mark and single quote
  // stand unchanged inside the double quotes.
  EXPECT_EQ(file_text(file.path), "[mysqldump]\nuser = \"admin\"\npassword = \"pa\\\\ss #'x\"\n");
}

TEST(MySQLDefaultsFileTest, RefusesQuotesAndLineBreaksBeforeWritingAnyFile) {
  const testing::TempDir temp;
  // temp_directory_path follows TMPDIR, so a file created by mistake would land in the empty
  // directory checked at the end.
  const testing::ScopedEnv tmpdir("TMPDIR", temp.path().string());
  // The NUL case gives its length of 7 explicitly; otherwise the string would stop at "sec" and be
  // accepted.
  const struct {
    std::string user;
    std::string password;
    std::string message;
  } cases[] = {
      {"ad\"min", "secret", "Double quotation marks not allowed in username"},
      {"admin", "sec\"ret", "Double quotation marks not allowed in password"},
      {"ad\nmin", "secret", "Line breaks not allowed in username"},
      {"admin", "secret\n[client]\nhost=elsewhere", "Line breaks not allowed in password"},
      {"admin", "sec\rret", "Line breaks not allowed in password"},
      {"admin", std::string("sec\0ret", 7), "Line breaks not allowed in password"},
  };
  for (const auto& c : cases) {
    try {
      createMySQLDefaultsFile("mysql", c.user, c.password);
      ADD_FAILURE() << "accepted " << c.user << " / " << c.password;
    } catch (const exceptions::ValueError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

// Runs the "mysql" client with the defaults file against the test server; returns its exit code
// and output.
std::pair<int, std::string> run_mysql(const std::string& defaults_file, const std::string& port,
                                      const std::string& statement) {
  kelm::system::ProcessOptions options;
  // The mysql client accepts --defaults-file only as its first option, so it must stay ahead of
  // the others.
  options.args = {"mysql", "--defaults-file=" + defaults_file, "--protocol=tcp", "-h", "127.0.0.1", "-P", port,
                  "--skip-column-names", "-e", statement};
  options.stdin_mode = kelm::system::Stdio::pipe;
  options.stdout_mode = kelm::system::Stdio::pipe;
  // Error messages join the output, so a failed login can be shown by the expectation that prints
  // it.
  options.stderr_mode = kelm::system::Stdio::to_stdout;
  kelm::system::Popen process(std::move(options));
  const auto output = process.communicate("", kelm::system::Seconds(60));
  return {output.exit_code, output.standard_output};
}

TEST(MySQLDefaultsFileTest, ClientsLogInWithPasswordsHoldingBackslashes) {
  const char* url_text = std::getenv("VOZARERID_MYSQL_INTERNAL_URL");
  if (url_text == nullptr || *url_text == '\0') GTEST_SKIP() << "VOZARERID_MYSQL_INTERNAL_URL is not set";
  const auto url = boost::urls::parse_uri(url_text);
  ASSERT_TRUE(url.has_value());
  const std::string port(url->port());
  const RemovedFile admin{createMySQLDefaultsFile("mysql", url->user(), url->password())};

  // The process id keeps test runs going on at the same time on one machine from using the same
  // account name.
  const std::string user = "kelm_defaults_" + std::to_string(::getpid());
  // The password as the server stores it: a backslash, a hash mark and a single quote.
  const std::string password = "se\\cr#et'1";
  const std::string account = "'" + user + "'@'127.0.0.1'";
  // After C++ unescaping the server sees 'se\\cr#et\'1', which SQL unescapes to the password
  // above.
  ASSERT_EQ(run_mysql(admin.path, port, "CREATE USER " + account + " IDENTIFIED BY 'se\\\\cr#et\\'1'").first, 0);
  const RemovedFile login{createMySQLDefaultsFile("mysql", user, password)};
  const auto [code, output] = run_mysql(login.path, port, "SELECT CURRENT_USER()");
  // The account is dropped before the login result is judged, whatever that result was.
  run_mysql(admin.path, port, "DROP USER " + account);
  EXPECT_EQ(code, 0) << output;
  EXPECT_EQ(utils::trim(output), user + "@127.0.0.1");
}

}  // namespace
}  // namespace kelm::legacy::tools
