/*
 * Runs the fixture program as a child on a pseudo-terminal and checks its exit code and what the
 * terminal showed. run_on_terminal sends all answers at once, so each input string must hold one
 * line per prompt in the exact order of the dialog; a new or moved prompt shifts all that follow.
 * The PAM tests bring their own stack below a temporary root, while the LDAP test uses the server
 * of SlapdTest and a second root whose kelm.conf the child reads and writes.
 */
#include "server/auth/test_command.hpp"

#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/auth/slapd_testing.hpp"

namespace vozarerid::auth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Session {
  // Stays empty when the child did not end in time, so a comparison with 0 or 1 fails.
  std::optional<int> exit_code;
  // Holds the text as the terminal passed it on, with "\r\n" as the end of a line.
  std::string output;
};

// The command of the fixture program on a pseudo-terminal below `root`, with `input` typed ahead.
Session run_on_terminal(const std::string& root, const std::string& function, const std::string& input) {
  kelm::system::ProcessOptions options;
  options.args = {VOZARERID_AUTH_TEST_FIXTURE, root, function};
  options.terminal = kelm::system::TerminalSize{};
  kelm::system::Popen process(std::move(options));
  const int fd = process.terminal_fd();
  std::size_t written = 0;
  Session session;
  // One limit for the whole dialog, not for a single prompt.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    // A write may take only a part of the input; the rest follows in later rounds, between the
    // reads of the child's output.
    if (written < input.size()) {
      const ssize_t n = ::write(fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
    }
    // Waits at most 50 ms, so that the exit of the child and the deadline are looked at even while
    // nothing is shown.
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 50) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) session.output.append(buffer, static_cast<std::size_t>(n));
      // While output keeps coming the exit is not checked, so the last lines of an ended child are
      // read before the loop stops.
      if (n > 0) continue;
    }
    // The assignment keeps the exit code, and the condition asks only whether there is one, so 0
    // ends the loop as well.
    if ((session.exit_code = process.poll())) break;
  }
  if (!session.exit_code) process.kill();
  return session;
}

// A system root with the PAM stack "kelm-auth": only root passes.
class TestCommandPamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed "required" module fails the stack even though pam_permit succeeds after it. Neither
    // module looks at the password, so root passes with any.
    kelm::testing::write_file(root_.path() / "etc/pam.d/kelm-auth",
                              "auth required pam_succeed_if.so quiet user = root\nauth optional pam_permit.so\n"
                              "account required pam_permit.so\n");
  }
  kelm::testing::TempDir root_;
};

TEST_F(TestCommandPamTest, FailureThenSuccessEndsWithZero) {
  // Round one is nobody-x, which fails, and "y" asks for another; round two is root, which passes,
  // and "n" ends with the result of that last round.
  const Session session = run_on_terminal(root_.path().string(), "pam_auth", "nobody-x\nsecret\ny\nroot\nsecret\nn\n");
  EXPECT_EQ(session.exit_code, 0) << session.output;
  EXPECT_THAT(session.output, HasSubstr("Testing PAM authentication"));
  EXPECT_THAT(session.output, HasSubstr("PAM authentication failed: Kelm service authentication error: PAM "
                                        "authentication failed for user 'nobody-x'"));
  EXPECT_THAT(session.output, HasSubstr("PAM authentication successful (groups: root)"));
  EXPECT_THAT(session.output, HasSubstr("Test again? [y/n]: "));
}

TEST_F(TestCommandPamTest, LastFailureOrEndOfInputEndsWithOne) {
  // Here the success comes first and the failure last. "maybe" is refused and the question asked
  // again, so that "n" answers its second showing.
  Session session = run_on_terminal(root_.path().string(), "pam_auth", "root\nsecret\ny\nnobody-x\nsecret\nmaybe\nn\n");
  EXPECT_EQ(session.exit_code, 1) << session.output;
  EXPECT_THAT(session.output, HasSubstr("Please select one of the available options"));
  // The end of the input at a prompt ends the command as an interruption does.
  session = run_on_terminal(root_.path().string(), "pam_auth", "root\n\x04");
  EXPECT_EQ(session.exit_code, 1) << session.output;
  // The name root would pass this stack, so the missing success shows that the run ended at the
  // password prompt, before any login.
  EXPECT_THAT(session.output, Not(HasSubstr("successful")));
}

