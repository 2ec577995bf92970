/*
 * Checks and prepares configuration objects before an insert, update, read or delete, and removes
 * the objects that depend on deleted ones. A static table with one row per object type holds the
 * rules; run_checks and run_cascade find the row by its prefix and carry it out. Lookups and
 * dependent deletes go through the context backend by operation name, such as "config_getObjects".
 * insert_object, update_object and delete_objects do not store or remove the given objects
 * themselves but return them in prepared form. The operation table at the end is generated from
 * the same rows, plus log, credential and hardware-audit operations.
 */
#include "legacy/backend/config_data_backend.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/objects/audit_hardware.hpp"
#include "common/objects/force_object.hpp"
#include "common/objects/object_class.hpp"
#include "common/objects/object_registry.hpp"
#include "common/types/force.hpp"
#include "legacy/backend/credentials.hpp"
#include "legacy/backend/hardware_config.hpp"
#include "legacy/backend/log_files.hpp"
#include "legacy/util/errors.hpp"
#include "legacy/util/host_names.hpp"
#include "legacy/util/settings.hpp"

namespace kelm::legacy::backend {

using objects::BaseObject;
using objects::ObjectList;
using objects::ObjectPtr;
using objects::ObjectValue;
using types::List;
using types::Map;
using types::Value;

namespace {

// What one check of an insert or update asks of the object.
enum class CheckKind {
  // A looked-up object exists (only while the integrity checks are on).
  exists,
  // One of `attributes` is set, else BackendBadValueError `message`.
  any_set,
  // "installed" needs both versions; any other status clears them.
  installed_versions,
  // The hardware class has attributes in the hardware-audit configuration.
  hardware_class,
  // The device of a finding is inserted through the context.
  hardware_device,
};

// The kind decides which of the other fields run_checks reads; the rest stay empty. Rows fill
// these fields by position, so their order here must not change.
struct Check {
  CheckKind kind;
  // exists: the looked-up type, its attributes matched to the object's (looked-up <- own).
  std::string_view type = {};
  // In the configState row, {"id", "configId"} means: find a config whose id equals this object's
  // configId. With several pairs, one single candidate has to match them all.
  std::vector<std::pair<std::string_view, std::string_view>> match = {};
  // exists: runs only when this attribute is set.
  std::string_view when_set = {};
  std::vector<std::string_view> attributes = {};
  // "{attribute}" stands for the object's attribute in its text form.
  std::string_view message = {};
};

// Where a filter value of a cascade step comes from.
enum class From { attribute, object_type, constant };

// One entry of the filter sent to the dependent type. `key` is an attribute of that dependent
// type; `what` is the attribute to read from the deleted object, or the literal text for a
// constant, and stays empty for object_type.
struct Term {
  std::string_view key;
  From from;
  std::string_view what = {};
};

struct CascadeStep {
  // Runs only for objects of this class or one derived from it; empty: always.
  std::string_view when_class = {};
  // Must be the prefix of a row in type_rows, because PendingDeletes::add looks up its class there
  // and an unknown prefix throws.
  std::string_view type;
  std::vector<Term> filter;
  // The filter's attribute terms list the values of all objects at once; nothing for an empty list.
  bool whole_list = false;
  // Refuses the deletion with this message ("{ids}", "{records}") when anything is found.
  std::string_view refusal = {};
  // The attribute whose values "{ids}" lists.
  std::string_view ids_of = {};
};

// host adds a step after the table's cascade, releasing licenses bound to deleted clients; product
// replaces the table's cascade with delete_products.
enum class Special { none, host, product };

struct TypeRow {
  std::string_view prefix;
  std::string_view class_name;
  std::vector<Check> insert_checks = {};
  // Empty means that an update only forces the object to its class. The insert checks are not
  // inherited: a type that needs a check on both, like productOnDepot, lists it twice.
  std::vector<Check> update_checks = {};
  std::vector<CascadeStep> cascade = {};
  Special special = Special::none;
  // False lets a read through without testFilterAndAttributes, so for the two hardware types any
  // attribute name or filter key is accepted here.
  bool validate_reads = true;
};

// All three attributes have to match one product, so a product with the right id but another
// package version does not satisfy this check.
const Check kProductExists{CheckKind::exists,
                           "product",
                           {{"id", "productId"}, {"productVersion", "productVersion"}, {"packageVersion", "packageVersion"}},
                           {},
                           {},
                           "Product with id '{productId}', productVersion '{productVersion}', packageVersion "
                           "'{packageVersion}' not found"};
const Check kHardwareClass{CheckKind::hardware_class};

// Every prefix-driven step depends on this table: a new row also gives its type the five generated
// operations and an entry in config_data_types. The string views point at literals, so they stay
// valid for the whole run.
const std::vector<TypeRow>& type_rows() {
  static const std::vector<TypeRow> rows{
      {"host", "Host", {}, {},
       {
           {{}, "objectToGroup", {{"groupType", From::constant, "HostGroup"}, {"objectId", From::attribute, "id"}}},
           {"KelmClient", "productOnClient", {{"clientId", From::attribute, "id"}}},
           {"KelmDepotserver", "productOnDepot", {{"depotId", From::attribute, "id"}}},
           {{}, "productPropertyState", {{"objectId", From::attribute, "id"}}},
           {{}, "configState", {{"objectId", From::attribute, "id"}}},
           {"KelmClient", "auditSoftwareOnClient", {{"clientId", From::attribute, "id"}}},
           {{}, "auditHardwareOnHost", {{"hostId", From::attribute, "id"}}},
           {"KelmClient", "licenseOnClient", {{"clientId", From::attribute, "id"}}},
       },
       Special::host},
      {"config", "Config", {}, {}, {{{}, "configState", {{"configId", From::attribute, "id"}}, true}}},
      {"configState", "ConfigState",
       {{CheckKind::exists, "config", {{"id", "configId"}}, {}, {}, "Config with id '{configId}' not found"}}},
      {"product", "Product", {}, {}, {}, Special::product},
      {"productProperty", "ProductProperty", {kProductExists}},
      {"productDependency", "ProductDependency",
       {{CheckKind::any_set, {}, {}, {}, {"requiredAction", "requiredInstallationStatus"},
         "Either a required action or a required installation status must be given"},
        kProductExists}},
      {"productOnDepot", "ProductOnDepot", {kProductExists}, {kProductExists}},
      {"productOnClient", "ProductOnClient", {{CheckKind::installed_versions}}},
      {"productPropertyState", "ProductPropertyState",
       {{CheckKind::exists, "productProperty", {{"productId", "productId"}, {"propertyId", "propertyId"}}, {}, {},
         "ProductProperty with id '{propertyId}' for product '{productId}' not found"}}},
      {"group", "Group",
       {{CheckKind::exists, "group", {{"id", "parentGroupId"}}, "parentGroupId", {},
         "Parent group '{parentGroupId}' of group '{id}' not found"}},
       {},
       {{{}, "objectToGroup", {{"groupType", From::object_type}, {"groupId", From::attribute, "id"}}}}},
      {"objectToGroup", "ObjectToGroup"},
      {"licenseContract", "LicenseContract"},
      {"softwareLicense", "SoftwareLicense",
       {{CheckKind::any_set, {}, {}, {}, {"licenseContractId"}, "License contract missing"},
        {CheckKind::exists, "licenseContract", {{"id", "licenseContractId"}}, {}, {},
         "License contract with id '{licenseContractId}' not found"}},
       {},
       {{{}, "softwareLicenseToLicensePool", {{"softwareLicenseId", From::attribute, "id"}}, true}}},
      {"licensePool", "LicensePool", {}, {},
       {{{}, "softwareLicenseToLicensePool", {{"licensePoolId", From::attribute, "id"}}, true,
         "Refusing to delete license pool(s) {ids}, one ore more licenses/keys refer to pool: {records}", "id"},
        {{}, "auditSoftwareToLicensePool", {{"licensePoolId", From::attribute, "id"}}, true}}},
      {"softwareLicenseToLicensePool", "SoftwareLicenseToLicensePool",
       {{CheckKind::exists, "softwareLicense", {{"id", "softwareLicenseId"}}, {}, {},
         "Software license with id '{softwareLicenseId}' not found"},
        {CheckKind::exists, "licensePool", {{"id", "licensePoolId"}}, {}, {},
         "License with id '{licensePoolId}' not found"}},
       {},
       {{{}, "licenseOnClient", {{"softwareLicenseId", From::attribute, "softwareLicenseId"}}, true,
         "Refusing to delete softwareLicenseToLicensePool(s), one ore more licenses in use: {records}"}}},
      {"licenseOnClient", "LicenseOnClient"},
      {"auditSoftware", "AuditSoftware"},
      {"auditSoftwareToLicensePool", "AuditSoftwareToLicensePool"},
      {"auditSoftwareOnClient", "AuditSoftwareOnClient"},
      {"auditHardware", "AuditHardware", {kHardwareClass}, {kHardwareClass}, {}, Special::none, false},
      {"auditHardwareOnHost", "AuditHardwareOnHost", {kHardwareClass, {CheckKind::hardware_device}}, {kHardwareClass},
       {}, Special::none, false},
  };
  return rows;
}

// The match is exact and case-sensitive. An unknown prefix throws, so callers can use the returned
// reference without a test.
const TypeRow& row_of(std::string_view prefix) {
  for (const TypeRow& row : type_rows()) {
    if (row.prefix == prefix) return row;
  }
  throw exceptions::BackendBadValueError(fmt::format("Unknown object type '{}'", prefix));
}

const objects::ObjectClass& class_of(const TypeRow& row) { return objects::get_object_type(row.class_name); }

// `message` with each "{attribute}" replaced by the object's attribute in its text form.
std::string fill_in(std::string_view message, const BaseObject& object) {
  // For "Config with id '{configId}' not found" and configId "a.b", the text up to the brace is
  // copied, then "a.b", then the rest. Inserted values are not scanned for braces again, since the
  // search runs over the message and not over the output.
  std::string out;
  std::size_t pos = 0;
  while (pos < message.size()) {
    const std::size_t open = message.find('{', pos);
    const std::size_t close = open == std::string_view::npos ? open : message.find('}', open);
    // Covers both no further opening brace and one that is never closed; the remainder is then
    // copied as it stands.
    if (close == std::string_view::npos) {
      out += message.substr(pos);
      break;
    }
    out += message.substr(pos, open - pos);
    out += types::to_text(object.get(message.substr(open + 1, close - open - 1)));
    pos = close + 1;
  }
  return out;
}

std::string records_text(const ObjectList& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ", ";
    out += records[i]->repr();
  }
  return out + "]";
}

// Null and the empty string count as unset; other values, false and 0 included, count as set.
bool is_set(const Value& value) { return !value.is_null() && !(value.is_string() && value.as_string().empty()); }

// The filter travels as keyword arguments, with the attribute list under the key "attributes"
// beside it. It is taken by value, so the caller's map stays as it was. An empty list asks for no
// particular attributes.
ObjectList context_get(Backend& context, std::string_view type, Map filter, List attributes = {}) {
  filter.insert_or_assign("attributes", Value(std::move(attributes)));
  return context.call(std::string(type) + "_getObjects", {}, std::move(filter)).objects();
}

// The deletes a cascade decided on, run only once every one of them is known: the backends below
// have no transactions, so what can be found out (reads, refusals, whether each object's transport
// form builds it again) is found out before the first delete.
class PendingDeletes {
 public:
  void add(std::string_view type, const ObjectList& found) {
    // Nothing found adds no step, so run never sends a delete for an empty list.
    if (found.empty()) return;
    Value transport = objects::to_value(ObjectValue(found));
    // The delete rebuilds the objects from this form; one that would not come back stops it now.
    const objects::ObjectClass& cls = class_of(row_of(type));
    for (const Value& item : transport.as_list()) (void)objects::forceObjectClass(item, cls);
    steps_.emplace_back(std::string(type), std::move(transport));
  }
  // Deletes run in the order they were added. The transport values are moved out on the way, so a
  // planned set can be run only once.
  void run(Backend& context) {
    for (auto& [type, transport] : steps_) context.call(type + "_deleteObjects", {std::move(transport)});
    steps_.clear();
  }

