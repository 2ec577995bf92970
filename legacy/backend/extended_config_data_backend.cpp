/*
 * Turns a static list of per-type descriptions into named operations and runs them against a
 * wrapped backend. make_members() builds the descriptions once, and add_family() makes rows whose
 * lambdas keep references into that list; the finished table is also built once and shared by all
 * instances. A typed create builds one object and hands it to `_createObjects`, which like
 * `_updateObjects` ends in create_or_update(). From there objects travel in serialised form,
 * either to this object's own operation of that name, where extra rules can apply, or straight to
 * the wrapped backend. objects_of() turns the results back into objects.
 */
#include "legacy/backend/extended_config_data_backend.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/objects/audit_hardware.hpp"
#include "common/objects/force_object.hpp"
#include "common/objects/object_class.hpp"
#include "common/objects/object_registry.hpp"
#include "common/objects/transport.hpp"
#include "common/types/force.hpp"
#include "legacy/backend/extended_config_data_rules.hpp"
#include "legacy/util/aliases.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::backend {

using objects::BaseObject;
using objects::ObjectList;
using objects::ObjectPtr;
using objects::ObjectValue;
using types::List;
using types::Map;
using types::Value;

namespace extended_family {

// The order in these lists is the positional order of the generated operations, and a row's
// `required` counts from the front. Inserting or moving a name therefore changes both how callers'
// arguments are bound and which ones they must give.
const std::vector<std::string_view> kDepotParams{
    "id",          "kelmHostKey",       "depotLocalUrl", "depotRemoteUrl",     "depotWebdavUrl",
    "repositoryLocalUrl", "repositoryRemoteUrl", "description", "notes", "hardwareAddress",
    "ipAddress",   "inventoryNumber",   "networkAddress", "maxBandwidth",      "isMasterDepot",
    "masterDepotId", "workbenchLocalUrl", "workbenchRemoteUrl"};
// Shared by the localboot and netboot creates, both with `required` 3, so id, productVersion and
// packageVersion must stay the first three names.
const std::vector<std::string_view> kProductParams{
    "id",          "productVersion", "packageVersion", "name",       "licenseRequired", "setupScript",
    "uninstallScript", "updateScript", "alwaysScript", "onceScript", "priority",        "description",
    "advice",      "changelog",      "productClassIds", "windowsSoftwareIds"};
// The first four names identify a property and are the required ones. The bool create does not use
// this list: it has a shorter one without possibleValues, editable and multiValue.
const std::vector<std::string_view> kPropertyParams{
    "productId", "productVersion", "packageVersion", "propertyId", "description",
    "possibleValues", "defaultValues", "editable", "multiValue"};
const std::vector<std::string_view> kSoftwareLicenseParams{"id", "licenseContractId", "maxInstallations",
                                                          "boundToHost", "expirationDate"};
// These five names serve as ident attributes, existence test, read-back filter and leading create
// parameters of the software types, so a change here alters all of those at once.
const std::vector<std::string_view> kSoftware{"name", "version", "subVersion", "language", "architecture"};

// Takes the list by value, so the shared constants stay unchanged. The extra names go to the end,
// which keeps `required` counts valid: with(kSoftware, {"clientId"}) has clientId sixth, so
// `required` 6 covers it and 5 would leave it optional.
std::vector<std::string_view> with(std::vector<std::string_view> list, std::initializer_list<std::string_view> more) {
  list.insert(list.end(), more);
  return list;
}

// For deletes whose parameter names are also the filter keys. Where they differ the pairs are
// written out, as in product_delete, whose productId parameter filters on "id".
std::vector<std::pair<std::string_view, std::string_view>> same_keys(const std::vector<std::string_view>& names) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (std::string_view name : names) out.emplace_back(name, name);
  return out;
}