// The child gets a root of its own, apart from the directory in which slapd keeps its files.
class TestCommandLdapTest : public testing::SlapdTest {
 protected:
  std::string kelm_conf() const {
    std::ifstream in(child_root_.path() / "etc/kelm/kelm.conf");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  kelm::testing::TempDir child_root_;
};

// A failed and a successful attempt end with 1; the tried values go into kelm.conf on request.
TEST_F(TestCommandLdapTest, AttemptsAndStoredSettings) {
  // The reference outcomes of the same binds.
  const std::string alice_dn = "uid=alice,ou=Users,dc=example,dc=org";
  // The wrong password must make ldapwhoami fail, so any exit code is allowed here and compared
  // afterwards.
  EXPECT_NE(kelm::system::execute({"ldapwhoami", "-x", "-H", url(), "-D", alice_dn, "-w", "wrong"},
                                  kelm::system::AllowedExitCodes::any())
                .exit_code,
            0);
  EXPECT_EQ(kelm::system::execute({"ldapwhoami", "-x", "-H", url(), "-D", alice_dn, "-w", "alice-secret"}).exit_code, 0);

  // Only the filter is configured; the empty answers to its prompt keep it.
  kelm::testing::write_file(child_root_.path() / "etc/kelm/kelm.conf",
                            "[ldap_auth]\ngroup_filter = \"(objectclass=posixGroup)\"\n");
  // "not-a-url" is refused and the URL asked again. Round one has no base DN for {base} and fails;
  // "y" goes on. Round two gives the full URL, keeps the other three settings with empty lines and
  // fails on the password. Round three keeps all four, succeeds, answers "y" to writing and "n" to
  // another test. The failed rounds have no answer for writing, as they are not asked.
  const std::string input = "not-a-url\n" + url() + "\nuid={username},ou=Users,{base}\n\nn\nalice\nx\ny\n" +
                            url() + "/" + kBase + "\n\n\n\nalice\nwrong\ny\n\n\n\n\nalice\nalice-secret\ny\nn\n";
  const Session session = run_on_terminal(child_root_.path().string(), "ldap_auth", input);
  EXPECT_EQ(session.exit_code, 1) << session.output;
  const std::string& out = session.output;
  EXPECT_THAT(out, HasSubstr("Invalid LDAP URL: "));
  EXPECT_THAT(out, HasSubstr("Warning: Base DN missing in LDAP URL '" + url() + "'"));
  EXPECT_THAT(out, HasSubstr("Placeholder for base DN in bind user"));
  EXPECT_THAT(out, HasSubstr("LDAP authentication failed: Kelm service authentication error: LDAP authentication failed "
                             "for user 'alice': bind failed: Invalid credentials"));
  // alice is in Staff only as "ALICE", and the group is shown in lower case.
  EXPECT_THAT(out, HasSubstr("LDAP authentication successful (groups: kelmadmin, staff)"));
  // The full URL was typed in round two, so round three offers it as the default.
  EXPECT_THAT(out, HasSubstr("  LDAP URL from kelm.conf:\r\n  " + url() + "/" + kBase));
  // Read after the child has ended, so the file holds what it wrote.
  const std::string stored = kelm_conf();
  EXPECT_THAT(stored, HasSubstr("ldap_url = \"" + url() + "/" + kBase + "\""));
  EXPECT_THAT(stored, HasSubstr("bind_user = \"uid={username},ou=Users,{base}\""));
  EXPECT_THAT(stored, HasSubstr("group_filter = \"(objectclass=posixGroup)\""));
  // The "n" of round one, carried through the two later rounds by empty answers.
  EXPECT_THAT(stored, HasSubstr("use_member_of_rdn = false"));
}

}  // namespace
}  // namespace vozarerid::auth
