#pragma once
// The depot method group (`RPCDepotserverMixin`): the file services of depot_files.hpp, package
// installation and removal (package_manager.hpp), transfer slots (transfer_slots.hpp) and workbench
// builds (workbench.hpp). Every method works on the server that receives it: names beginning
// "depot_", "network_" and "workbench_" are never forwarded to the configuration server.
//
// Process services used (rpc::GroupServices): `redis` for the install lock and the transfer slots,
// `rights` for the file rights of installed products; a method that needs an absent one fails
// naming it.

#include "server/backend/framework/method_group.hpp"

namespace vozarerid::backend::depot {

extern const rpc::MethodGroup kDepotserverGroup;

}  // namespace vozarerid::backend::depot
