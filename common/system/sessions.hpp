#pragma once
// Login sessions of the host's users (the login records, "/var/run/utmp" below the system root)
// and starting a program inside one of them.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/system/process.hpp"

namespace kelm::system {

struct Session {
  // The terminal, or for a text console with a graphical display the value of DISPLAY.
  std::string id;
  // "x11", "tty", "pts", or no value.
  std::optional<std::string> type;
  std::string username;
  std::string terminal;
  pid_t login_pid = 0;
  // Login time in seconds since the epoch.
  double started = 0;
};

// The sessions of the logged-in users in the order of the login records, only those of
// `username` and of `session_type` when given. The environment of a text console's login process
// decides whether it has a display; when it cannot be read the call fails with SystemError.
std::vector<Session> get_user_sessions(const std::optional<std::string>& username = std::nullopt,
                                       const std::optional<std::string>& session_type = std::nullopt);

// Starts `command` (an argument vector) in the environment of the session `session_id`, taken
// from its login process or a descendant (for an "x11" session one that has DISPLAY), with pipes
// for all three standard streams. With `impersonate`, a caller logged in as another user starts
// the child as the session's user. An unknown session fails with SystemError
// "Session <session_id> not found".
Popen run_process_in_session(std::vector<std::string> command, const std::string& session_id,
                               bool impersonate = false);

}  // namespace kelm::system
