#pragma once
// The class descriptions of each object family, collected by the registry. Each list holds
// bases before their subclasses.

#include <string_view>
#include <vector>

#include "common/objects/object_class.hpp"
#include "common/types/force.hpp"
#include "common/types/value.hpp"

namespace kelm::objects {

// The timestamp of a time that is not known.
inline constexpr const char* kZeroTimestamp = "0000-00-00 00:00:00";

// An optional text field; empty by default.
inline FieldSpec text(std::string_view name) {
  return optional(name, force<&types::forceString>).default_through_setter(types::Value(""));
}

// BaseObject, Entity, Relationship, Object.
std::vector<ClassSpec> base_class_specs();
// User, Host, KelmClient, KelmDepotserver, KelmConfigserver.
std::vector<ClassSpec> host_class_specs();
// Config, UnicodeConfig, BoolConfig, ConfigState.
std::vector<ClassSpec> config_class_specs();
// Product, LocalbootProduct, NetbootProduct, ProductProperty, UnicodeProductProperty,
// BoolProductProperty, ProductDependency.
std::vector<ClassSpec> product_class_specs();
// ProductOnDepot, ProductOnClient, ProductPropertyState.
std::vector<ClassSpec> product_state_class_specs();
// Group, HostGroup, ProductGroup, ObjectToGroup.
std::vector<ClassSpec> group_class_specs();
// LicenseContract, SoftwareLicense and its four kinds, LicensePool, SoftwareLicenseToLicensePool,
// LicenseOnClient, AuditSoftwareToLicensePool.
std::vector<ClassSpec> license_class_specs();
// AuditSoftware, AuditSoftwareOnClient, AuditHardware, AuditHardwareOnHost.
std::vector<ClassSpec> inventory_class_specs();

}  // namespace kelm::objects
