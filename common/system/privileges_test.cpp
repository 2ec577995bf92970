/*
 * Tests group list building, user lookup and the switch to another user. The group list runs on
 * made-up data and the lookups on the machine's own databases, while the switch happens in a
 * forked child.
 */
#include "common/system/privileges.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "common/system/errors.hpp"
#include "common/testing/scoped_state.hpp"

namespace kelm::system {
namespace {

TEST(Privileges, GroupList) {
  const std::vector<GroupEntry> groups = {
      {10, {"bob", "alice"}}, {20, {"carol"}}, {100, {"alice"}}, {30, {"alice"}}, {10, {"alice"}},
  };
  // The primary 100 comes first, 10 and 30 follow in database order; 20 does not name alice, and
  // the second 10 and the listed 100 are duplicates.
  EXPECT_EQ(user_group_list("alice", 100, groups), (std::vector<gid_t>{100, 10, 30}));
  EXPECT_EQ(user_group_list("dave", 5, groups), (std::vector<gid_t>{5}));
}

TEST(Privileges, UnknownUser) {
  try {
    lookup_user_account("no-such-user-kelm");
    ADD_FAILURE() << "no error";
  } catch (const SystemError& error) {
    EXPECT_EQ(std::string(error.what()), "User 'no-such-user-kelm' not found");
  }
}

TEST(Privileges, CurrentLoginNameIsTheEffectiveUsersAndIgnoresTheEnvironment) {
  const kelm::testing::ScopedEnv logname("LOGNAME", "someone-else-kelm");
  const kelm::testing::ScopedEnv user("USER", "someone-else-kelm");
  const kelm::testing::ScopedEnv lname("LNAME", "someone-else-kelm");
  const kelm::testing::ScopedEnv username("USERNAME", "someone-else-kelm");
  const std::string name = current_login_name();
  if (name.empty()) GTEST_SKIP() << "the effective user has no entry in the password database";
  EXPECT_NE(name, "someone-else-kelm");
  // Checks the name by the way back: looked up again, it has to lead to the same uid.
  EXPECT_EQ(find_user_id(name), ::geteuid());
  EXPECT_EQ(lookup_user_account(name).name, name);
}

TEST(Privileges, DropPrivilegesInAChild) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  // Looked up before the fork, so the child compares its new ids with values obtained as root.
  auto account = lookup_user_account("nobody");
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only the child switches: the test process keeps its user.
    try {
      drop_privileges("nobody");
    } catch (...) {
      ::_exit(2);
    }
    const char* home = std::getenv("HOME");
    // The exit status carries the result: 0 for a full match, 1 for a wrong id or HOME, 2 for an
    // exception. _exit keeps the child from running the test program's own exit handlers.
    bool ok = ::getuid() == account.uid && ::geteuid() == account.uid && ::getgid() == account.gid &&
              home != nullptr && account.home == home;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kelm::system
