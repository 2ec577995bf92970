#pragma once
// The older API's names of the depot file services (answered by the server that runs them: on a
// depot server these methods are forwarded to the configuration server), the depot user's
// password, the administrator test, the comparison of depots and the inventory number of a host.

#include <vector>

#include "server/backend/objects/legacy_methods/conventions.hpp"

namespace vozarerid::backend::legacy_methods {

std::vector<LegacyMethod> legacy_depot_methods();

}  // namespace vozarerid::backend::legacy_methods
