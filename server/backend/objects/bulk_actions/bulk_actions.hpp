#pragma once
// The administrators' mass tasks on one product ("RPCExtAdminTasksMixin"): the clients on which
// the product is outdated, and action requests set on every client in a given state whose depot
// offers a version supporting the action.
//
// Each call reads the product's versions, the depot assignment of the clients and the product's
// depot and client records once, decides in memory, and writes all requests in one call of the
// product-on-client family (or of its variant that follows dependencies): a fixed number of
// queries whatever the number of clients. None checks access under its own name; the methods it
// calls check the caller's rights.

#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/method_group.hpp"
#include "server/backend/framework/registry.hpp"

namespace vozarerid::backend::bulk_actions {

void register_bulk_action_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry);

extern const rpc::MethodGroup kAdminTasksGroup;

}  // namespace vozarerid::backend::bulk_actions