std::vector<FamilyMember> make_members() {
  const std::vector<std::string_view> property_ident{"productId", "productVersion", "packageVersion", "propertyId"};
  const std::vector<std::string_view> dependency_ident{"productId", "productVersion", "packageVersion",
                                                       "productAction", "requiredProductId"};
  // Copies the product list and appends one name, so the positions of the shared parameters and
  // the `required` count of 3 are the same for both product types.
  std::vector<std::string_view> netboot = kProductParams;
  netboot.push_back("pxeConfigTemplate");
  // With `required` 0 every parameter may be left out, and each one left out widens the selection,
  // because a null argument stands for any value.
  const auto software_delete = [](std::string_view name, std::vector<std::string_view> params) {
    return DeleteByIdent{name, same_keys(params), 0};
  };
  // Designated initializers must follow the declaration order of FamilyMember, and omitted fields
  // keep their defaults. Rows without creates and deletes, such as the two hardware types, still
  // get `_getIdents`, `_createObjects` and `_updateObjects`. Those two also have no exists_test,
  // which works only because create_or_update() handles them by prefix before it would build a
  // filter from that list.
  return {
      {.prefix = "host", .class_name = "Host", .ident_attributes = {"id"}, .exists_test = {"id"},
       .read_back_by_ids = true,
       .creates = {{"host_createKelmClient", "KelmClient",
                    {"id", "kelmHostKey", "description", "notes", "hardwareAddress", "ipAddress", "inventoryNumber",
                     "oneTimePassword", "created", "lastSeen"}},
                   {"host_createKelmDepotserver", "KelmDepotserver", kDepotParams},
                   {"host_createKelmConfigserver", "KelmConfigserver", kDepotParams}},
       .deletes = {{"host_delete", {{"id", "id"}}, 1}}},
      {.prefix = "config", .class_name = "Config", .ident_attributes = {"id"}, .exists_test = {"id"},
       .read_back_by_ids = true,
       .creates = {{"config_create", "Config",
                    {"id", "description", "possibleValues", "defaultValues", "editable", "multiValue"}},
                   {"config_createUnicode", "UnicodeConfig",
                    {"id", "description", "possibleValues", "defaultValues", "editable", "multiValue"}},
                   {"config_createBool", "BoolConfig", {"id", "description", "defaultValues"}}},
       .deletes = {{"config_delete", {{"id", "id"}}, 1}}},
      {.prefix = "configState", .class_name = "ConfigState", .ident_attributes = {"configId", "objectId"},
       .own_insert = true, .own_update = true, .exists_test = {"configId", "objectId"},
       .read_back = {"configId", "objectId"},
       .creates = {{"configState_create", "ConfigState", {"configId", "objectId", "values"}, 2}},
       .deletes = {{"configState_delete", {{"configId", "configId"}, {"objectId", "objectId"}}, 2}}},
      {.prefix = "product", .class_name = "Product", .ident_attributes = {"id"},
       .exists_test = {"id", "productVersion", "packageVersion"},
       .read_back = {"id", "productVersion", "packageVersion"},
       .creates = {{"product_createLocalboot", "LocalbootProduct", kProductParams, 3},
                   {"product_createNetboot", "NetbootProduct", netboot, 3}},
       .deletes = {{"product_delete",
                    {{"productId", "id"}, {"productVersion", "productVersion"}, {"packageVersion", "packageVersion"}},
                    3}}},
      {.prefix = "productProperty", .class_name = "ProductProperty", .ident_attributes = property_ident,
       .exists_test = property_ident, .read_back = property_ident,
       .creates = {{"productProperty_create", "ProductProperty", kPropertyParams, 4},
                   {"productProperty_createUnicode", "UnicodeProductProperty", kPropertyParams, 4},
                   {"productProperty_createBool", "BoolProductProperty",
                    {"productId", "productVersion", "packageVersion", "propertyId", "description", "defaultValues"},
                    4}},
       .deletes = {{"productProperty_delete", same_keys(property_ident), 4}}},
      {.prefix = "productDependency", .class_name = "ProductDependency", .ident_attributes = dependency_ident,
       .exists_test = dependency_ident, .read_back = dependency_ident,
       .creates = {{"productDependency_create", "ProductDependency",
                    with(dependency_ident, {"requiredProductVersion", "requiredPackageVersion", "requiredAction",
                                            "requiredInstallationStatus", "requirementType"}),
                    5}},
       .deletes = {{"productDependency_delete", same_keys(dependency_ident), 5}}},
      {.prefix = "productOnDepot", .class_name = "ProductOnDepot",
       .ident_attributes = {"productId", "productType", "depotId"}, .own_insert = true,
       .exists_test = {"productId", "productType", "productVersion", "packageVersion", "depotId"},
       .read_back = {"productId", "depotId"},
       .creates = {{"productOnDepot_create", "ProductOnDepot",
                    {"productId", "productType", "productVersion", "packageVersion", "depotId", "locked"}, 5}},
       .deletes = {{"productOnDepot_delete",
                    same_keys({"productId", "depotId", "productVersion", "packageVersion"}), 2}}},
      {.prefix = "productOnClient", .class_name = "ProductOnClient",
       .ident_attributes = {"productId", "productType", "clientId"}, .own_insert = true, .own_update = true,
       .exists_test = {"productId", "productType", "clientId"}, .read_back = {"productId", "clientId"},
       .creates = {{"productOnClient_create", "ProductOnClient",
                    {"productId", "productType", "clientId", "installationStatus", "actionRequest", "lastAction",
                     "actionProgress", "actionResult", "productVersion", "packageVersion", "modificationTime"},
                    3}},
       .deletes = {{"productOnClient_delete", same_keys({"productId", "clientId"}), 2}}},
      {.prefix = "productPropertyState", .class_name = "ProductPropertyState",
       .ident_attributes = {"productId", "propertyId", "objectId"},
       .exists_test = {"productId", "objectId", "propertyId"}, .read_back = {"productId", "objectId", "propertyId"},
       .creates = {{"productPropertyState_create", "ProductPropertyState",
                    {"productId", "propertyId", "objectId", "values"}, 3}},
       .deletes = {{"productPropertyState_delete", same_keys({"productId", "propertyId", "objectId"}), 3}}},
      {.prefix = "group", .class_name = "Group", .ident_attributes = {"id"}, .exists_test = {"id"},
       .read_back_by_ids = true,
       .creates = {{"group_createHostGroup", "HostGroup", {"id", "description", "notes", "parentGroupId"}},
                   {"group_createProductGroup", "ProductGroup", {"id", "description", "notes", "parentGroupId"}}},
       .deletes = {{"group_delete", {{"id", "id"}}, 1}}},
      {.prefix = "objectToGroup", .class_name = "ObjectToGroup",
       .ident_attributes = {"groupType", "groupId", "objectId"}, .exists_test = {"groupType", "groupId", "objectId"},
       .read_back = {"groupType", "groupId", "objectId"},
       .creates = {{"objectToGroup_create", "ObjectToGroup", {"groupType", "groupId", "objectId"}, 3}},
       .deletes = {{"objectToGroup_delete", same_keys({"groupType", "groupId", "objectId"}), 3, true}}},
      {.prefix = "licenseContract", .class_name = "LicenseContract", .ident_attributes = {"id"},
       .exists_test = {"id"}, .read_back_by_ids = true,
       .creates = {{"licenseContract_create", "LicenseContract",
                    {"id", "description", "notes", "partner", "conclusionDate", "notificationDate",
                     "expirationDate"}}},
       .deletes = {{"licenseContract_delete", {{"id", "id"}}, 1}}},
      {.prefix = "softwareLicense", .class_name = "SoftwareLicense", .ident_attributes = {"id", "licenseContractId"},
       .exists_test = {"id"}, .read_back_by_ids = true,
       .creates = {{"softwareLicense_createRetail", "RetailSoftwareLicense", kSoftwareLicenseParams, 2},
                   {"softwareLicense_createOEM", "OEMSoftwareLicense", kSoftwareLicenseParams, 2},
                   {"softwareLicense_createVolume", "VolumeSoftwareLicense", kSoftwareLicenseParams, 2},
                   {"softwareLicense_createConcurrent", "ConcurrentSoftwareLicense", kSoftwareLicenseParams, 2}},
       .deletes = {{"softwareLicense_delete", {{"id", "id"}}, 1}}},
      {.prefix = "licensePool", .class_name = "LicensePool", .ident_attributes = {"id"}, .exists_test = {"id"},
       .read_back_by_ids = true,
       .creates = {{"licensePool_create", "LicensePool", {"id", "description", "productIds"}}},
       .deletes = {{"licensePool_delete", {{"id", "id"}}, 1}}},
      {.prefix = "softwareLicenseToLicensePool", .class_name = "SoftwareLicenseToLicensePool",
       .ident_attributes = {"softwareLicenseId", "licensePoolId"},
       .exists_test = {"softwareLicenseId", "licensePoolId"}, .read_back = {"softwareLicenseId", "licensePoolId"},
       .creates = {{"softwareLicenseToLicensePool_create", "SoftwareLicenseToLicensePool",
                    {"softwareLicenseId", "licensePoolId", "licenseKey"}, 2}},
       .deletes = {{"softwareLicenseToLicensePool_delete", same_keys({"softwareLicenseId", "licensePoolId"}), 2,
                    true}}},
      {.prefix = "licenseOnClient", .class_name = "LicenseOnClient",
       .ident_attributes = {"softwareLicenseId", "licensePoolId", "clientId"},
       .exists_test = {"softwareLicenseId", "licensePoolId", "clientId"},
       .read_back = {"softwareLicenseId", "licensePoolId", "clientId"},
       .creates = {{"licenseOnClient_create", "LicenseOnClient",
                    {"softwareLicenseId", "licensePoolId", "clientId", "licenseKey", "notes"}, 3}},
       .deletes = {{"licenseOnClient_delete", same_keys({"softwareLicenseId", "licensePoolId", "clientId"}), 3}}},
      {.prefix = "auditSoftware", .class_name = "AuditSoftware", .ident_attributes = kSoftware,
       .exists_test = kSoftware, .read_back = kSoftware,
       .creates = {{"auditSoftware_create", "AuditSoftware",
                    with(kSoftware, {"windowsSoftwareId", "windowsDisplayName", "windowsDisplayVersion", "installSize"}),
                    5}},
       .deletes = {software_delete("auditSoftware_delete", kSoftware)}},
      {.prefix = "auditSoftwareToLicensePool", .class_name = "AuditSoftwareToLicensePool",
       .ident_attributes = with(kSoftware, {"licensePoolId"}), .exists_test = kSoftware, .read_back = kSoftware,
       .creates = {{"auditSoftwareToLicensePool_create", "AuditSoftwareToLicensePool",
                    with(kSoftware, {"licensePoolId"}), 6}},
       .deletes = {software_delete("auditSoftwareToLicensePool_delete", with(kSoftware, {"licensePoolId"}))}},
      {.prefix = "auditSoftwareOnClient", .class_name = "AuditSoftwareOnClient",
       .ident_attributes = with(kSoftware, {"clientId"}), .exists_test = with(kSoftware, {"clientId"}),
       .read_back = with(kSoftware, {"clientId"}),
       .creates = {{"auditSoftwareOnClient_create", "AuditSoftwareOnClient",
                    with(kSoftware, {"clientId", "uninstallString", "binaryName", "firstseen", "lastseen", "state",
                                     "usageFrequency", "lastUsed", "licenseKey"}),
                    6}},
       .deletes = {software_delete("auditSoftwareOnClient_delete", with(kSoftware, {"clientId"}))}},
      {.prefix = "auditHardware", .class_name = "AuditHardware", .ident_attributes = {}, .own_insert = true,
       .hardware = true},
      {.prefix = "auditHardwareOnHost", .class_name = "AuditHardwareOnHost", .ident_attributes = {},
       .hardware = true},
  };
}

