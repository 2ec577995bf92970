#pragma once
// Renaming hosts: every row that names a host moves to the new id. Both renames read what hangs on
// the host through the ordinary object methods, delete the old host and write everything again
// under the new id, so the callers' entries apply to each step; a caller whose entries for one of
// those reads are limited to its own rows or to some attributes is refused before any change, as
// the rename would otherwise drop what it cannot see.
//
// A client rename is one transaction: the object methods join it, and their events, change hooks
// and log-file removals wait for its commit, so a failure changes nothing. A depot rename is a
// sequence of calls (config and property writes take table locks, which a transaction holding
// writes cannot); a failure leaves the steps before it done.
//
// Both block: call them on a pool thread.

#include <optional>
#include <string>
#include <string_view>

#include "common/types/value.hpp"
#include "server/backend/framework/backend_protocol.hpp"

namespace vozarerid::backend::rpc {

// host_renameKelmClient(id, newId).
void rename_client(BackendProtocol& backend, const kelm::types::Value& old_id, const kelm::types::Value& new_id);
// host_renameKelmDepotserver(oldId, newId); also for the configuration server (setup, restore).
void rename_depotserver(BackendProtocol& backend, const kelm::types::Value& old_id, const kelm::types::Value& new_id);

// The value-list rule of a depot rename: when the list holds `old_id`, its first occurrence goes
// and `new_id` is appended; returns whether the list changed (a missing list never does).
bool replace_id_in_values(kelm::types::Value& values, std::string_view old_id, std::string_view new_id);

// A depot's remote URL after a rename: every occurrence of the old id replaced by the new one;
// when it holds none, a host name whose first label is the old short name gets the new short
// name. Other URLs come back unchanged.
std::string rename_in_remote_url(const std::string& url, std::string_view old_id, std::string_view new_id);

// host_renameKelmClient and host_renameKelmDepotserver.
void register_host_rename_methods(BackendProtocol& backend, MethodRegistry& registry);

}  // namespace vozarerid::backend::rpc
