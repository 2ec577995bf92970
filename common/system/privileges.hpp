#pragma once
// Switching a process to another user, as the system's password and group databases describe it.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/system/process.hpp"

namespace kelm::system {

struct UserAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  // The primary group, then every group whose member list names the user, each once, in database order.
  std::vector<gid_t> groups;
};

struct GroupEntry {
  gid_t gid = 0;
  std::vector<std::string> members;
};

// The ids of a user or group name in the password or group database; none when the name is unknown.
std::optional<uid_t> find_user_id(const std::string& name);
std::optional<gid_t> find_group_id(const std::string& name);

// The group list of a user whose primary group is `primary`, from the group database `groups`.
std::vector<gid_t> user_group_list(const std::string& username, gid_t primary, const std::vector<GroupEntry>& groups);

// The name of the process's effective user in the password database; empty when the database has
// no entry for it. The environment (LOGNAME, USER, ...) is not asked: anyone may set it.
std::string current_login_name();

// The user from the password database; an unknown user fails with SystemError "User '<name>' not found".
UserAccount lookup_user_account(const std::string& username);

// What a child started as that user switches to.
ChildCredentials child_credentials(const UserAccount& account);

// Switches the calling process (all its threads) to the user: group id, supplementary groups and
// user id, and HOME set to the user's home directory. Needs root; a refused switch fails with
// SystemError.
void drop_privileges(const std::string& username);

}  // namespace kelm::system
