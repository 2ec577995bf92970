#pragma once
// Setting one product's action request on one client, with or without the products its
// dependencies require ("RPCExtKelmMixin"), and a few older service methods: the read-only test of
// the caller, the service time, the inventory counts and the repair of file rights below the
// depot, workbench and repository directories by the root-run program kelm-set-rights.
//
// None checks access under its own name: the methods it calls check the caller's rights, and
// setRights makes its own administrator test.

#include <filesystem>
#include <string>

#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/method_group.hpp"
#include "server/backend/framework/registry.hpp"

namespace vozarerid::backend::action_requests {

// The path that setRights hands to kelm-set-rights: `path` normalised lexically, which must be
// the depot, workbench or repository directory (below the fixed-path root) or lie beneath one of
// them, also once symbolic links are resolved on both sides. ValueError "Path '<path>' is not in a
// valid directory" otherwise.
std::filesystem::path rights_path(const std::string& path);

void register_action_request_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry);

extern const rpc::MethodGroup kKelmGroup;

}  // namespace vozarerid::backend::action_requests