// Operation rows receive a plain Backend, so the cast recovers the class they need. As a reference
// cast it throws std::bad_cast when a row is run on a backend of another class.
ExtendedConfigDataBackend& extended_of(Backend& backend) { return dynamic_cast<ExtendedConfigDataBackend&>(backend); }

List attribute_list(const std::vector<std::string_view>& names) {
  List out;
  for (std::string_view name : names) out.emplace_back(std::string(name));
  return out;
}

// The filter that finds `object` again by the values of `attributes`.
Map filter_by(const BaseObject& object, const std::vector<std::string_view>& attributes) {
  // Values go in as they are, null included, unlike in hardware_filter(). An empty attribute list
  // gives an empty filter, which restricts nothing.
  Map filter;
  for (std::string_view name : attributes) filter.insert_or_assign(std::string(name), object.get(name));
  return filter;
}

// The filter of a hardware finding: every attribute of its transport form but the seen times and
// the state, an absent value asking for an absent attribute.
Map hardware_filter(const BaseObject& object) {
  Map filter;
  for (const auto& [name, value] : object.toHash()) {
    // auditHardwareOnHost_updateObject rewrites lastseen and state, so a filter holding them would
    // miss the stored finding and the update would insert it a second time. The "type" entry is
    // left out as well.
    if (name == "firstseen" || name == "lastseen" || name == "state" || name == "type") continue;
    // The list holding a null is not the same as an empty list, which the generated deletes use
    // for "any value". A finding with name "x" and a null model gives {name: "x", model: [null]},
    // so a stored finding that has a model does not match.
    filter.insert_or_assign(name, value.is_null() ? Value(List{Value()}) : value);
  }
  return filter;
}

