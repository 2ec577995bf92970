#pragma once
// Facts of a Univention Corporate Server host, from its configuration registry tool `ucr` (run
// through the launcher, 10 s time-out), and the UCS administrator that setup steps changing the
// directory use. Successful answers are cached for the process.

#include <optional>
#include <string>
#include <utility>

namespace vozarerid::config {
class Config;
}

namespace vozarerid::utils {

// `ucr get ldap/base`, trimmed. A failing command is logged ("Failed to get root dn: <error>")
// and raised; a time-out is raised.
std::string get_root_dn();
// `ucr get server/role`, trimmed; failures as get_root_dn ("Failed to get server role: ...").
std::string get_server_role();
// Forgets the cached answers (tests, a changed registry).
void clear_ucs_cache();

// "domaincontroller_prim" or "domaincontroller_master".
bool is_primary_domain_controller(const std::string& role);

// (administrator DN, password): none of either on the primary domain controller, or when no
// administrator is given and `interactive` is false; asked on the console when `interactive` and
// option admin-user of `options` is not set (the answers then become its options admin-user and
// admin-password).
std::pair<std::optional<std::string>, std::optional<std::string>> get_ucs_admin_user(config::Config& options,
                                                                                     bool interactive = false);

}  // namespace vozarerid::utils
