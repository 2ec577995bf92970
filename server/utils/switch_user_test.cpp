#include "server/utils/switch_user.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/exceptions/errors.hpp"
#include "common/system/errors.hpp"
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

TEST(SwitchToUserTest, CurrentLoginNameComesFromTheEnvironmentFirst) {
  ScopedEnv logname("LOGNAME", std::nullopt);
  ScopedEnv user("USER", "");
  ScopedEnv lname("LNAME", "svc-user");
  ScopedEnv username("USERNAME", "other");
  EXPECT_EQ(current_login_name(), "svc-user");
}

TEST(SwitchToUserTest, SameUserChangesNothing) {
  ScopedEnv logname("LOGNAME", "svc-user");
  const uid_t uid = ::getuid();
  const auto cwd = std::filesystem::current_path();
  switch_to_user("svc-user");
  EXPECT_EQ(::getuid(), uid);
  EXPECT_EQ(std::filesystem::current_path(), cwd);
}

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
