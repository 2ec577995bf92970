#pragma once
// The file services that every depot server answers about its own file system: MD5 sums (through
// ".md5" side files when present), librsync signatures, deltas and patches, disk usage, the host's
// SSH public key, the side files of packages and UDP broadcasts.
//
// Paths that these methods read or write lie, resolved (links and ".." followed), inside the
// depot, repository or workbench directory or the scratch base (`is_depot_file_path`); others are
// refused, so a session allowed these methods reads or writes no other file of the daemon's user.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/registry.hpp"

namespace vozarerid::backend::depot {

// The directories the path rule allows, below the fixed-path root and resolved:
// DEPOT_DIR, REPOSITORY_DIR, WORKBENCH_DIR and TMP_DIR.
std::vector<std::filesystem::path> depot_file_roots();

// True when `resolved` (an absolute path without links or "..") is `root` or lies below it.
bool path_within(const std::filesystem::path& resolved, const std::filesystem::path& root);

// `path` resolved (links of its existing part followed, ".." removed) when it lies inside one of
// depot_file_roots(); otherwise std::runtime_error "Path '<path>' is outside the depot directories"
// ("Path contains a NUL byte" for a path with one).
std::filesystem::path depot_file_path(std::string_view path);

// Gives a side file written by these methods the group `group_name` (its id from the group
// database) and the mode 0660, keeping its owner; the file is opened without following a link.
// An unknown group, a link or a refused change throws.
void set_side_file_rights(const std::filesystem::path& path, const std::string& group_name);

// Sends `datagram` to `address` (IPv4 text) once per port, each from a new UDP socket with
// SO_BROADCAST; the first failure ends the sending.
void send_broadcast(std::string_view address, std::span<const std::uint16_t> ports, std::string_view datagram);

// Registers the file-service methods in the group's order; `workbench_*` and the package methods
// come from their own units.
void register_depot_file_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry);
void register_side_file_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry);
void register_broadcast_method(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry);

}  // namespace vozarerid::backend::depot
