/*
 * Product dependencies need no handler of their own: the descriptor below is all that the generic
 * object family takes to register their methods.
 */
#include "server/backend/objects/products/product_dependencies.hpp"

#include <string>

#include "server/backend/framework/rpc_cache.hpp"

namespace vozarerid::backend::rpc {

ObjectTypeDescriptor product_dependency_type() {
  // Only `creates` adds a method by name: productDependency_create, which builds a
  // ProductDependency.
  return {.prefix = "productDependency",
          .object_param = "productDependency",
          .objects_param = "productDependencies",
          .base_class = "ProductDependency",
          .table = "PRODUCT_DEPENDENCY",
          .clear_cache = std::string(kProductOrderingCache),
          .creates = {{"productDependency_create", "ProductDependency"}}};
}

void register_product_dependency_methods(BackendProtocol& backend, MethodRegistry& registry) {
  register_object_family(backend, registry, product_dependency_type());
}

}  // namespace vozarerid::backend::rpc
