#pragma once
// The method groups of the hardware inventory: devices (prefix "auditHardware", one table
// HARDWARE_DEVICE_<CLASS> per hardware class) and findings of devices on hosts (prefix
// "auditHardwareOnHost": a HARDWARE_CONFIG_<CLASS> row per host referring to the shared device
// row); object_family.hpp, with the type's own reads, writes and deletes over the class tables.
//
// The classes and their attributes come only from the database form of the hardware-audit
// configuration (server/backend/hwaudit): a class it does not name fails with a ValueError before
// any statement is built, so no text of a request becomes part of a table name. The classes are
// taken when the groups register their methods, that is when the backend is built, and stay as
// read for the life of that backend.
//
// createObjects and updateObjects of findings look the devices and host rows of the whole list up
// at once and write multi-row statements in one transaction: a finding refused before any row is
// sent (a class not configured, another host's finding for a caller limited to its own) ends the
// list with the findings before it written; a statement that fails leaves nothing of the list.

#include "server/backend/framework/object_family.hpp"

namespace vozarerid::backend::rpc {

// With `auditHardware_deleteAll` (in-process) and the keyword forms of create and delete.
void register_audit_hardware_methods(BackendProtocol& backend, MethodRegistry& registry);
// With `auditHardwareOnHost_setObsolete`.
void register_audit_hardware_on_host_methods(BackendProtocol& backend, MethodRegistry& registry);

// The method groups of this library, for the composition root's list.
extern const MethodGroup kAuditHardwareGroup;
extern const MethodGroup kAuditHardwareOnHostGroup;

}  // namespace vozarerid::backend::rpc
