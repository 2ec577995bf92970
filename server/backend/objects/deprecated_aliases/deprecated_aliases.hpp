#pragma once
// The deprecated aliases ("RPCExtDeprecatedMixin"): older names that check or force their
// arguments, call one newer method by name with the caller's context and return its result. Each
// names the newer method as its alternative; `getClientIds_list` also carries its drop version.
// Only `deleteProductDependency` checks the caller under its own name.

#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/method_group.hpp"
#include "server/backend/framework/registry.hpp"

namespace vozarerid::backend::deprecated_aliases {

void register_deprecated_alias_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry);

extern const rpc::MethodGroup kDeprecatedGroup;

}  // namespace vozarerid::backend::deprecated_aliases