 private:
  // A type may occur more than once: deleting two products can add two separate productProperty
  // steps.
  std::vector<std::pair<std::string, Value>> steps_;
};

}  // namespace

const std::vector<ConfigDataType>& config_data_types() {
  static const std::vector<ConfigDataType> types = [] {
    std::vector<ConfigDataType> out;
    for (const TypeRow& row : type_rows()) out.push_back({row.prefix, row.class_name});
    return out;
  }();
  return types;
}

// Starts from a copy of the base defaults and sets one more key, so the integrity checks are on
// unless the options say otherwise.
const Map& ConfigDataBackend::config_data_option_defaults() {
  static const Map defaults = [] {
    Map map = Backend::backend_option_defaults();
    map.insert_or_assign("additionalReferentialIntegrityChecks", Value(true));
    return map;
  }();
  return defaults;
}

ConfigDataBackend::ConfigDataBackend(const Map& options, BackendLinks links)
    : ConfigDataBackend(options, std::move(links), config_data_option_defaults()) {}

// The caller chooses the defaults handed to the base class; the two-argument constructor above
// passes this class's own.
ConfigDataBackend::ConfigDataBackend(const Map& options, BackendLinks links, const Map& option_defaults)
    : Backend(options, std::move(links), option_defaults) {
  Value depot_id;
  for (const auto& [key, value] : options) {
    // Keys are compared in lower case without underscores, so "maxLogSize" and "max_log_size" both
    // reach "maxlogsize". Keys that match no branch are passed over here.
    std::string option = types::lower_text(key);
    option.erase(std::remove(option.begin(), option.end(), '_'), option.end());
    if (option == "audithardwareconfigfile") {
      audit_hardware_config_file_ = types::forceFilename(value);
    } else if (option == "audithardwareconfiglocalesdir") {
      audit_hardware_config_locales_dir_ = types::forceString(value);
    } else if (option == "kelmpasswdfile") {
      passwd_file_ = types::forceString(value);
    } else if (option == "depotid" || option == "serverid") {
      // Two spellings set the same value; if both are given, the one met last in the loop wins. It
      // is kept raw until the loop ends, because the fallback below applies only when neither gave
      // a usable value.
      depot_id = value;
    } else if (option == "maxlogsize") {
      max_log_size_ = types::forceInt(value);
    } else if (option == "keeprotatedlogs") {
      keep_rotated_logs_ = types::forceInt(value);
    }
  }
  // A null or empty id counts as not given and is replaced by this machine's host name. The
  // fallback passes through forceHostId as well, so depot_id_ always has the form that function
  // enforces.
  if (!depot_id.truthy()) depot_id = Value(util::getfqdn());
  depot_id_ = types::forceHostId(depot_id);
  log_group_ = util::legacy_settings().KELM_ADMIN_GROUP;
}

