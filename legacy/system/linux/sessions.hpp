#pragma once
// The Linux layer's sessions: X displays found in the environments of the running processes
// (below the fixed-path root), and access to a display granted through xhost.

#include "legacy/system/layer.hpp"

namespace kelm::legacy::system::linux_layer {

// The displays of the processes that carry USER and DISPLAY, ":1024" left out: those of user
// sessions, or when there are none those of login screens (XDG_SESSION_CLASS "greeter"), ordered
// by the number that all digits of the name form together; names without digits come last.
std::vector<std::string> getActiveSessionIds(const System& self, const types::Value& protocol,
                                             const types::Value& states);
// USER and HOST of the first process on the display that has a USER; an empty HOST gives the
// host name in upper case.
SessionInformation getSessionInformation(const System& self, const std::string& sessionId);
// Runs `sudo -u <owner> xhost +si:localuser:<username>` with the environment of a process on
// the display that has XAUTHORITY (preferably not a login screen's) laid over this process's,
// and returns that environment. ValueError "Session <id> not found" without such a process.
Environment grant_session_access(const System& self, const std::string& username, const std::string& session_id);

}  // namespace kelm::legacy::system::linux_layer
