#pragma once
// The method groups of software-licence management: licence contracts, software licences (four
// kinds in one table), licence pools with their product ids, pool memberships with their keys and
// the licence usages of clients (object_family.hpp), with the assignment of a licence to a client
// (`licenseOnClient_getOrCreateObject`), its release (`deleteSoftwareLicenseUsage`) and the pool
// search `getLicensePoolId`.
//
// A licence is chosen under the MySQL named lock "licpool:<pool id>" held from the check for an
// existing usage to the commit of the new one, so concurrent requests of all workers for one pool
// never hand out more than a licence allows nor two usages of one pool to one client.

#include "server/backend/framework/object_family.hpp"

namespace vozarerid::backend::rpc {

ObjectTypeDescriptor license_contract_type();
ObjectTypeDescriptor software_license_type();
// Product ids are rows of PRODUCT_ID_TO_LICENSE_POOL, rewritten under a table lock with the pool.
ObjectTypeDescriptor license_pool_type();
ObjectTypeDescriptor software_license_to_license_pool_type();
ObjectTypeDescriptor license_on_client_type();

void register_license_contract_methods(BackendProtocol& backend, MethodRegistry& registry);
void register_software_license_methods(BackendProtocol& backend, MethodRegistry& registry);
// With `getLicensePoolId`.
void register_license_pool_methods(BackendProtocol& backend, MethodRegistry& registry);
void register_software_license_to_license_pool_methods(BackendProtocol& backend, MethodRegistry& registry);
// With `licenseOnClient_getOrCreateObject` and `deleteSoftwareLicenseUsage`.
void register_license_on_client_methods(BackendProtocol& backend, MethodRegistry& registry);

// The method groups of this library, for the composition root's list.
extern const MethodGroup kLicenseContractGroup;
extern const MethodGroup kLicenseOnClientGroup;
extern const MethodGroup kLicensePoolGroup;
extern const MethodGroup kSoftwareLicenseToLicensePoolGroup;
extern const MethodGroup kSoftwareLicenseGroup;

}  // namespace vozarerid::backend::rpc
