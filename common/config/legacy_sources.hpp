#pragma once
// Values that the upgrade of the global configuration takes from the system's older files
// (common/config/paths.hpp): the daemon's run-as user, the server role, host id, host key and
// service address. Each source that cannot be read or gives no usable value is skipped, in the
// order given below; a settings file that cannot be read as data raises its error.

#include <string>

namespace kelm::config {

// The daemon's run-as user from "/etc/kelm/vozarerid.conf", else "vozarerid"; cached per process
// (and per fixed-path root).
std::string get_vozarerid_user();

// "depotserver" when a rule of the older dispatch file names a "jsonrpc" backend, else "configserver".
std::string get_role();

// A depot server's "username" of "jsonrpc.conf"; otherwise the hostname line of "global.conf",
// then $KELM_HOST_ID or $KELM_HOSTNAME; then the host's FQDN, or the host name followed by
// `kFallbackDomain` when that fails.
std::string get_host_id(const std::string& server_role);

// A depot server's "password" of "jsonrpc.conf"; a configuration server asks its database through
// the `mysql` program (credentials on its standard input, never on the command line). Empty when
// there is no source or the query fails.
std::string get_host_key(const std::string& server_role);

// A depot server: "<scheme>://<host>:<port>" from the "address" of "jsonrpc.conf" (port 4447 when
// it names none); a configuration server: "https://localhost:4447".
std::string get_service_url(const std::string& server_role);

inline constexpr const char* kFallbackDomain = "kelm.local";
inline constexpr int kDefaultServicePort = 4447;
// How long the host-key query may take before the `mysql` program is stopped.
inline constexpr double kHostKeyQueryTimeoutSeconds = 5.0;

}  // namespace kelm::config
