#pragma once
// The older API's product view: the installable, installed and provided product lists, the
// installation states of clients and the one writer of a product state (setProductState), the
// action requests of a client, the actions a product offers, product property definitions and
// values, and product dependencies. Each handler works through the object methods for the caller.

#include "server/backend/objects/legacy_methods/conventions.hpp"

namespace vozarerid::backend::legacy_methods {

// The rows of these methods in the older API's method table.
std::vector<LegacyMethod> legacy_product_state_methods();

}  // namespace vozarerid::backend::legacy_methods
