/*
 * Covers the ways through switch_to_user that leave the test process as it was: the empty name,
 * the user it already runs as, and names that fail in the account lookup. That lookup comes before
 * the first change, so these tests need no root rights.
 */
#include "server/utils/switch_user.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/exceptions/errors.hpp"
#include "common/system/errors.hpp"
#include "common/system/privileges.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"

namespace vozarerid::utils {
namespace {

using kelm::testing::ScopedEnv;

TEST(SwitchToUserTest, EmptyNameIsRefused) {
  try {
    switch_to_user("");
    FAIL();
  } catch (const kelm::exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "Username is empty");
  }
}

// If the current name came from LOGNAME or USER, it would equal the requested one, the call would
// return early and FAIL() would be reached.
TEST(SwitchToUserTest, ANameInTheEnvironmentDoesNotSkipTheSwitch) {
  // The environment is the caller's to set: only the password database says who the process is.
  ScopedEnv logname("LOGNAME", "no-such-user-x7");
  ScopedEnv user("USER", "no-such-user-x7");
  try {
    switch_to_user("no-such-user-x7");
    FAIL();
  } catch (const kelm::system::SystemError& error) {
    EXPECT_STREQ(error.what(), "Failed to switch to user 'no-such-user-x7': User 'no-such-user-x7' not found");
  }
}

TEST(SwitchToUserTest, SameUserChangesNothing) {
  const std::string name = kelm::system::current_login_name();
  // An empty name would raise ValueError instead of taking the early return tested here.
  if (name.empty()) GTEST_SKIP() << "the effective user has no entry in the password database";
  const uid_t uid = ::getuid();
  const auto cwd = std::filesystem::current_path();
  switch_to_user(name);
  EXPECT_EQ(::getuid(), uid);
  EXPECT_EQ(std::filesystem::current_path(), cwd);
}

// Here LOGNAME differs from the requested name; the message must name the requested user.
TEST(SwitchToUserTest, UnknownUserFailsWithTheUsersName) {
  ScopedEnv logname("LOGNAME", "svc-user");
  try {
    switch_to_user("no-such-user-x7");
    FAIL();
  } catch (const kelm::system::SystemError& error) {
    EXPECT_STREQ(error.what(), "Failed to switch to user 'no-such-user-x7': User 'no-such-user-x7' not found");
  }
}

}  // namespace
}  // namespace vozarerid::utils
