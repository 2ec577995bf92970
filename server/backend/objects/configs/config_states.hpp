#pragma once
// The method group of config states (prefix "configState") and the two reads built on them:
//
// - configState_getValues: the effective config values of hosts. Weakest to strongest: the
//   config's default values, the state of the client's depot (clients only: a client without a
//   "clientconfig.depot.id" state belongs to the configuration server; depots never inherit),
//   the host's own state. A fixed number of queries answers for any number of hosts; the
//   inheritance is computed in memory. A client's session only ever gets its own entry.
// - configState_getClientToDepotserver: clients with their depot and, on request, the other depots
//   holding exactly the same products (same product, product and package versions).
//
// Multi-object writes drop states whose values are exactly [null]; writes run the PXE and DHCP
// config-state hooks, deletes the PXE hook.

#include "server/backend/framework/object_family.hpp"
#include "server/backend/framework/state_inheritance.hpp"

namespace vozarerid::backend::rpc {

ObjectTypeDescriptor config_state_type();

void register_config_state_methods(BackendProtocol& backend, MethodRegistry& registry);

// The method group of this library, for the composition root's list.
extern const MethodGroup kConfigStateGroup;

}  // namespace vozarerid::backend::rpc