// The result is nested under "log": the size limit, the number of rotated files kept, and the
// names from log_types without their flag for needing an id.
Map ConfigDataBackend::backend_getSystemConfiguration() const {
  List types;
  for (const auto& [name, needs_id] : log_types()) types.emplace_back(std::string(name));
  return Map{{"log", Map{{"size_limit", max_log_size_}, {"keep_rotated", keep_rotated_logs_}, {"types", std::move(types)}}}};
}

// Read from the options at each call under this exact key; the constructor's loose spelling does
// not apply to it.
bool ConfigDataBackend::integrity_checks() const {
  return types::forceBool(options().get("additionalReferentialIntegrityChecks"));
}

// Checks names only, not filter values: each requested attribute and each filter key must be one
// the class can have. The first unknown name throws BackendBadValueError.
void ConfigDataBackend::testFilterAndAttributes(const objects::ObjectClass& cls, const Value& attributes,
                                                const Map& filter) {
  const bool no_attributes = attributes.is_null() || (attributes.is_list() && attributes.as_list().empty());
  if (no_attributes && filter.empty()) return;
  const std::vector<std::string>& allowed = objects::get_possible_class_attributes(cls);
  const auto check = [&](const std::string& name) {
    // "type" is accepted for every class, although it need not be in the list of class attributes.
    if (name == "type" || std::find(allowed.begin(), allowed.end(), name) != allowed.end()) return;
    throw exceptions::BackendBadValueError(fmt::format("Class {} has no attribute '{}'", cls.name(), name));
  };
  if (!no_attributes) {
    for (const std::string& name : types::forceUnicodeList(attributes)) check(name);
  }
  for (const auto& [key, value] : filter) check(key);
}

