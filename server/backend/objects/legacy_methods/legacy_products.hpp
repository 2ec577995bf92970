#pragma once
// The older API's product-definition methods: locks, creation, product maps and product id lists.

#include <vector>

#include "server/backend/objects/legacy_methods/conventions.hpp"

namespace vozarerid::backend::legacy_methods {

std::vector<LegacyMethod> legacy_product_methods();

}  // namespace vozarerid::backend::legacy_methods