// Shared body of `_createObjects` and `_updateObjects`. A create goes straight to the insert
// without an existence test; an update tests first and falls back to the insert. Objects are
// written one by one with nothing undone on failure, so an exception midway leaves the earlier
// ones written. The result is empty unless read-back is on.
ObjectValue create_or_update(ExtendedConfigDataBackend& b, const FamilyMember& member, const Value& argument,
                             bool update) {
  auto& log = util::general_logger();
  const objects::ObjectClass& cls = objects::get_object_type(member.class_name);
  ObjectList list = objects::forceObjectClassList(argument, cls);
  // Runs before the loop because the returned list replaces the input: whatever the call adds is
  // then written and read back like the objects the caller gave.
  if (member.prefix == "productOnClient" && b.option("addDependentProductOnClients")) {
    list = objects_of(b.call("productOnClient_addDependencies", {objects::serialize(list)}));
  }
  const bool read_back = !member.hardware && b.option("returnObjectsOnUpdateAndCreate");
  const std::string prefix(member.prefix);
  ObjectList result;
  List ids;
  for (const ObjectPtr& object : list) {
    log.info("{} {}", update ? "Updating" : "Creating", object->repr());
    bool exists = false;
    if (update && member.prefix == "auditHardware") {
      // Devices are inserted again, with no existence test.
    } else if (update && member.prefix == "auditHardwareOnHost") {
      // Only hostId is requested, since the test needs to know just whether something matches, not
      // what it contains.
      exists = !b.own_get(member.prefix, hardware_filter(*object), List{"hostId"}).empty();
      // Goes through this object rather than the wrapped backend, because its own operation stamps
      // the finding with the current time and state.
      if (exists) b.call("auditHardwareOnHost_updateObject", {objects::serialize(*object)});
    } else if (update) {
      // The filter decides what counts as the same object. For productOnDepot it includes the
      // versions: with version 1.0 stored, an update to 2.0 finds nothing and takes the insert
      // path, which for this type is this class's own `_insertObject`.
      exists = !b.own_idents(member.prefix, filter_by(*object, member.exists_test)).empty();
      if (exists) {
        if (member.own_update) {
          b.call(prefix + "_updateObject", {objects::serialize(*object)});
        } else {
          b.wrapped_write(member.prefix, "_updateObject", *object);
        }
      }
    }
    // Reached by plain creates and by updates that found nothing. With own_insert the object
    // passes through this class's operation; sending it to the wrapped backend instead would
    // bypass that operation's rules.
    if (!exists) {
      if (update) log.info("{} {} does not exist, creating", object->getType(), object->repr());
      if (member.own_insert) {
        b.call(prefix + "_insertObject", {objects::serialize(*object)});
      } else {
        b.wrapped_write(member.prefix, "_insertObject", *object);
      }
    }
    if (!read_back) continue;
    if (member.read_back_by_ids) {
      // Ids are only collected here, so one read after the loop replaces a read per object.
      ids.push_back(object->get("id"));
    } else {
      // Returns what the wrapped backend holds after the write, which can differ from the object
      // passed in. The filter may be wider than the existence test: productOnDepot is read by
      // productId and depotId, whatever its version.
      for (ObjectPtr& found : b.wrapped_get(member.prefix, filter_by(*object, member.read_back))) {
        result.push_back(std::move(found));
      }
    }
  }
  // The check for empty ids matters when the caller passed no objects: an empty list in a filter
  // stands for any value, so the read would return every stored object of the type instead of
  // none.
  if (read_back && member.read_back_by_ids && !ids.empty()) {
    result = b.wrapped_get(member.prefix, Map{{"id", Value(std::move(ids))}});
  }
  return ObjectValue(result);
}

