#pragma once
// The older API's software-licence methods: contracts, licences and pools with ids generated when
// the caller gives none, licence usages and keys, and the statistics per pool.

#include <vector>

#include "server/backend/objects/legacy_methods/conventions.hpp"

namespace vozarerid::backend::legacy_methods {

std::vector<LegacyMethod> legacy_license_methods();

}  // namespace vozarerid::backend::legacy_methods
