#pragma once
// The system's groups and users: reading the user and group databases (through the name
// service), and creating or changing entries with the system's account programs (groupadd,
// useradd, usermod) run through the launcher with argument vectors. Each change logs a notice,
// logs "Running command: <argument list>" and raises the launcher's CommandFailedError for a
// non-zero exit (its output in the error). Blocking.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelm::system {

struct GroupRecord {
  std::string name;
  gid_t gid = 0;
  std::vector<std::string> members;
};

struct UserRecord {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string gecos;
  std::string home;
  std::string shell;
};

// Every group, respectively user, of the system's databases by name.
std::map<std::string, GroupRecord> get_groups();
std::map<std::string, UserRecord> get_users();
std::optional<GroupRecord> get_group(const std::string& name);
std::optional<UserRecord> get_user(const std::string& name);
// The ids of a user's groups: its supplementary groups and `primary_gid`.
std::vector<gid_t> get_user_group_ids(const std::string& username, gid_t primary_gid);

void create_group(const std::string& groupname, bool system = false);
void create_user(const std::string& username, const std::string& primary_groupname, const std::string& home,
                 const std::string& shell, bool system = false);
// Runs nothing when neither `home` nor `shell` is given.
void modify_user(const std::string& username, const std::optional<std::string>& home = std::nullopt,
                 const std::optional<std::string>& shell = std::nullopt);
void add_user_to_group(const std::string& username, const std::string& groupname);
void set_primary_group(const std::string& username, const std::string& groupname);

// The names the shared set-up ensures (from the global configuration).
struct SystemAccounts {
  std::string admin_group = "kelmadmin";
  std::string fileadmin_group = "kelmfileadmins";
  std::string depot_user = "wexfold";
  std::string depot_home = "/var/lib/kelm";
};

// The admin group (ordinary), the file-admin group (system) and the depot user (system user of
// the file-admin group, shell "/bin/false"), each created when missing. A failing creation raises
// unless `ignore_errors`; then it is logged at info level and the next one runs.
void setup_users_and_groups(const SystemAccounts& accounts, bool ignore_errors = false);

class PermissionRegistry;

// The rules of `rights` applied at `path` and below.
void setup_file_permissions(const PermissionRegistry& rights, const std::string& path = "/");

// Logs the notice "Running setup", then the users and groups (`ignore_errors` as above), then the
// file rights from "/" on.
void setup(const SystemAccounts& accounts, const PermissionRegistry& rights, bool ignore_errors = false);

}  // namespace kelm::system
