#pragma once
// Where and how a user is known to the system (local files, name services, the UCS directory),
// and setting a system user's password everywhere the host keeps one. Every program runs through
// the launcher (common/system/execute.hpp) with an argument vector, so tests put stubs first on
// PATH; "/etc/passwd" and "/etc/nsswitch.conf" are read below the fixed-path root.
//
// User names reach programs as arguments and LDAP filters: names beginning with "-" are refused
// before any program runs, and filter values are escaped (RFC 4515). Passwords go to the programs
// on standard input, or as one argument of the UCS directory tool, never through a shell; they are
// registered with the logger's secret filter first.
//
// Blocking; call from a pool thread or a command-line thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/value.hpp"

namespace vozarerid::utils {

enum class NameService { SSS, WINBIND, LDAP, NISPLUS, NIS, COMPAT, SYSTEMD, FILES };

// "sss", "winbind", ...
std::string_view value(NameService service);
std::optional<NameService> to_name_service(std::string_view text);
// COMPAT, SYSTEMD and FILES.
bool is_local(NameService service);

struct UserInfo {
  std::string username;
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::string gecos;
  std::string home;
  std::string shell;
  NameService service = NameService::FILES;

  bool operator==(const UserInfo&) const = default;
  // The fields as a map, `service` as its text (what the health check shows).
  kelm::types::Map to_map() const;
};

// "(uid=<name>)" style filter values: "*", "(", ")", "\" and NUL as "\XX".
std::string escape_ldap_filter_value(std::string_view value);

// A passwd line "<name>:<password>:<uid>:<gid>:<gecos>:<home>:<shell>"; none when malformed.
std::optional<UserInfo> parse_passwd_entry(std::string_view line, NameService service);
// The "key: value" lines of a directory search answer; none without uid, uidNumber and gidNumber.
std::optional<UserInfo> parse_ucs_user_entry(std::string_view output);

// True when a line of "/etc/passwd" begins with "<username>:".
bool is_local_user(std::string_view username);
// `id <username>` exits with 0 within 5 s.
bool user_exists(std::string_view username);
// The services of the "passwd:" line of "/etc/nsswitch.conf"; empty when the file is missing.
std::vector<NameService> get_passwd_services();
// One entry per name service that knows the user (`getent passwd --service <service> <user>`).
std::vector<UserInfo> get_user_passwd_details(std::string_view username);
// The user as the UCS directory knows it, or none.
std::optional<UserInfo> get_ucs_user_details(std::string_view username);

// Sets the password of a UCS domain user on a domain controller; on any other UCS role logs a
// warning and returns. Raises the launcher's errors and std::runtime_error "Failed to get DN for
// user <username>".
void set_ucs_user_password(std::string_view username, std::string_view password);

// What setting a system password came to: `failure` names why the password was not set; warnings
// (a user outside the local files, a UCS server that is no domain controller) are no failure.
struct SystemPasswordOutcome {
  std::optional<std::string> failure;
  bool ok() const { return !failure.has_value(); }
};

// Sets a system user's password wherever the host keeps it: the UCS directory on UCS, else
// smbldap-passwd, or chpasswd and smbpasswd for local users. Never raises; every failure is logged
// and returned.
SystemPasswordOutcome set_system_user_password(std::string_view username, std::string_view password);

}  // namespace vozarerid::utils