// Null always means any value; `empty_is_any` extends that to empty text and empty lists. For an
// empty list the flag makes no difference to the delete filter, since an empty list is what ends
// up there either way. It matters for empty text, which otherwise stays in the filter as a value
// to match.
bool is_any(const Value& value, bool empty_is_any) {
  if (value.is_null()) return true;
  if (!empty_is_any) return false;
  return (value.is_string() && value.as_string().empty()) || (value.is_list() && value.as_list().empty());
}

// The rows of the family, generated from the members.
void add_family(std::vector<Operation>& rows) {
  // The rows capture `member`, `create` and `del` by reference and live as long as the static
  // table. This holds because the loop runs over the static list itself; iterating over a copy
  // would leave the lambdas with dangling references. Each member yields three rows plus one per
  // create and delete, so host gives 3 + 3 + 1 = 7.
  for (const FamilyMember& member : extended_config_data_members()) {
    const std::string prefix(member.prefix);
    const std::string plural = prefix + "s";
    // The filter arrives as keywords and the ident format as the one positional argument,
    // defaulting to "unicode". The read goes through this object's own `_getObjects`, so any rule
    // attached to that operation also shapes the idents, and with them the existence test of
    // updates.
    rows.push_back({{prefix + "_getIdents", {{"returnType", "unicode"}}, std::nullopt, "filter"},
                    [&member](Backend& b, types::BoundValues& a) -> ObjectValue {
                      List idents;
                      const std::string return_type = types::forceString(a[0]);
                      for (const ObjectPtr& object :
                           extended_of(b).own_get(member.prefix, a.keywords, attribute_list(member.ident_attributes))) {
                        idents.push_back(object->getIdent(return_type));
                      }
                      return Value(std::move(idents));
                    },
                    fmt::format("The idents of the {} objects that match the filter.", member.class_name)});
    rows.push_back({{prefix + "_createObjects", {{plural}}},
                    [&member](Backend& b, types::BoundValues& a) -> ObjectValue {
                      return create_or_update(extended_of(b), member, a[0], false);
                    }});
    rows.push_back({{prefix + "_updateObjects", {{plural}}},
                    [&member](Backend& b, types::BoundValues& a) -> ObjectValue {
                      return create_or_update(extended_of(b), member, a[0], true);
                    }});
    for (const TypedCreate& create : member.creates) {
      types::CallSignature signature{.name = std::string(create.name)};
      for (std::size_t i = 0; i < create.params.size(); ++i) {
        signature.params.push_back({std::string(create.params[i])});
        // Parameters from index `required` on become optional. productOnClient_create has 11
        // parameters and `required` 3: productId, productType and clientId must be given, and the
        // other eight default to null.
        if (i >= create.required) signature.params.back().default_value = Value();
      }
      rows.push_back({std::move(signature), [&member, &create](Backend& b, types::BoundValues& a) -> ObjectValue {
                        Map arguments;
                        for (std::size_t i = 0; i < create.params.size(); ++i) {
                          // Null arguments are left out of the map, so an omitted parameter
                          // reaches fromHash() as an absent key and not as an explicit null.
                          if (!a[i].is_null()) arguments.insert_or_assign(std::string(create.params[i]), a[i]);
                        }
                        const BaseObject object = objects::get_object_type(create.class_name).fromHash(arguments);
                        // Delegates by name to the `_createObjects` operation, so a typed create
                        // gets the same dependency handling, own-insert routing and read-back as
                        // the general one.
                        return b.call(std::string(member.prefix) + "_createObjects", {objects::serialize(object)});
                      }});
    }
    for (const DeleteByIdent& del : member.deletes) {
      types::CallSignature signature{.name = std::string(del.name)};
      for (std::size_t i = 0; i < del.params.size(); ++i) {
        signature.params.push_back({std::string(del.params[i].first)});
        if (i >= del.required) signature.params.back().default_value = Value();
      }
      rows.push_back({std::move(signature), [&member, &del](Backend& b, types::BoundValues& a) -> ObjectValue {
                        Map filter;
                        // Every parameter puts its key in the filter, with an empty list where any
                        // value will do. productOnDepot_delete("app", "depot1") gives {productId:
                        // "app", depotId: "depot1", productVersion: [], packageVersion: []} and so
                        // selects every version of that product on the depot.
                        for (std::size_t i = 0; i < del.params.size(); ++i) {
                          filter.insert_or_assign(std::string(del.params[i].second),
                                                  is_any(a[i], del.empty_is_any) ? Value(List{}) : a[i]);
                        }
                        ExtendedConfigDataBackend& backend = extended_of(b);
                        // Both the read and the delete go to the wrapped backend. Reading through
                        // this object could bring in generated defaults that are not stored, and
                        // this class's own delete operation, if it has one, does not run here.
                        const ObjectList found = backend.wrapped_get(member.prefix, filter);
                        return backend.wrapped().call(std::string(member.prefix) + "_deleteObjects",
                                                      {objects::serialize(found)});
                      }});
    }
  }
}

}  // namespace extended_family

