#pragma once
// The method group of product dependencies (prefix "productDependency"): what an action of one
// product version needs of another product. Every write clears the "product_ordering" result
// cache, since the ordering of a depot's products follows the dependencies. A dependency goes
// with its product version (the database deletes it with the product row).

#include "server/backend/framework/object_family.hpp"

namespace vozarerid::backend::rpc {

ObjectTypeDescriptor product_dependency_type();

void register_product_dependency_methods(BackendProtocol& backend, MethodRegistry& registry);

}  // namespace vozarerid::backend::rpc
