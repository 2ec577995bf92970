#pragma once
// Making the daemon's process run as its run-as user. Called once at start, before the servers
// start (and by the diagnostic command); it cannot be undone and changes the whole process.

#include <string>

namespace vozarerid::utils {

// Switches to `username`: nothing happens when the process already runs as that user (its
// effective user's name in the password database).
// Otherwise the working directory becomes the user's home directory ("/" when it is no
// directory), then the group id, the supplementary groups (every group of the user, the primary
// one included) and the user id are set, and HOME. An empty name fails with
// kelm::exceptions::ValueError "Username is empty"; any other failure with
// kelm::system::SystemError "Failed to switch to user '<name>': <error>".
void switch_to_user(const std::string& username);

}  // namespace vozarerid::utils
