/*
 * Bundles the depot's RPC methods into one method group. The group holds a name and a function
 * pointer, and calling that function passes the same backend and registry to each register
 * function in turn.
 */
#include "server/backend/objects/depot/depot_group.hpp"

#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/objects/depot/depot_files.hpp"
#include "server/backend/objects/depot/package_manager.hpp"
#include "server/backend/objects/depot/transfer_slots.hpp"
#include "server/backend/objects/depot/workbench.hpp"

namespace vozarerid::backend::depot {

namespace {

// The group's methods in their declaration order.
void register_depotserver_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  register_depot_file_methods(backend, registry);
  register_package_methods(backend, registry);
  register_side_file_methods(backend, registry);
  register_transfer_slot_methods(backend, registry);
  register_workbench_methods(backend, registry);
  register_broadcast_method(backend, registry);
}

}  // namespace

// constinit makes the compiler reject any run-time initialisation, so the group is ready before
// dynamic initialisers run.
constinit const rpc::MethodGroup kDepotserverGroup{.name = "RPCDepotserverMixin",
                                                   .register_methods = &register_depotserver_methods};

}  // namespace vozarerid::backend::depot
