#pragma once
// The client listing of the management console and its bulk writes: each client with its device
// kind, vendor and model, operating system, message-bus connection and the feature flags kept in
// its config states; and the hosts connected to the message bus.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types/value.hpp"
#include "server/backend/framework/backend_protocol.hpp"

namespace vozarerid::redis {
class RedisAccess;
}

namespace vozarerid::backend::rpc {

// The device kind of a client from its chassis type (none: empty) and the computer system's vendor
// and model: "desktop", "notebook", "convertible", "server", "virtual_machine" or "other".
std::string classify_device(const std::optional<std::string>& chassis_type, const std::optional<std::string>& vendor,
                            const std::optional<std::string>& model);
// "linux", "macos" or "windows" from the `subVersion` of an operating-system software entry.
std::string classify_operating_system(std::string_view sub_version);

// The ids among `host_ids` (all when none) connected to the message bus of `redis`: depot servers
// first, then clients, each sorted. Blocking (the synchronous Redis client).
std::vector<std::string> connected_host_ids(const redis::RedisAccess& redis,
                                            const std::optional<std::vector<std::string>>& host_ids);

// The input record of the bulk writes, from its map form: `id` and the ten other host fields of
// a listed client, and the four writable flags (null: unchanged). ValueError for an unknown key
// or a missing id.
struct KelmClientExtendedUpdate {
  kelm::types::Map host;
  std::vector<std::pair<std::string_view, std::optional<bool>>> flags;

  static KelmClientExtendedUpdate from_map(const kelm::types::Map& map);
  // The KelmClient of the record, in map form (with `type`).
  kelm::types::Map to_kelm_client() const;
};

// host_getClients, host_getMessagebusConnectedIds, host_createClients and host_updateClients.
void register_host_client_methods(BackendProtocol& backend, MethodRegistry& registry);

}  // namespace vozarerid::backend::rpc
