#pragma once
// The server-wide methods of the general group that belong to no object type: the system
// configuration that clients read, methods that older callers still call and that do nothing,
// questions about the calling session, the administrators' service methods (health check, backup
// and restore, application state, the daemon's options), the DNS domain and a sleep.
//
// Process services used (rpc::GroupServices): `config` for the options, `admin` for what lies
// above the backend (application state, health checks, backup, the file-transfer store); a
// method whose service this process lacks fails naming it.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/registry.hpp"

namespace vozarerid::backend::rpc {

// The domain that getDomain answers for a request from `client_address`: the reverse name of the
// address without its first label when that name has at least two dots; else (no address, a
// loopback address, a failed lookup, a short name) the domain of `own_fqdn`.
std::string domain_for_client(const std::optional<std::string>& client_address,
                              const std::function<std::vector<std::string>(const std::string&)>& reverse_lookup,
                              const std::function<std::string()>& own_fqdn);

// "vozarerid-backup-<YYYYmmdd-HHMMSS of the local time>.msgpack.lz4", with ".aes" when encrypted.
std::string backup_file_name(bool encrypted);

// An option name as given by a caller in the form of the option table: blanks trimmed, lower case,
// "-" stripped at both ends and "_" for every other "-" ("--Log-Level" gives "log_level").
std::string normalize_option_name(std::string_view name);

void register_server_methods(BackendProtocol& backend, MethodRegistry& registry);

}  // namespace vozarerid::backend::rpc
