#pragma once
// The older API's group, host, host-key, hardware-address and inventory methods.

#include <vector>

#include "server/backend/objects/legacy_methods/conventions.hpp"

namespace vozarerid::backend::legacy_methods {

std::vector<LegacyMethod> legacy_host_methods();

}  // namespace vozarerid::backend::legacy_methods