// Runs the row's checks in their listed order and stops at the first that throws. That order
// matters: softwareLicense tests that a contract id is set before looking the contract up, so a
// missing id gets its own message.
void ConfigDataBackend::run_checks(const BaseObject& object, std::string_view prefix, bool insert) {
  const TypeRow& row = row_of(prefix);
  for (const Check& check : insert ? row.insert_checks : row.update_checks) {
    switch (check.kind) {
      case CheckKind::exists: {
        // Switching the option off skips only these lookups; any_set and hardware_class still
        // apply.
        if (!integrity_checks()) break;
        // A group without a parentGroupId is a top-level group, so there is nothing to look up.
        if (!check.when_set.empty() && !is_set(object.get(check.when_set))) break;
        Map filter;
        List attributes;
        for (const auto& [theirs, own] : check.match) {
          filter.insert_or_assign(std::string(theirs), object.get(own));
          // Requests just the attributes compared below, which keeps the lookup small. An
          // attribute added to the comparison has to be requested here too.
          attributes.emplace_back(std::string(theirs));
        }
        // The filter narrows the read; the comparison is exact, whatever the answering backend's rules.
        const ObjectList found = context_get(context(), check.type, filter, attributes);
        const bool exists = std::any_of(found.begin(), found.end(), [&](const ObjectPtr& candidate) {
          return std::all_of(check.match.begin(), check.match.end(), [&](const auto& pair) {
            return types::to_text(candidate->get(pair.first)) == types::to_text(object.get(pair.second));
          });
        });
        if (!exists) throw exceptions::BackendReferentialIntegrityError(fill_in(check.message, object));
        break;
      }
      case CheckKind::any_set:
        // One set attribute is enough: a product dependency with only requiredAction passes, one
        // with neither attribute throws.
        if (std::none_of(check.attributes.begin(), check.attributes.end(),
                         [&](std::string_view name) { return is_set(object.get(name)); })) {
          throw exceptions::BackendBadValueError(std::string(check.message));
        }
        break;
      // `object` is const here, while this rule may have to clear versions, so insert_object
      // applies it before calling run_checks.
      case CheckKind::installed_versions:
        break;  // changes the object: run by the caller
      case CheckKind::hardware_class: {
        const Value& hardware_class = object.get("hardwareClass");
        const Map attributes = objects::hardware_attributes(objects::get_object_type("AuditHardware"));
        const Value* found = attributes.find(types::to_text(hardware_class));
        // A class that is absent from the configuration and one with an empty attribute set are
        // refused alike.
        if (found == nullptr || !found->truthy()) {
          throw exceptions::ValueError(fmt::format(
              "Attributes for hardware class '{}' not found, please check hwaudit.conf", types::to_text(hardware_class)));
        }
        break;
      }
      case CheckKind::hardware_device:
        // This check writes: the device is inserted before the finding is handed back to the
        // caller. In the auditHardwareOnHost row it stands after hardware_class, so an unknown
        // class throws before any device is written.
        context().call("auditHardware_insertObject", {objects::to_value(ObjectValue(objects::toAuditHardware(object)))});
        break;
    }
  }
}

