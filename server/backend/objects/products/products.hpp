#pragma once
// The method groups of products (prefix "product"), product-on-depot records ("productOnDepot")
// and product-on-client records ("productOnClient").
//
// - Products and product-on-depot records: every write clears the "product_ordering" result
//   cache. The database removes what hangs on a product version with it; a product delete then
//   removes what names a product id only (group memberships, client records, property states,
//   Windows software ids) when no version of that product is left.
// - product_purge removes a product's client records and property states on the clients of every
//   depot that does not hold it, and the product itself when no depot holds it.
// - productOnDepot_updateInstallationTime stamps the time of a package installation.
// - Product-on-client records: every write and delete sends one change event per record with the
//   record's state as the caller gave it, and tells the network-boot control.

#include "server/backend/framework/object_family.hpp"

namespace vozarerid::backend::rpc {

ObjectTypeDescriptor product_type();
ObjectTypeDescriptor product_on_depot_type();
ObjectTypeDescriptor product_on_client_type();

void register_product_methods(BackendProtocol& backend, MethodRegistry& registry);
void register_product_on_depot_methods(BackendProtocol& backend, MethodRegistry& registry);
void register_product_on_client_methods(BackendProtocol& backend, MethodRegistry& registry);

// The method groups of this library, for the composition root's list.
extern const MethodGroup kProductGroup;
extern const MethodGroup kProductOnDepotGroup;

}  // namespace vozarerid::backend::rpc
