/*
 * Runs real PAM transactions against small stacks written into a temporary system root, so the
 * results do not depend on the machine's PAM configuration. The fixture points the root at that
 * directory and writes one stack per outcome; the tests then pick a stack by its service name. The
 * choice of the default service and the group lookup are covered as well.
 */
#include "server/auth/pam_authentication.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/auth/options_testing.hpp"
#include "server/config/config.hpp"

namespace vozarerid::auth {
namespace {

using kelm::types::List;
using kelm::types::Value;
using ::testing::HasSubstr;

// A system root whose PAM directory holds one stack per service.
class PamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write("permit", "auth required pam_permit.so\naccount required pam_permit.so\n");
    write("deny", "auth required pam_deny.so\naccount required pam_permit.so\n");
    // Accepts the password and refuses the account, which shows that the account step is run and
    // not just the password step.
    write("expired", "auth required pam_permit.so\naccount required pam_deny.so\n");
  }

  void write(const std::string& service, const std::string& text) {
    kelm::testing::write_file(root_.path() / "etc/pam.d" / service, text);
  }

  // As a member it is built before SetUp runs, so the stacks are written into a root already in
  // force.
  testing::OptionsRoot root_;
};

TEST_F(PamTest, StacksDecideTheLogin) {
  // Success has no return value; an exception here would fail the test.
  PAMAuthentication("permit").authenticate("alice", "secret");
  struct Case {
    std::string service;
    std::string reason;
  };
  for (const auto& item : std::vector<Case>{{"deny", "Authentication failure"},
                                            {"expired", "Authentication failure"}}) {
    SCOPED_TRACE(item.service);
    PAMAuthentication module(item.service);
    EXPECT_EQ(kelm::testing::error_of([&] { module.authenticate("alice", "secret"); }),
              "Kelm service authentication error: PAM authentication failed for user "
              "'alice': " + item.reason);
  }
}

TEST_F(PamTest, NulBytesAndDisabledMethodFail) {
  PAMAuthentication module("permit");
  // The length is given because a string built from the literal alone would end at the NUL, and
  // the permit stack would accept the remaining "se".
  EXPECT_THAT(kelm::testing::error_of([&] { module.authenticate("alice", std::string("se\0cret", 7)); }),
              HasSubstr("PAM authentication failed for user 'alice'"));
  PAMAuthentication disabled("permit", {"pam"});
  EXPECT_THAT(kelm::testing::error_of([&] { disabled.authenticate("alice", "secret"); }),
              HasSubstr("PAM authentication is disabled"));
  // The new instance must carry the disabled methods along, or it would let the login through.
  EXPECT_THAT(kelm::testing::error_of([&] { disabled.get_instance()->authenticate("alice", "secret"); }),
              HasSubstr("PAM authentication is disabled"));
}

TEST_F(PamTest, ServiceFollowsTheDistribution) {
  struct Case {
    std::string id_like;
    std::string service;
  };
  for (const auto& item : std::vector<Case>{{"ID=debian", "common-auth"},
                                            {"ID=ubuntu\nID_LIKE=debian", "common-auth"},
                                            {"ID=opensuse-leap\nID_LIKE=\"suse opensuse\"", "sshd"},
                                            {"ID=rocky\nID_LIKE=\"rhel centos fedora\"", "system-auth"}}) {
    SCOPED_TRACE(item.id_like);
    // A root of its own: the distribution is read again after a change of the root.
    kelm::testing::TempDir other;
    kelm::testing::write_file(other.path() / "etc/os-release", item.id_like + "\n");
    // Ends with each round, so the next case starts from a root of its own.
    kelm::testing::ScopedSystemRoot reread(other.path().string());
    EXPECT_EQ(PAMAuthentication().pam_service(), item.service);
  }
  // Written into the fixture's root, which is in force again after the loop; the file's presence
  // alone decides the service.
  write("kelm-auth", "auth required pam_permit.so\n");
  EXPECT_EQ(PAMAuthentication().pam_service(), "kelm-auth");
  EXPECT_EQ(PAMAuthentication().get_instance()->authentication_method(), "password_pam");
}

TEST_F(PamTest, GroupsOfASystemUser) {
  // Users and groups come from the machine's own databases, not from the test root, so a user is
  // needed that systems commonly have.
  EXPECT_THAT(PAMAuthentication("permit").get_groupnames("root"), ::testing::Contains("root"));
  EXPECT_TRUE(PAMAuthentication("permit").get_groupnames("no-such-user-here").empty());
}

}  // namespace
}  // namespace vozarerid::auth
