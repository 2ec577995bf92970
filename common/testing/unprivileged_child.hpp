#pragma once
// For tests: runs a piece of a test in a child process as a user without privileges, since root
// passes every file-mode check and so hides what the daemon's own user meets. As root the child
// becomes uid and gid 65534 (nobody) without supplementary groups; otherwise it stays the
// caller's user, who has no privileges to drop.

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

namespace kelm::testing {

inline constexpr uid_t kUnprivilegedId = 65534;

// The exit code of `work` (its result) run in the child; -1 when the child died of a signal or
// could not drop root. `work` must not throw.
inline int run_unprivileged(const std::function<int()>& work) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
         ::setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0)) {
      ::_exit(255);
    }
    ::_exit(work());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

}  // namespace kelm::testing
