#pragma once
// Client lists ("RPCExtEasyMixin") and actions on the members of a host group
// ("RPCExtGroupActionsMixin"), kept for older callers: every method is deprecated and checks no
// right under its own name; the object methods it calls by name check the caller's rights.
//
// The client list reads the depot assignment and the client hosts once each, whatever the number
// of clients. The group methods write one step after the other without a transaction, so a
// failure part way keeps the changes made before it.

#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/method_group.hpp"
#include "server/backend/framework/registry.hpp"

namespace vozarerid::backend::client_lists {

void register_client_list_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry);
void register_group_action_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry);

extern const rpc::MethodGroup kEasyGroup;
extern const rpc::MethodGroup kGroupActionsGroup;

}  // namespace vozarerid::backend::client_lists
