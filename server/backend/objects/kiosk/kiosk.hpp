#pragma once
// The kiosk of a client agent ("RPCExtKioskMixin"): the products offered to one client on demand
// (the members of the product groups its "software-on-demand.product-group-ids" names) that its
// depot holds, with the depot's and the installed versions, the action the user may ask for and
// the product's requirements. The method checks no right of its own; the reads it makes by name
// check the caller's, so a client's session reads its own records only.

#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/method_group.hpp"
#include "server/backend/framework/registry.hpp"

namespace vozarerid::backend::kiosk {

void register_kiosk_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry);

extern const rpc::MethodGroup kKioskGroup;

}  // namespace vozarerid::backend::kiosk
