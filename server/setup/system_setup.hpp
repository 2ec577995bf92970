#pragma once
// The set-up steps that prepare the operating system for the daemon: the open-files limit and the
// socket backlog, the admin and file-admin groups, the depot user and the run-as user with its
// home and groups (on Univention Corporate Server as domain objects through `udm`), the systemd
// unit and the lowest unprivileged port. Every program runs through the launcher; every fixed
// path ("/proc/sys/...") is read below the fixed-path root. Blocking: the setup run's thread.

#include <optional>
#include <string>
#include <vector>

#include "common/system/execute.hpp"

#include "common/system/users_groups.hpp"

namespace vozarerid::config {
class Config;
}

namespace vozarerid::setup {

// The run-as user's home.
inline constexpr const char* VOZARERID_HOME = "/var/lib/vozarerid/home";

// Raises the process's RLIMIT_NOFILE to `rlimit_nofile` when lower, and outside a container
// raises "/proc/sys/net/core/somaxconn" to `socket_backlog` when lower. Never raises for refused
// limits or unwritable kernel values.
void setup_limits(long rlimit_nofile, long socket_backlog, bool in_container);

// Writes `port` into "/proc/sys/net/ipv4/ip_unprivileged_port_start" when it holds a higher value.
void set_unprivileged_port_start(int port);
// Whether the setup run lowers the unprivileged port start, and to what: the smaller of `port`
// and 80 when the run-as user is not root and the port is below 1024 or the certificate comes
// from the ACME service.
std::optional<int> unprivileged_port_start(const std::string& run_as_user, int port, const std::string& cert_type);

// A process named "systemd" runs.
bool systemd_running();
// Reloads systemd and enables the daemon's unit when systemd runs.
void setup_systemd();

struct UsersAndGroups {
  kelm::system::SystemAccounts accounts;
  std::string run_as_user = "vozarerid";
};
UsersAndGroups users_and_groups(const config::Config& config);

// The daemon's step: on UCS the domain objects first; else, or when that leaves it to the local
// way, the shared set-up (errors ignored) and the run-as user with its home and groups.
void setup_users_and_groups(config::Config& config, bool interactive = false);
void setup_local_users_and_groups(const UsersAndGroups& names);
bool setup_ucs_users_and_groups(config::Config& config, bool interactive = false);

// One `udm` command of `timeout` at most: the bind DN as arguments, the bind password in a file
// readable only by this process's user, the texts of `secrets` masked in the logged command line.
// A failing command logs "<failure>: <error>" (and prints `failure` when interactive); a time-out
// or a missing program raises.
void run_udm(std::vector<std::string> cmd, const std::vector<std::string>& secrets, const std::string& failure,
             const std::optional<std::string>& ucs_user, const std::optional<std::string>& ucs_pwd, bool interactive,
             kelm::system::Seconds timeout);

// `udm` commands of 30 s at most; a failing one is logged (and printed when interactive). The bind
// password goes to `udm` in a file readable only by this process's user.
void create_ucs_group(const std::string& name, const std::string& description, const std::string& ucs_root_dn,
                      const std::optional<std::string>& ucs_user, const std::optional<std::string>& ucs_pwd,
                      bool interactive = false);
void create_ucs_user(const std::string& username, const std::string& description, const std::string& home,
                     const std::string& group, const std::string& ucs_root_dn, std::optional<std::string> password,
                     const std::optional<std::string>& ucs_user, const std::optional<std::string>& ucs_pwd,
                     bool interactive = false);

}  // namespace vozarerid::setup
