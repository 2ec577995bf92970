#pragma once
// Moving the Redis keys that carry a server's node name (the short name of its host id) when the
// server is renamed. Only the labels where a key layout puts a node name are rewritten:
//   log:<node>                               state:workers:<node>:<number>
//   stats:memory:summary:<node>              stats:node:<metric>:<node>[:...]
//   stats:worker:<metric>:<node>:<number>[:...]
//   messagebus:channels:service_node:<node>[:...]
//   messagebus:channels:service_worker:<node>:<number>[:...]   (":info" hashes included)
// A label that merely begins with the node name, and keys that name servers by their full id
// (depot metrics, depot service channels, connection counters), are left alone.

#include <optional>
#include <string>
#include <string_view>

#include "server/redis/redis_access.hpp"

namespace vozarerid::backend::rpc {

// The key (without the "<prefix>:" part) with the node label renamed, or none when the key holds
// no node label of `old_node`.
std::optional<std::string> renamed_node_key(std::string_view key, std::string_view old_node, std::string_view new_node);

// Renames every such key below the prefix of `redis` (SCAN in steps of 1000, then RENAME each). A
// key that vanished in between ends the call with the Redis error.
void rename_node_keys(const redis::RedisAccess& redis, std::string_view old_node, std::string_view new_node);

}  // namespace vozarerid::backend::rpc
