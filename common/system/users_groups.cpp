/*
 * Reads accounts through the C library's name service and changes them by running the account
 * programs. Lookups copy each C entry into a record that owns its strings; changes build an
 * argument vector and pass it to one helper that logs and executes it. The combined set-up looks
 * up each account first and creates it only when absent, so a repeated run leaves existing
 * accounts as they are, and then applies the file rights.
 */
#include "common/system/users_groups.hpp"

#include <grp.h>
#include <pwd.h>

#include <exception>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/logging/logger.hpp"
#include "common/system/execute.hpp"
#include "common/system/file_rights.hpp"

namespace kelm::system {

namespace {

logging::KELMLogger& accounts_log() { return logging::get_logger("kelm.system.accounts"); }

// getgrent and getpwent walk one shared cursor per process.
std::mutex& database_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Copies the strings, because the entry points into storage that the next database call, or the
// end of the caller's buffer, makes invalid.
GroupRecord group_record(const group& entry) {
  GroupRecord record{.name = entry.gr_name, .gid = entry.gr_gid, .members = {}};
  for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) record.members.emplace_back(*member);
  return record;
}

UserRecord user_record(const passwd& entry) {
  return UserRecord{.name = entry.pw_name,
                    .uid = entry.pw_uid,
                    .gid = entry.pw_gid,
                    .gecos = entry.pw_gecos != nullptr ? entry.pw_gecos : "",
                    .home = entry.pw_dir != nullptr ? entry.pw_dir : "",
                    .shell = entry.pw_shell != nullptr ? entry.pw_shell : ""};
}

void run(const std::vector<std::string>& cmd) {
  accounts_log().info("Running command: {}", fmt::format("{}", cmd));
  execute(cmd);
}

}  // namespace

std::map<std::string, GroupRecord> get_groups() {
  std::lock_guard lock(database_mutex());
  // emplace keeps the first entry when a name occurs twice, for instance in two name service
  // sources.
  std::map<std::string, GroupRecord> out;
  ::setgrent();
  while (const group* entry = ::getgrent()) out.emplace(entry->gr_name, group_record(*entry));
  ::endgrent();
  return out;
}

std::map<std::string, UserRecord> get_users() {
  std::lock_guard lock(database_mutex());
  std::map<std::string, UserRecord> out;
  ::setpwent();
  while (const passwd* entry = ::getpwent()) out.emplace(entry->pw_name, user_record(*entry));
  ::endpwent();
  return out;
}

// The _r lookup writes into a buffer of its own, so it needs no lock on the shared cursor.
std::optional<GroupRecord> get_group(const std::string& name) {
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return group_record(entry);
}

std::optional<UserRecord> get_user(const std::string& name) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return user_record(entry);
}

std::vector<gid_t> get_user_group_ids(const std::string& username, gid_t primary_gid) {
  int count = 64;
  // getgrouplist takes the capacity in count and leaves the number of groups there. With 70 groups
  // the first call returns -1 and sets count to 70, and the second fits; with 3 the first call
  // succeeds and the resize after the loop cuts 64 ids to 3.
  std::vector<gid_t> ids(static_cast<std::size_t>(count));
  while (::getgrouplist(username.c_str(), primary_gid, ids.data(), &count) < 0) ids.resize(static_cast<std::size_t>(count));
  ids.resize(static_cast<std::size_t>(count));
  return ids;
}

void create_group(const std::string& groupname, bool system) {
  accounts_log().notice("Creating group: {}", groupname);
  std::vector<std::string> cmd{"groupadd"};
  if (system) cmd.emplace_back("--system");
  cmd.push_back(groupname);
  run(cmd);
}

void create_user(const std::string& username, const std::string& primary_groupname, const std::string& home,
                 const std::string& shell, bool system) {
  accounts_log().notice("Creating user: {}", username);
  // Without -m, useradd makes no home directory for a --system account; the path is only recorded
  // in the entry.
  std::vector<std::string> cmd{"useradd", "-g", primary_groupname, "-d", home, "-s", shell};
  if (system) cmd.emplace_back("--system");
  cmd.push_back(username);
  run(cmd);
}

void modify_user(const std::string& username, const std::optional<std::string>& home,
                 const std::optional<std::string>& shell) {
  if (!home && !shell) return;
  accounts_log().notice("Modifying user: {} (home={}, shell={})", username, home.value_or("None"), shell.value_or("None"));
  std::vector<std::string> cmd{"usermod"};
  if (home) cmd.insert(cmd.end(), {"-d", *home});
  if (shell) cmd.insert(cmd.end(), {"-s", *shell});
  cmd.push_back(username);
  run(cmd);
}

void add_user_to_group(const std::string& username, const std::string& groupname) {
  accounts_log().notice("Adding user '{}' to group '{}'", username, groupname);
  // -a appends; -G alone would replace the user's supplementary groups with this one.
  run({"usermod", "-a", "-G", groupname, username});
}

void set_primary_group(const std::string& username, const std::string& groupname) {
  accounts_log().notice("Setting primary group of user '{}' to '{}'", username, groupname);
  run({"usermod", "-g", groupname, username});
}

void setup_users_and_groups(const SystemAccounts& accounts, bool ignore_errors) {
  accounts_log().info("Setup users and groups");
  auto step = [ignore_errors](auto&& body) {
    try {
      body();
    } catch (const std::exception& error) {
      // A bare throw passes on the original exception with its type, so callers can still catch
      // the launcher's own error class.
      if (!ignore_errors) throw;
      accounts_log().info("{}", error.what());
    }
  };
  step([&] {
    if (!get_group(accounts.admin_group)) create_group(accounts.admin_group, false);
  });
  step([&] {
    if (!get_group(accounts.fileadmin_group)) create_group(accounts.fileadmin_group, true);
  });
  // Comes after the file-admin group, since useradd -g needs the group to exist.
  step([&] {
    if (!get_user(accounts.depot_user)) {
      create_user(accounts.depot_user, accounts.fileadmin_group, accounts.depot_home, "/bin/false", true);
    }
  });
}

void setup_file_permissions(const PermissionRegistry& rights, const std::string& path) { rights.set_rights(path); }

void setup(const SystemAccounts& accounts, const PermissionRegistry& rights, bool ignore_errors) {
  accounts_log().notice("Running setup");
  setup_users_and_groups(accounts, ignore_errors);
  // Last, because rules may name the accounts just created. ignore_errors does not reach this
  // call: an exception from it passes to the caller.
  setup_file_permissions(rights, "/");
}

}  // namespace kelm::system