using extended_family::add_family;

// The list is built on first use and must not change afterwards, because the operation rows hold
// references to its elements and to their creates and deletes. The first call has to come after
// the parameter lists at the top of the namespace are initialised, since make_members() copies
// them.
const std::vector<FamilyMember>& extended_config_data_members() {
  static const std::vector<FamilyMember> members = extended_family::make_members();
  return members;
}

// Normalises the shapes a call can return. A plain value that is neither list nor map, such as
// null, gives an empty list, so a call that returns nothing can be treated as one that found
// nothing.
ObjectList objects_of(const ObjectValue& value) {
  if (value.is_value()) {
    if (!value.value().is_list() && !value.value().is_map()) return {};
    return objects::deserialize(value.value()).objects();
  }
  if (value.is_list()) {
    ObjectList out;
    // Items may be objects and transport maps mixed in one list, and their order is kept. An item
    // that is neither, or a map that does not deserialise to a single object, is dropped without
    // an error.
    for (const ObjectValue& item : value.list()) {
      if (item.is_object()) {
        out.push_back(item.object());
      } else if (item.is_value() && item.value().is_map()) {
        ObjectValue object = objects::deserialize(item.value());
        if (object.is_object()) out.push_back(object.object());
      }
    }
    return out;
  }
  return value.objects();
}