// Forces the input to the row's class, fills in defaults, settles the version rule and then runs
// the checks. The order counts, because the checks must see the values that will be stored. The
// caller gets the prepared object back and has to use that one rather than its input.
ObjectPtr ConfigDataBackend::insert_object(std::string_view prefix, const ObjectValue& object) {
  const TypeRow& row = row_of(prefix);
  ObjectPtr forced = objects::forceObjectClass(object, class_of(row));
  forced->setDefaults();
  const bool versions = std::any_of(row.insert_checks.begin(), row.insert_checks.end(),
                                    [](const Check& c) { return c.kind == CheckKind::installed_versions; });
  if (versions) {
    // Defaults are already filled in at this point, so a status the caller left out is judged by
    // its default value.
    if (types::to_text(forced->get("installationStatus")) == "installed") {
      if (!is_set(forced->get("productVersion")) || !is_set(forced->get("packageVersion"))) {
        throw exceptions::BackendReferentialIntegrityError(fill_in(
            "Cannot set installationStatus for product '{productId}', client '{clientId}' to 'installed' without "
            "productVersion and packageVersion",
            *forced));
      }
    } else {
      // A status other than "installed" cannot keep versions: an object arriving with
      // productVersion "1.0" and such a status leaves with both versions null.
      forced->store(*forced->field_index("productVersion"), Value());
      forced->store(*forced->field_index("packageVersion"), Value());
    }
  }
  run_checks(*forced, prefix, true);
  return forced;
}

// Unlike an insert, no defaults are filled in, so an attribute the caller left out is not turned
// into a default value that would overwrite a stored one.
ObjectPtr ConfigDataBackend::update_object(std::string_view prefix, const ObjectValue& object) {
  ObjectPtr forced = objects::forceObjectClass(object, class_of(row_of(prefix)));
  run_checks(*forced, prefix, false);
  return forced;
}

void ConfigDataBackend::check_get_objects(std::string_view prefix, const Value& attributes, const Map& filter) const {
  const TypeRow& row = row_of(prefix);
  if (row.validate_reads) testFilterAndAttributes(class_of(row), attributes, filter);
}

