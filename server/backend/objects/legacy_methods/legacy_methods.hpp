#pragma once
// The methods of the older API ("RPCExtLegacyMixin"): one table of rows, registered once with the
// older API's rules (conventions.hpp).

#include <vector>

#include "server/backend/framework/method_group.hpp"
#include "server/backend/objects/legacy_methods/conventions.hpp"

namespace vozarerid::backend::legacy_methods {

// Every row of the older API's method table.
std::vector<LegacyMethod> legacy_methods();

void register_legacy_group(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry);

extern const rpc::MethodGroup kLegacyGroup;

}  // namespace vozarerid::backend::legacy_methods