const Map& ExtendedConfigDataBackend::extended_config_data_option_defaults() {
  static const Map defaults{{"addProductOnClientDefaults", false},   {"addProductPropertyStateDefaults", false},
                            {"addConfigStateDefaults", false},       {"deleteConfigStateIfDefault", false},
                            {"returnObjectsOnUpdateAndCreate", false}, {"addDependentProductOnClients", false},
                            {"processProductOnClientSequence", false}};
  return defaults;
}

ExtendedConfigDataBackend::ExtendedConfigDataBackend(Backend& backend, const Value& overwrite, const Map& options,
                                                     BackendLinks links)
    : ExtendedConfigDataBackend(backend, overwrite, options, std::move(links),
                                extended_config_data_option_defaults()) {}

// Takes the option defaults as a parameter so that a derived class can supply its own set; the
// public constructor delegates here with the seven standard ones.
ExtendedConfigDataBackend::ExtendedConfigDataBackend(Backend& backend, const Value& overwrite, const Map& options,
                                                     BackendLinks links, const Map& option_defaults)
    : ExtendedBackend(backend, overwrite, options, std::move(links), option_defaults) {
  // The operation is looked up before it is called, so a wrapped backend without hardware support
  // can still be used and the current hardware descriptions stay untouched.
  if (backend.find_operation("auditHardware_getConfig") != nullptr) {
    const Value config = objects::to_value(backend.call("auditHardware_getConfig"));
    // A result that is not a list is replaced by an empty one, so in that case the process-wide
    // descriptions are set to empty, not kept.
    objects::set_hardware_config(config.is_list() ? config.as_list() : List{});
  }
}