// Runs the cascade for the given objects and returns them in their forced form. A refusal throws
// before anything is deleted, so a caller that removes the objects itself should do so only after
// this returns.
ObjectList ConfigDataBackend::delete_objects(std::string_view prefix, const ObjectValue& objects) {
  ObjectList forced = objects::forceObjectClassList(objects, class_of(row_of(prefix)));
  run_cascade(prefix, forced);
  return forced;
}

// Works in two phases: every step is first read and planned, then all planned deletes run
// together. A refusal found in a late step therefore still leaves the dependent objects of the
// earlier steps in place.
void ConfigDataBackend::run_cascade(std::string_view prefix, const ObjectList& objects) {
  const TypeRow& row = row_of(prefix);
  if (row.special == Special::product) {
    delete_products(objects);
    return;
  }
  const auto filter_of = [](const CascadeStep& step, const std::vector<const BaseObject*>& sources) {
    Map filter;
    for (const Term& term : step.filter) {
      switch (term.from) {
        case From::constant:
          filter.insert_or_assign(std::string(term.key), Value(std::string(term.what)));
          break;
        // Takes the type of the first source only, so it suits steps that run per object; over a
        // whole list, one type would stand for all of them.
        case From::object_type:
          filter.insert_or_assign(std::string(term.key), Value(std::string(sources.front()->getType())));
          break;
        case From::attribute:
          // A per-object step sends the plain value, such as clientId "a". A whole-list step sends
          // a list even for one object, such as configId ["a"], and one read then covers all
          // sources.
          if (sources.size() == 1 && !step.whole_list) {
            filter.insert_or_assign(std::string(term.key), sources.front()->get(term.what));
          } else {
            List values;
            for (const BaseObject* source : sources) values.push_back(source->get(term.what));
            filter.insert_or_assign(std::string(term.key), Value(std::move(values)));
          }
          break;
      }
    }
    return filter;
  };
  PendingDeletes pending;
  const auto plan_step = [&](const CascadeStep& step, const std::vector<const BaseObject*>& sources) {
    const ObjectList found = context_get(context(), step.type, filter_of(step, sources));
    // A step with a refusal never deletes anything: it either throws or does nothing.
    if (!step.refusal.empty()) {
      if (found.empty()) return;
      List ids;
      for (const BaseObject* source : sources) {
        if (!step.ids_of.empty()) ids.push_back(source->get(step.ids_of));
      }
      std::string message(step.refusal);
      if (const auto at = message.find("{ids}"); at != std::string::npos) message.replace(at, 5, types::repr(Value(ids)));
      if (const auto at = message.find("{records}"); at != std::string::npos) message.replace(at, 9, records_text(found));
      throw exceptions::BackendReferentialIntegrityError(message);
    }
    pending.add(step.type, found);
  };

  // Steps over the whole list run once (refusals first).
  std::vector<const BaseObject*> all;
  // Borrowed pointers; `objects` owns the objects and outlives this vector.
  for (const ObjectPtr& object : objects) all.push_back(object.get());
  for (const CascadeStep& step : row.cascade) {
    // An empty input must not reach the read, where the filter would carry an empty list of
    // values.
    if (step.whole_list && !all.empty()) plan_step(step, all);
  }
  for (const ObjectPtr& object : objects) {
    for (const CascadeStep& step : row.cascade) {
      if (step.whole_list) continue;
      // The class test includes subclasses, so a step for KelmDepotserver also runs for objects of
      // classes derived from it. An empty when_class applies to every object of the row.
      if (!step.when_class.empty() && !object->objectClass().is_subclass_of(objects::get_object_type(step.when_class))) {
        continue;
      }
      plan_step(step, {object.get()});
    }
  }
  // Nothing has been changed up to here. The license release below writes too, so it has to wait
  // until all planning has succeeded.
  pending.run(context());
  if (row.special != Special::host) return;
  for (const ObjectPtr& object : objects) {
    if (object->objectClass().is_subclass_of(objects::get_object_type("KelmClient"))) clear_bound_licenses(*object);
  }
}

