/*
 * Moves the whole process to another account: look up the account, change directory, set the group
 * ids, then the user id, then HOME. The order matters, since the right to change groups normally
 * goes with the user id. A failure part way leaves the earlier steps in effect.
 */
#include "server/utils/switch_user.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/system/errors.hpp"
#include "common/system/privileges.hpp"
#include "server/utils/accessors.hpp"

namespace vozarerid::utils {
namespace {

// Reads errno, so it must be called directly after the failing call.
[[noreturn]] void fail_step(std::string_view step) {
  throw kelm::system::SystemError(fmt::format("{}: {}", step, std::strerror(errno)));
}

void change_to_home(const std::string& username, const std::string& home) {
  std::error_code error;
  // The overload with an error code does not throw; a path that cannot be examined counts as no
  // directory and leads to "/".
  if (std::filesystem::is_directory(home, error)) {
    get_logger().debug("Changing working directory to '{}'", home);
    if (::chdir(home.c_str()) != 0) {
      // Only a warning: the switch goes on in the old working directory.
      get_logger().warning("Failed to change working directory to '{}': {}", home, std::strerror(errno));
    }
    return;
  }
  get_logger().warning("Home directory '{}' of user '{}' does not exist, changing working directory to /", home,
                       username);
  if (::chdir("/") != 0) fail_step("chdir /");
}

}  // namespace

void switch_to_user(const std::string& username) {
  if (username.empty()) throw kelm::exceptions::ValueError("Username is empty");
  // Returns before anything is touched, so the working directory and HOME also stay as they are.
  if (kelm::system::current_login_name() == username) return;
  try {
    get_logger().debug("Switching to user {}", username);
    const kelm::system::UserAccount account = kelm::system::lookup_user_account(username);
    get_logger().debug("Set uid={}, gid={}, groups=[{}]", account.uid, account.gid, fmt::join(account.groups, ", "));
    change_to_home(username, account.home);
    // Both group calls must precede setuid: once root is given up they would be refused and the
    // process would keep its old groups.
    if (::setgid(account.gid) != 0) fail_step("setgid");
    if (::setgroups(account.groups.size(), account.groups.data()) != 0) fail_step("setgroups");
    if (::setuid(account.uid) != 0) fail_step("setuid");
    if (::setenv("HOME", account.home.c_str(), 1) != 0) fail_step("setenv HOME");
  } catch (const std::exception& error) {
    throw kelm::system::SystemError(fmt::format("Failed to switch to user '{}': {}", username, error.what()));
  }
}

}  // namespace vozarerid::utils
