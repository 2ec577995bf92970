#pragma once
// The checks of the services the daemon depends on and of the state it keeps beside them: the
// MySQL server and the uniqueness of hardware addresses in its data, the Redis server (with the
// time-series module and its memory use), Grafana, the LDAP server of LDAP logins, the age of the
// last backup, and the fixed file locations of every depot. Only the Redis check runs on a depot
// server. Each opens its own connection or session and closes it before returning.

#include <cstdint>
#include <memory>
#include <string_view>

#include "server/check/check.hpp"
#include "server/check/check_manager.hpp"

namespace vozarerid::check::dependency_checks {

// Bytes of Redis memory from which the memory check warns, and reports an error.
inline constexpr std::int64_t MEMORY_USAGE_WARN = 300000000;
inline constexpr std::int64_t MEMORY_USAGE_ERR = 500000000;
// The lowest Grafana version without a warning.
inline constexpr std::string_view kGrafanaMinimumVersion = "11.3.2";

std::shared_ptr<Check> make_mysql_check();
std::shared_ptr<Check> make_unique_hardware_addresses_check();
std::shared_ptr<Check> make_redis_check();
std::shared_ptr<Check> make_grafana_check();
std::shared_ptr<Check> make_ldap_connection_check();
std::shared_ptr<Check> make_backup_check();
std::shared_ptr<Check> make_depot_server_check();

// "ldap://" or "ldaps://" (by the URL's scheme), the host and, when given, ":<port>".
// kelm::exceptions::ValueError for a text that is no LDAP URL.
std::string ldap_uri_to_str(std::string_view url);

void register_backend_checks(CheckManager& manager);
void register_backup_checks(CheckManager& manager);
void register_grafana_checks(CheckManager& manager);
void register_ldap_checks(CheckManager& manager);
void register_mysql_checks(CheckManager& manager);
void register_redis_checks(CheckManager& manager);

inline constexpr CheckGroup kBackendChecks{"backend", &register_backend_checks};
inline constexpr CheckGroup kBackupChecks{"backup", &register_backup_checks};
inline constexpr CheckGroup kGrafanaChecks{"Grafana", &register_grafana_checks};
inline constexpr CheckGroup kLdapChecks{"LDAP", &register_ldap_checks};
inline constexpr CheckGroup kMysqlChecks{"MySQL", &register_mysql_checks};
inline constexpr CheckGroup kRedisChecks{"Redis", &register_redis_checks};

}  // namespace vozarerid::check::dependency_checks