// Licenses outlive the host they were bound to: the binding is cleared and the license is kept.
void ConfigDataBackend::clear_bound_licenses(const BaseObject& host) {
  // No attribute list is given, so the licenses are read without narrowing their attributes. That
  // matters because the whole object is sent back through an insert below.
  for (const ObjectPtr& license : context_get(context(), "softwareLicense", Map{{"boundToHost", host.get("id")}})) {
    // The filter narrows the read; only licences bound to exactly this host change.
    if (types::to_text(license->get("boundToHost")) != types::to_text(host.get("id"))) continue;
    license->store(*license->field_index("boundToHost"), Value());
    context().call("softwareLicense_insertObject", {objects::to_value(ObjectValue(license))});
  }
}

// Some dependants belong to one exact version, others to the product id as a whole. The first kind
// goes with each deleted version; the second goes only when no version of the product would
// remain, which is why the deletions are grouped by id first.
void ConfigDataBackend::delete_products(const ObjectList& products) {
  // product id -> product version -> package versions being deleted, in the order first seen.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> deleting;
  PendingDeletes pending;
  for (const ObjectPtr& product : products) {
    const std::string id = types::to_text(product->get("id"));
    const Value& product_version = product->get("productVersion");
    const Value& package_version = product->get("packageVersion");
    // A linear search keeps the ids in the order first seen, so the deletes are planned in the
    // same order as the input.
    auto entry = std::find_if(deleting.begin(), deleting.end(), [&](const auto& e) { return e.first == id; });
    if (entry == deleting.end()) entry = deleting.insert(deleting.end(), {id, {}});
    entry->second.emplace_back(types::to_text(product_version), types::to_text(package_version));
    const Map filter{{"productId", product->get("id")},
                     {"productVersion", product_version},
                     {"packageVersion", package_version}};
    // These carry product and package version themselves, so the filter picks exactly the entries
    // of the version being deleted.
    for (const std::string_view type : {"productProperty", "productDependency", "productOnDepot"}) {
      pending.add(type, context_get(context(), type, filter));
    }
  }
  for (const auto& [id, versions] : deleting) {
    const ObjectList all_versions =
        context_get(context(), "product", Map{{"id", id}}, List{"id", "productVersion", "packageVersion"});
    // True when each stored version is also being deleted. With 1.0-1 and 1.0-2 stored, deleting
    // only 1.0-1 gives false and the id-wide dependants stay; deleting both in one call gives
    // true. An empty result is true as well.
    const bool none_remains = std::all_of(all_versions.begin(), all_versions.end(), [&](const ObjectPtr& p) {
      if (types::to_text(p->get("id")) != id) return true;  // the filter narrows; the comparison is exact
      const std::pair<std::string, std::string> version{types::to_text(p->get("productVersion")),
                                                        types::to_text(p->get("packageVersion"))};
      return std::find(versions.begin(), versions.end(), version) != versions.end();
    });
    if (!none_remains) continue;
    // These are selected by product id without a version, so removing them earlier would also hit
    // the versions that remain.
    const std::pair<std::string_view, Map> dependants[] = {
        {"objectToGroup", Map{{"groupType", "ProductGroup"}, {"objectId", id}}},
        {"productOnClient", Map{{"productId", id}}},
        {"productPropertyState", Map{{"productId", id}}},
    };
    for (const auto& [type, filter] : dependants) pending.add(type, context_get(context(), type, filter));
  }
  pending.run(context());
}

const OperationTable& ConfigDataBackend::operations() const { return config_data_operations(); }

