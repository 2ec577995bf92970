/*
 * Makes the common implementations reachable through one namespace in two ways. Where the name is
 * unchanged, a using-declaration brings in the very same function or type, with its overloads and
 * default arguments. Where the spelling or the parameters differ, a small inline wrapper passes
 * the call on. The wrappers hold no state and do no checks, so results and errors are those of the
 * function called. Their default arguments, however, are written here and do not follow a change
 * in common/.
 */
#pragma once
// The object model, the value forcing and the shared helpers under the names the older library
// uses, with its few older spellings. Nothing here is new code: each name forwards to the one
// implementation in common/.

#include <string>
#include <string_view>
#include <vector>

#include "common/objects/base_object.hpp"
#include "common/objects/force_object.hpp"
#include "common/objects/object_class.hpp"
#include "common/objects/object_registry.hpp"
#include "common/objects/transport.hpp"
#include "common/types/enums.hpp"
#include "common/types/force.hpp"
#include "common/utils/host_key.hpp"
#include "common/utils/timestamp.hpp"
#include "common/utils/version.hpp"

namespace kelm::legacy::util {

// Value forcing and its enumerations.
using types::forceList;
using types::forceString;
using types::forceStringLower;
using types::forceStringUpper;
using types::forceFilename;
using types::forceActionProgress;
using types::forceBool;
using types::forceInt;
using types::forceUnsignedInt;
using types::forceOct;
using types::forceFloat;
using types::forceDict;
using types::forceTime;
using types::forceUUID;
using types::forceUUIDString;
using types::forceUniqueList;
using types::forceKelmTimestamp;
using types::forceFqdn;
using types::forceHostname;
using types::forceDomain;
using types::forceHardwareAddress;
using types::forceIPAddress;
using types::forceHostAddress;
using types::forceNetmask;
using types::forceNetworkAddress;
using types::forceUrl;
using types::forceKelmHostKey;
using types::forceUsername;
using types::forceEmailAddress;
using types::forceObjectId;
using types::forceProductId;
using types::forceGroupId;
using types::forceProductVersion;
using types::forcePackageVersion;
using types::forcePackageCustomName;
using types::forceProductPropertyId;
using types::forceConfigId;
using types::forceLicenseContractId;
using types::forceSoftwareLicenseId;
using types::forceLicensePoolId;
using types::forceProductType;
using types::forceProductPropertyType;
using types::forceGroupType;
using types::forceProductPriority;
using types::forceProductTargetConfiguration;
using types::forceInstallationStatus;
using types::forceActionRequest;
using types::forceActionResult;
using types::forceRequirementType;
using types::forceAuditState;
using types::forceLanguageCode;
using types::forceArchitecture;
using types::forceHardwareVendorId;
using types::forceHardwareDeviceId;
using types::forceStringList;
using types::forceUnicodeLowerList;
using types::forceDictList;
using types::forceBoolList;
using types::forceIntList;
using types::forceHostIdList;
using types::forceProductVersionList;
using types::forcePackageVersionList;
using types::forceProductIdList;
using types::forceActionRequestList;
using types::forceGroupTypeList;
using types::forceGroupIdList;
using types::forceObjectIdList;
using types::forceLicenseContractIdList;
using types::forceSoftwareLicenseIdList;
using types::forceLicensePoolIdList;
using types::forceLanguageCodeList;
using types::forceArchitectureList;
using types::forceUnicode;
using types::forceUnicodeLower;
using types::forceUnicodeUpper;
using types::forceHostId;
using types::forceIpAddress;
using types::forceUserId;
using types::forceUnicodeList;
using types::Architecture;
using types::FirmwareType;
using types::OperatingSystem;

// The object model.
using objects::BaseObject;
using objects::decode_ident;
using objects::find_object_type;
using objects::forceObjectClass;
using objects::forceObjectClassList;
using objects::get_backend_method_prefix;
using objects::get_foreign_id_attributes;
using objects::get_ident_attributes;
using objects::get_object_type;
using objects::get_possible_class_attributes;
using objects::mandatory_constructor_args;
using objects::make_object;
using objects::object_classes;
using objects::ObjectClass;
using objects::ObjectList;
using objects::ObjectPtr;
using objects::objects_differ;
using objects::ObjectValue;

// Older names of the object model's functions.
inline const std::vector<std::string>& mandatoryConstructorArgs(const ObjectClass& objectClass) {
  // The reference is passed on without a copy. The function called must therefore go on returning
  // a reference to a list that outlives the call; if it returned by value, this wrapper would hand
  // out a dangling reference. The same holds for the other wrappers that return a const vector
  // reference.
  return objects::mandatory_constructor_args(objectClass);
}
// The order of the names matters to callers that pair them with values: "ProductOnClient" gives
// "productId", "productType", "clientId".
inline const std::vector<std::string>& getIdentAttributes(const ObjectClass& objectClass) {
  return objects::get_ident_attributes(objectClass);
}
inline const std::vector<std::string>& getForeignIdAttributes(const ObjectClass& objectClass) {
  return objects::get_foreign_id_attributes(objectClass);
}
// The prefix cannot be derived from the class's own name: "KelmConfigserver" gives "host". The
// result is a view, so it owns no text.
inline std::string_view getBackendMethodPrefix(const ObjectClass& objectClass) {
  return objects::get_backend_method_prefix(objectClass);
}
inline const std::vector<std::string>& getPossibleClassAttributes(const ObjectClass& objectClass) {
  return objects::get_possible_class_attributes(objectClass);
}
// The map is taken by value and moved on, so a caller's own map stays unchanged unless the caller
// moves it in. For "HostGroup", {"ident": "group1"} comes back with "id" set to "group1".
inline types::Map decodeIdent(const ObjectClass& objectClass, types::Map hash) {
  return objects::decode_ident(objectClass, std::move(hash));
}
// Takes the names of attributes to leave out of the comparison as a list value; the default is an
// empty value. With "description" excluded, two objects that differ only there count as equal.
// Excluding "id" does not make objects with different ids equal, as the tests expect.
inline bool objectsDiffer(const BaseObject& obj1, const BaseObject& obj2, const types::Value& excludeAttributes = {}) {
  return objects::objects_differ(obj1, obj2, excludeAttributes);
}

// Shared helpers under their older names.
inline std::string timestamp(double secs = 0, bool dateOnly = false) { return utils::timestamp(secs, dateOnly); }
// Without objectType the class can come from the text itself, as in {"type": "HostGroup", "id":
// "g"}. The result is an ObjectValue because it may hold either an object or a plain value.
inline ObjectValue fromJson(std::string_view obj, std::optional<std::string_view> objectType = std::nullopt,
                            bool preventObjectCreation = false) {
  return objects::from_json(obj, objectType, preventObjectCreation);
}
// Objects in transport form wherever they stand.
inline std::string toJson(const ObjectValue& obj) { return objects::to_json(obj); }
// Does not descend into maps.
inline ObjectValue deserialize(const types::Value& obj, bool preventObjectCreation = false) {
  // The second argument is fixed, so users of this name cannot change it. Both trailing arguments
  // are bools: swapping them would still compile but change what is done.
  return objects::deserialize(obj, false, preventObjectCreation);
}
using objects::serialize;
// The operator stands between the versions, as it is read: "1.0-2" "<" "1.0-10" is true. A plain
// text comparison would say otherwise, because "1" sorts before "2".
inline bool compareVersions(std::string_view v1, std::string_view condition, std::string_view v2) {
  return utils::compare_versions(v1, condition, v2);
}
// The key is returned as text, 32 characters long.
inline std::string generateKelmHostKey() { return utils::generate_kelm_host_key(); }

}  // namespace kelm::legacy::util
