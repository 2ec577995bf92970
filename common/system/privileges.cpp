/*
 * Looks up users and groups in the system databases and switches the calling process to another
 * user. The lookups share one pattern: a reentrant call fills a local buffer, which is doubled for
 * as long as the call answers ERANGE. An account is put together from the password entry and a
 * walk over the whole group database, and drop_privileges() applies it to the process.
 */
#include "common/system/privileges.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/logging/logger.hpp"
#include "common/system/errors.hpp"

namespace kelm::system {
namespace {

// The group database is walked through one process-wide cursor (setgrent/getgrent_r/endgrent).
std::mutex group_walk_mutex;

// Holds the lock for the whole walk, since a second walk in between would move the shared cursor.
std::vector<GroupEntry> read_group_database() {
  std::lock_guard lock(group_walk_mutex);
  std::vector<GroupEntry> entries;
  std::vector<char> buffer(16384);
  ::setgrent();
  for (;;) {
    struct group entry {};
    struct group* result = nullptr;
    int rc = ::getgrent_r(&entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr) break;  // ENOENT: end of the database
    // The entry's strings point into `buffer`, which the next call overwrites, so the members are
    // copied here.
    GroupEntry group{entry.gr_gid, {}};
    for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
      group.members.emplace_back(*member);
    }
    entries.push_back(std::move(group));
  }
  ::endgrent();
  return entries;
}

// Reads errno, so it has to be called directly after the step that failed.
[[noreturn]] void fail_switch(const std::string& username, std::string_view step) {
  throw SystemError(fmt::format("Failed to switch to user '{}': {}: {}", username, step, std::strerror(errno)));
}

}  // namespace

namespace {

// One entry of the password or group database by name, through its reentrant lookup.
template <typename Entry, typename Id>
std::optional<Id> database_id(const std::string& name, int (*lookup)(const char*, Entry*, char*, std::size_t, Entry**),
                              Id Entry::*id) {
  // Starts at 16384 bytes; an entry that does not fit is asked for again with 32768, then 65536.
  std::vector<char> buffer(16384);
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    const int rc = lookup(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return found->*id;
  }
}

}  // namespace

std::optional<uid_t> find_user_id(const std::string& name) { return database_id(name, ::getpwnam_r, &passwd::pw_uid); }

std::optional<gid_t> find_group_id(const std::string& name) { return database_id(name, ::getgrnam_r, &group::gr_gid); }

std::vector<gid_t> user_group_list(const std::string& username, gid_t primary, const std::vector<GroupEntry>& groups) {
  // The primary group comes from the password entry and is often not repeated in the group's
  // member list, so it goes in without a search.
  std::vector<gid_t> list{primary};
  for (const auto& group : groups) {
    if (std::find(group.members.begin(), group.members.end(), username) == group.members.end()) continue;
    if (std::find(list.begin(), list.end(), group.gid) == list.end()) list.push_back(group.gid);
  }
  return list;
}

std::string current_login_name() {
  const uid_t uid = ::geteuid();
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* result = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // getpwuid_r returns its error number instead of setting errno. A failed lookup is logged and
  // gives an empty name, as a missing entry does.
  if (rc != 0) {
    logging::logger().warning("Failed to look up the name of uid {}: {}", uid, std::strerror(rc));
    return {};
  }
  // pw_name points into `buffer`; the returned string copies it before the buffer goes.
  return result != nullptr ? result->pw_name : "";
}

UserAccount lookup_user_account(const std::string& username) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* result = nullptr;
  int rc;
  while ((rc = ::getpwnam_r(username.c_str(), &entry, buffer.data(), buffer.size(), &result)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0) {
    throw SystemError(fmt::format("Failed to look up user '{}': {}", username, std::strerror(rc)));
  }
  // A null result with rc 0 means that the database was read but has no such user, unlike the
  // lookup error above.
  if (result == nullptr) throw SystemError(fmt::format("User '{}' not found", username));
  UserAccount account;
  account.name = entry.pw_name;
  account.uid = entry.pw_uid;
  account.gid = entry.pw_gid;
  account.home = entry.pw_dir != nullptr ? entry.pw_dir : "";
  account.groups = user_group_list(account.name, account.gid, read_group_database());
  return account;
}

// The home directory is not carried over, so HOME is left to whoever builds the child's
// environment.
ChildCredentials child_credentials(const UserAccount& account) {
  return ChildCredentials{account.uid, account.gid, account.groups};
}

void drop_privileges(const std::string& username) {
  logging::logger().debug("Switching to user {}", username);
  // Looked up before anything changes: an unknown user throws with the process still as it was.
  UserAccount account = lookup_user_account(username);
  logging::logger().trace("Set uid={}, gid={}, groups=[{}]", account.uid, account.gid, fmt::join(account.groups, ", "));
  // setuid has to come last, because without root the process may no longer set its group or its
  // group list. A failure at a later step does not undo the earlier ones.
  if (::setgid(account.gid) != 0) fail_switch(username, "setgid");
  if (::setgroups(account.groups.size(), account.groups.data()) != 0) fail_switch(username, "setgroups");
  if (::setuid(account.uid) != 0) fail_switch(username, "setuid");
  if (::setenv("HOME", account.home.c_str(), 1) != 0) fail_switch(username, "setenv HOME");
}

}  // namespace kelm::system