// Built once, on the first call, and shared by all instances. The handlers therefore hold no
// backend: each receives the one it is called on as an argument. They capture the prefix by value,
// since the local string ends with each loop pass.
const OperationTable& ConfigDataBackend::config_data_operations() {
  static const OperationTable table = [] {
    std::vector<Operation> own;
    for (const TypeRow& row : type_rows()) {
      const std::string prefix(row.prefix);
      // A cast to a reference throws std::bad_cast if the backend is not a ConfigDataBackend, so a
      // handler never goes on with a wrong type.
      const auto self = [](Backend& b) -> ConfigDataBackend& { return dynamic_cast<ConfigDataBackend&>(b); };
      own.push_back({{prefix + "_insertObject", {{"obj"}}},
                     [prefix, self](Backend& b, types::BoundValues& a) -> ObjectValue {
                       // The prepared object is dropped here: the operation at this level only
                       // validates and returns null.
                       self(b).insert_object(prefix, a[0]);
                       return Value();
                     }});
      own.push_back({{prefix + "_updateObject", {{"obj"}}},
                     [prefix, self](Backend& b, types::BoundValues& a) -> ObjectValue {
                       self(b).update_object(prefix, a[0]);
                       return Value();
                     }});
      // Names are checked and an empty list comes back, since this class holds no objects itself.
      // Filter entries arrive as keywords, apart from the attribute list.
      own.push_back({{prefix + "_getObjects", {{"attributes", List{}}}, std::nullopt, "filter"},
                     [prefix, self](Backend& b, types::BoundValues& a) -> ObjectValue {
                       self(b).check_get_objects(prefix, a[0], a.keywords);
                       return ObjectValue(ObjectList{});
                     }});
      own.push_back({{prefix + "_getHashes", {{"attributes", List{}}}, std::nullopt, "filter"},
                     [prefix](Backend& b, types::BoundValues& a) -> ObjectValue {
                       // This backend's own read (a subclass's), not the context's.
                       List hashes;
                       // Passes the attributes and filter on unchanged, so the name checks of the
                       // read apply to hashes too.
                       for (const ObjectPtr& object : b.call(prefix + "_getObjects", {a[0]}, a.keywords).objects()) {
                         hashes.emplace_back(object->toHash());
                       }
                       return Value(std::move(hashes));
                     }});
      own.push_back({{prefix + "_deleteObjects", {{"objs"}}},
                     [prefix, self](Backend& b, types::BoundValues& a) -> ObjectValue {
                       // The cascade still runs at this level, so dependent objects are deleted
                       // through the context although the given objects themselves are not.
                       self(b).delete_objects(prefix, a[0]);
                       return Value();
                     }});
    }
    const auto empty = [](Backend&, types::BoundValues&) -> ObjectValue { return Value(); };
    const auto echo = [](Backend&, types::BoundValues& a) -> ObjectValue { return a[0]; };
    const auto self = [](Backend& b) -> ConfigDataBackend& { return dynamic_cast<ConfigDataBackend&>(b); };
    // Only logType and data are required. Size limit, rotation count and group come from this
    // backend's settings and not from the caller.
    own.push_back({{"log_write", {{"logType"}, {"data"}, {"objectId", Value()}, {"append", false}}},
                   [self](Backend& b, types::BoundValues& a) -> ObjectValue {
                     ConfigDataBackend& backend = self(b);
                     write_log(a[0], a[1], a[2], a[3],
                               {backend.max_log_size(), backend.keep_rotated_logs(), backend.log_group()});
                     return Value();
                   }});
    own.push_back({{"log_read", {{"logType"}, {"objectId", Value()}, {"maxSize", 0}}},
                   [](Backend&, types::BoundValues& a) -> ObjectValue { return Value(read_log(a[0], a[1], a[2])); }});
    own.push_back({{"backend_getSystemConfiguration"}, [self](Backend& b, types::BoundValues&) -> ObjectValue {
                     return Value(self(b).backend_getSystemConfiguration());
                   }});
    own.push_back({{"user_getCredentials", {{"username", "wexfold"}, {"hostId", Value()}}},
                   [self](Backend& b, types::BoundValues& a) -> ObjectValue {
                     return Value(user_get_credentials(self(b), a[0], a[1]));
                   }});
    own.push_back({{"user_setCredentials", {{"username"}, {"password"}}},
                   [self](Backend& b, types::BoundValues& a) -> ObjectValue {
                     user_set_credentials(self(b), a[0], a[1]);
                     return Value();
                   }});
    // Without a language the argument is null and is handed on that way; the configuration file
    // and the locales directory are those set in the constructor.
    own.push_back({{"auditHardware_getConfig", {{"language", Value()}}},
                   [self](Backend& b, types::BoundValues& a) -> ObjectValue {
                     const ConfigDataBackend& backend = self(b);
                     return Value(read_audit_hardware_config(backend.audit_hardware_config_file(),
                                                             backend.audit_hardware_config_locales_dir(), a[0]));
                   }});
    own.push_back({{"backend_createBase"}, empty});
    own.push_back({{"backend_deleteBase"}, empty});
    own.push_back({{"getKelmCACert"}, empty});
    own.push_back({{"host_getTLSCertificate", {{"hostId"}}}, empty});
    own.push_back({{"getData", {{"query"}}}, echo});
    own.push_back({{"getRawData", {{"query"}}}, echo});
    // The base table is linked by address and not copied, so it has to outlive this one.
    return OperationTable(&backend_operations(), std::move(own));
  }();
  return table;
}

}  // namespace kelm::legacy::backend