std::string ExtendedConfigDataBackend::text() const {
  return fmt::format("<{}(configDataBackend={})>", class_name(), wrapped().text());
}

bool ExtendedConfigDataBackend::option(std::string_view name) const { return types::forceBool(options().get(name)); }

const OperationTable& ExtendedConfigDataBackend::operations() const { return extended_config_data_operations(); }

const OperationTable& ExtendedConfigDataBackend::extended_config_data_operations() {
  // Built once, on the first call, and used by every instance. The rows therefore hold no instance
  // state and must take the backend from their argument on each call.
  static const OperationTable table = [] {
    std::vector<Operation> rows;
    add_family(rows);
    rows.push_back({{"auditHardwareOnHost_updateObject", {{"auditHardwareOnHost"}}},
                    [](Backend& b, types::BoundValues& a) -> ObjectValue {
                      const ObjectPtr finding =
                          objects::forceObjectClass(a[0], objects::get_object_type("AuditHardwareOnHost"));
                      // Overwrites whatever lastseen and state the caller supplied, and must come
                      // before the write, which serialises the object. These are two of the
                      // attributes that hardware_filter() ignores.
                      finding->set("lastseen", Value(util::timestamp()));
                      finding->set("state", Value(1));
                      return extended_family::extended_of(b).wrapped_write("auditHardwareOnHost", "_updateObject",
                                                                           *finding);
                    },
                    "Updates the finding as seen now and current."});
    add_config_state_rules(rows);
    add_product_rules(rows);
    add_rename_rules(rows);
    add_licence_rules(rows);
    return OperationTable(&backend_operations(), std::move(rows));
  }();
  return table;
}

// The attribute list is the single positional argument and the filter travels as keywords; an
// empty list asks for all attributes. This bypasses the operations of this class, so it shows only
// what the wrapped backend itself reports.
ObjectList ExtendedConfigDataBackend::wrapped_get(std::string_view prefix, const Map& filter, const List& attributes) {
  return objects_of(wrapped().call(std::string(prefix) + "_getObjects", {Value(attributes)}, filter));
}

// Has the same call shape as wrapped_get() but dispatches by name on this object, so an operation
// this class defines for the type takes effect, including one that generates defaults.
ObjectList ExtendedConfigDataBackend::own_get(std::string_view prefix, const Map& filter, const List& attributes) {
  return objects_of(call(std::string(prefix) + "_getObjects", {Value(attributes)}, filter));
}

// Passes no positional argument, so `_getIdents` uses its default "unicode" format. The result is
// read as a list without a check, which the generated row guarantees by returning a list even when
// nothing matches.
types::StringList ExtendedConfigDataBackend::own_idents(std::string_view prefix, const Map& filter) {
  types::StringList out;
  const Value idents = objects::to_value(call(std::string(prefix) + "_getIdents", {}, filter));
  for (const Value& ident : idents.as_list()) {
    out.push_back(types::to_text(ident));
  }
  return out;
}

// The operation name includes its leading underscore: "host" and "_insertObject" make
// "host_insertObject". The write skips this object's operation of the same name, so rules attached
// to that one do not run.
ObjectValue ExtendedConfigDataBackend::wrapped_write(std::string_view prefix, std::string_view operation,
                                                     const BaseObject& object) {
  return wrapped().call(fmt::format("{}{}", prefix, operation), {objects::serialize(object)});
}

}  // namespace kelm::legacy::backend
