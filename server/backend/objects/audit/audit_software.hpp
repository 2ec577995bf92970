#pragma once
// The method groups of the software inventory: products (prefix "auditSoftware", table SOFTWARE),
// findings of products on clients (prefix "auditSoftwareOnClient": a SOFTWARE_CONFIG row tied to
// its SOFTWARE row) and the assignment of products to licence pools (prefix
// "auditSoftwareToLicensePool"); object_family.hpp.
//
// A list of findings is written after one lookup of the products of all of them, in multi-row
// statements: a finding of a product that is not stored fails with
// BackendReferentialIntegrityError, and the findings before it stay written.

#include "server/backend/framework/object_family.hpp"

namespace vozarerid::backend::rpc {

ObjectTypeDescriptor audit_software_type();
ObjectTypeDescriptor audit_software_on_client_type();
ObjectTypeDescriptor audit_software_to_license_pool_type();

void register_audit_software_methods(BackendProtocol& backend, MethodRegistry& registry);
// With `auditSoftwareOnClient_setObsolete`.
void register_audit_software_on_client_methods(BackendProtocol& backend, MethodRegistry& registry);
void register_audit_software_to_license_pool_methods(BackendProtocol& backend, MethodRegistry& registry);

// The method groups of this library, for the composition root's list.
extern const MethodGroup kAuditSoftwareToLicensePoolGroup;
extern const MethodGroup kAuditSoftwareGroup;
extern const MethodGroup kAuditSoftwareOnClientGroup;

}  // namespace vozarerid::backend::rpc
