#pragma once
// For tests that create real groups and users: runs a body in a child process with a private mount
// namespace in which a copy of "/etc" lies over "/etc", so that the account programs and the name
// service change only the copy and the machine's own files stay as they were.

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "common/testing/temp_dir.hpp"

namespace kelm::testing {

// The child's exit status is the result: 0 passed, 77 skipped (`skip_reason` says why), else
// failed. `body` runs in the forked child: it must not return to the test framework.
inline int in_private_etc(const std::function<int()>& body, std::string& skip_reason) {
  if (::geteuid() != 0) {
    skip_reason = "needs root";
    return 77;
  }
  TempDir copy;
  const std::string etc = (copy.path() / "etc").string();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (std::system(("cp -a /etc " + etc).c_str()) != 0) ::_exit(77);
    if (::mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77 && skip_reason.empty()) skip_reason = "no private mount namespace";
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace kelm::testing
