#pragma once
// The older API's session, interface, general-configuration and network-configuration methods.

#include <vector>

#include "server/backend/objects/legacy_methods/conventions.hpp"

namespace vozarerid::backend::legacy_methods {

std::vector<LegacyMethod> legacy_config_methods();

}  // namespace vozarerid::backend::legacy_methods
