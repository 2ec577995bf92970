/*
 * Stores hardware findings in two tables per hardware class: a device table with the attributes
 * that describe a device, and a config table that ties a device to a host through hardware_id.
 * Tables and attributes are derived from the configuration into a constant HardwareForm, which the
 * registration functions obtain once and share with their read, write and delete handlers. Reads
 * run class by class. Writing a finding first finds or adds its device and then rewrites or adds
 * the host's row; lists follow the same rule in batches. Class names are looked up in the form
 * before table names built from them reach SQL.
 */
#include "server/backend/objects/audit/audit_hardware.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/objects/audit_hardware.hpp"
#include "common/objects/force_object.hpp"
#include "common/objects/object_registry.hpp"
#include "common/objects/transport.hpp"
#include "common/types/force.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/hwaudit/hwaudit.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/queries.hpp"
#include "server/backend/mysql/statement.hpp"
#include "server/backend/objects/audit/audit_writes.hpp"

namespace vozarerid::backend::rpc {

namespace {

using kelm::objects::BaseObject;
using kelm::objects::ObjectClass;
using kelm::objects::ObjectList;
using kelm::objects::ObjectPtr;

kelm::logging::KELMLogger& hardware_log() { return kelm::logging::get_logger("vozarerid.backend.hardware"); }

// The columns of a finding's config row besides its instance attributes.
constexpr std::array<const char*, 4> kConfigColumns{"hostId", "state", "firstseen", "lastseen"};

// One class of the database form: its tables and attributes in configuration order.
struct HardwareClass {
  std::string name;
  // Holds one row per distinct device, shared by the hosts that have such a device.
  std::string device_table;
  // Holds one row per finding on a host; its hardware_id refers to the device table.
  std::string config_table;
  // Together they identify a device: findings equal in all of them, null counting as equal to
  // null, share a device row.
  std::vector<std::string> device_attributes;    // scope "g"
  // They belong to the finding on one host and, with the device and hostId, identify its config
  // row.
  std::vector<std::string> instance_attributes;  // scope "i"
};

// The classes of one backend, in configuration order. Built once with the backend and never
// changed, so a later read of the configuration (another language, a cleared cache) does not
// move the tables a running backend writes.
struct HardwareForm {
  // Code that groups objects by class keeps pointers to these elements, so the vector must stay
  // unchanged while the form is in use.
  std::vector<HardwareClass> classes;

  // The class named `name`; ValueError for any other, before a table name is built from it.
  const HardwareClass& configured_class(const std::string& name) const {
    // The comparison is exact, so a name in another letter case is refused as well.
    for (const HardwareClass& cls : classes) {
      if (cls.name == name) return cls;
    }
    throw kelm::exceptions::ValueError(fmt::format("Hardware class '{}' is not configured", name));
  }
};
using HardwareFormPtr = std::shared_ptr<const HardwareForm>;

HardwareForm derive_hardware_form(const Map& database_config) {
  HardwareForm form;
  for (const auto& [name, values] : database_config) {
    // A class "Example" gets the tables HARDWARE_DEVICE_EXAMPLE and HARDWARE_CONFIG_EXAMPLE, while
    // its name keeps its own spelling for comparisons and results.
    HardwareClass cls{name, "HARDWARE_DEVICE_" + kelm::types::upper_text(name),
                      "HARDWARE_CONFIG_" + kelm::types::upper_text(name), {}, {}};
    for (const auto& [attribute, description] : values.as_map()) {
      const Value* scope = description.find("Scope");
      // An attribute with no scope, or with one other than the two below, stays out of the form,
      // and so out of keys and conditions.
      if (scope == nullptr || !scope->is_string()) continue;
      if (scope->as_string() == "g") cls.device_attributes.push_back(attribute);
      if (scope->as_string() == "i") cls.instance_attributes.push_back(attribute);
    }
    form.classes.push_back(std::move(cls));
  }
  return form;
}

// The form of the configuration as read now. The form is kept per read of the class list, so the
// two hardware groups of one backend share one form.
HardwareFormPtr hardware_form(const hwaudit::ConfigFiles& files) {
  static std::mutex mutex;
  // Weak, so this cache does not keep an outdated class list alive.
  static std::weak_ptr<const List> source;
  static HardwareFormPtr form;
  // Fetched before the lock is taken; the mutex guards the two static pointers below.
  const std::shared_ptr<const List> current = hwaudit::get_audit_hardware_config(std::nullopt, files);
  const std::lock_guard lock(mutex);
  // The lists are compared by address. When the old list is gone, lock() gives null, which differs
  // from the current one, and the form is derived again. Backends that hold the earlier form keep
  // it through their own shared pointer.
  if (!form || source.lock() != current) {
    form = std::make_shared<const HardwareForm>(derive_hardware_form(hwaudit::get_audit_hardware_database_config(files)));
    source = current;
  }
  return form;
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Objects grouped by `hardwareClass`, classes in order of first appearance.
std::vector<std::pair<HardwareClass, ObjectList>> by_class(const HardwareForm& form, const ObjectList& objects) {
  std::vector<std::pair<HardwareClass, ObjectList>> groups;
  for (const ObjectPtr& object : objects) {
    const std::string name = kelm::types::to_text(object->get("hardwareClass"));
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& group) { return group.first.name == name; });
    if (it == groups.end()) {
      // An unknown class throws here, while the groups are still being built, so callers that loop
      // over the result have not run a statement yet. The class is copied, so the result does not
      // depend on the form.
      groups.emplace_back(form.configured_class(name), ObjectList{});
      it = std::prev(groups.end());
    }
    it->second.push_back(object);
  }
  return groups;
}

// "*" stands for any run of characters; the whole name must match.
bool matches_pattern(std::string_view pattern, std::string_view name) {
  // Splits at the first star: the text before it must begin the name, and the rest is tried at
  // each later position. For "a*c" and "abc" the rest "c" fails on "bc" and then matches "c". The
  // end of the name is tried too, as a star may stand for nothing.
  const std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == name;
  if (!name.starts_with(pattern.substr(0, star))) return false;
  const std::string_view rest = pattern.substr(star + 1);
  for (std::size_t at = star; at <= name.size(); ++at) {
    if (matches_pattern(rest, name.substr(at))) return true;
  }
  return false;
}

// Filters use null or an empty list to say that no condition is meant; an empty text is a
// condition.
bool is_unset(const Value& value) { return value.is_null() || (value.is_list() && value.as_list().empty()); }

// ---- reads ----

struct HardwareRead {
  // Chooses between devices alone and findings joined with their devices.
  bool on_host = false;
  mysql::query::ReturnType return_type = mysql::query::ReturnType::object;
  // The form in which idents are returned; it matters for the ident return type alone.
  std::string ident_type = "str";
};

// Runs one SELECT per class on a shared session, because each class has its own tables and
// columns, and appends the rows in configuration order. The filter first narrows the classes and
// then supplies the conditions within each of them.
List read_hardware(const HardwareForm& form, const ReadCall& call, const HardwareRead& read) {
  Map filter = call.filter;
  std::vector<HardwareClass> classes = form.classes;
  if (const Value* patterns = filter.find("hardwareClass"); patterns != nullptr && !is_unset(*patterns)) {
    const List list = kelm::types::forceList(*patterns);
    // Several patterns act as alternatives: a class stays when one of them matches its name.
    std::erase_if(classes, [&](const HardwareClass& cls) {
      return std::none_of(list.begin(), list.end(),
                          [&](const Value& pattern) { return matches_pattern(kelm::types::to_text(pattern), cls.name); });
    });
  }
  Map rest;
  for (const auto& [key, value] : filter) {
    // The class has already chosen the tables and the type names the kind of object, so neither
    // becomes a condition on a column.
    if (key != "hardwareClass" && key != "type") rest.insert_or_assign(key, value);
  }
  const auto tables = call.backend.mysql().tables();
  std::vector<std::string> attributes = call.attributes ? *call.attributes : std::vector<std::string>{};
  const ObjectClass& object_class =
      kelm::objects::get_object_type(read.on_host ? "AuditHardwareOnHost" : "AuditHardware");
  List result;
  auto scope = call.backend.mysql().session();
  for (const HardwareClass& cls : classes) {
    Map class_filter;
    for (const auto& [key, value] : rest) {
      // Keys are judged per class, since an attribute of one class may be unknown to the next.
      // Instance attributes count for findings alone, as the device table does not have them.
      const bool configured = contains(cls.device_attributes, key) || (read.on_host && contains(cls.instance_attributes, key));
      if (configured) {
        // A missing attribute may be stored as empty text or as null, so a filter for either one
        // is widened to both.
        const bool empty = value.is_null() || (value.is_string() && value.as_string().empty());
        class_filter.insert_or_assign(key, empty ? Value(List{Value(""), Value()}) : value);
      } else if (read.on_host && std::find(kConfigColumns.begin(), kConfigColumns.end(), key) != kConfigColumns.end()) {
        class_filter.insert_or_assign(key, value);
      }
    }
    // Filters were given but none fits this class. Without this step the class would be read
    // without a condition and return all its rows for a filter that concerns another class.
    if (!rest.empty() && class_filter.empty()) continue;
    std::vector<std::string> wanted = attributes;
    // An object needs its identifying attributes, so a restricted list is widened by them. Plain
    // maps of devices keep exactly what was asked for, and an empty list means no restriction and
    // stays empty.
    if (!wanted.empty() && (read.on_host || read.return_type != mysql::query::ReturnType::dict)) {
      for (const std::string& attribute : cls.device_attributes) {
        if (!contains(wanted, attribute)) wanted.push_back(attribute);
      }
      if (read.on_host) {
        for (const std::string& attribute : cls.instance_attributes) {
          if (!contains(wanted, attribute)) wanted.push_back(attribute);
        }
        for (const char* attribute : kConfigColumns) {
          if (!contains(wanted, attribute)) wanted.push_back(attribute);
        }
      }
      attributes = wanted;
    }
    // Idents are built from the device attributes, so those are fetched whatever attributes were
    // asked for.
    if (read.return_type == mysql::query::ReturnType::ident) wanted = cls.device_attributes;

    // The config table first: its `hostId` limits "self" entries to the caller's own findings.
    std::vector<std::string> table_names{cls.device_table};
    if (read.on_host) table_names.insert(table_names.begin(), cls.config_table);
    mysql::query::ColumnMap columns =
        mysql::query::get_columns(*tables, table_names, call.ace, wanted.empty() ? nullptr : &wanted);
    // The internal key that links the two tables is taken out before the select list and the
    // conditions are built, and so appears in no result.
    std::erase_if(columns, [](const auto& column) { return column.first == "hardware_id"; });
    // Results list the device's columns first.
    std::stable_partition(columns.begin(), columns.end(),
                          [&](const auto& column) { return column.second.table == cls.device_table; });
    // The filter values travel as parameters beside the clause and are not written into the SQL
    // text.
    const mysql::query::Where where = mysql::query::get_where(columns, call.ace, &class_filter);
    std::vector<std::string> select;
    for (const auto& [attribute, info] : columns) {
      if (info.select) select.push_back(fmt::format("{} AS {}", *info.select, mysql::quote_identifier(attribute)));
    }
    // With no column left to select there is no valid statement, so the class contributes nothing.
    if (select.empty()) continue;
    std::string from = mysql::quote_identifier(cls.device_table);
    // An inner join: a device that no host has at present yields no finding.
    if (read.on_host) {
      from += fmt::format(" JOIN {0} ON {0}.`hardware_id` = {1}.`hardware_id`", mysql::quote_identifier(cls.config_table),
                          mysql::quote_identifier(cls.device_table));
    }
    const std::string sql = fmt::format("SELECT {} FROM {} {}", fmt::join(select, ", "), from, where.clause);
    scope->query_each(sql, where.params, [&](const Map& row) {
      switch (read.return_type) {
        case mysql::query::ReturnType::object: {
          Map values = row;
          // The row does not name its class, which is known from the table it came from, so the
          // name is added before the object is built.
          values.insert_or_assign("hardwareClass", cls.name);
          // Passing through the object class gives the map of a complete object, which objects_of
          // can turn back into an object for read_objects.
          result.emplace_back(object_class.fromHash(values).to_hash());
          break;
        }
        case mysql::query::ReturnType::dict:
          result.emplace_back(row);
          break;
        case mysql::query::ReturnType::ident:
          result.push_back(mysql::query::get_ident(row, cls.device_attributes, read.ident_type));
          break;
      }
    });
  }
  scope.close();
  return result;
}

ObjectList objects_of(const List& maps, std::string_view class_name) {
  const ObjectClass& cls = kelm::objects::get_object_type(class_name);
  ObjectList objects;
  // Each element has to be a map; a fresh object is built from it and owned by the list.
  for (const Value& map : maps) objects.push_back(std::make_shared<BaseObject>(cls.fromHash(map.as_map())));
  return objects;
}

// ---- writes ----

void write_audit_hardware(const HardwareForm& form, const WriteCall& call, const BaseObject& device) {
  const HardwareClass& cls = form.configured_class(kelm::types::to_text(device.get("hardwareClass")));
  (void)mysql::query::insert_object(call.backend.mysql(), cls.device_table, device, call.ace, call.create,
                                    call.set_null, nullptr, &call.session);
}

// "`<table>`.`<column>` <=> :<param>" for each attribute: null where the value is null, equal
// otherwise.
std::string null_safe_condition(std::string_view table, const std::vector<std::string>& attributes,
                                const BaseObject& object, Map& params, std::string_view prefix) {
  // Uses the null-safe comparison of MySQL, because an ordinary "=" with null is not true and
  // would miss rows whose attribute is null.
  std::vector<std::string> parts;
  for (const std::string& attribute : attributes) {
    // The number is the present size of the map, so several conditions can share one map without a
    // clash: two attributes with prefix "h" and then one with "d" give h0, h1 and d2.
    const std::string param = fmt::format("{}{}", prefix, params.size());
    parts.push_back(fmt::format("{}.{} <=> :{}", mysql::quote_identifier(table), mysql::quote_identifier(attribute), param));
    // A field the object does not have is compared as null, the same as a field that is null.
    params.insert_or_assign(param, object.hasField(attribute) ? object.get(attribute) : Value());
  }
  // Without attributes the condition is true for every row, which keeps the text valid inside AND,
  // OR and WHERE.
  return parts.empty() ? std::string("1") : fmt::format("{}", fmt::join(parts, " AND "));
}

// Looks the device and the host's config row up, adds the device when it is missing and writes
// the config row.
void write_audit_hardware_on_host(const HardwareForm& form, const WriteCall& call, const BaseObject& finding) {
  const HardwareClass& cls = form.configured_class(kelm::types::to_text(finding.get("hardwareClass")));
  // These select the host's row once the device is known.
  std::vector<std::string> host_only = cls.instance_attributes;
  host_only.push_back("hostId");
  Map params;
  const std::string join = null_safe_condition(cls.config_table, host_only, finding, params, "h");
  const std::string where = null_safe_condition(cls.device_table, cls.device_attributes, finding, params, "d");
  // The left join answers two questions at once: no row means that the device is new, and a row
  // with a null config_id means that the device is known but not yet recorded for this host. The
  // host conditions stand in ON because in WHERE they would drop the device row in the second
  // case.
  const auto found = call.session.query_one(
      fmt::format("SELECT {0}.`hardware_id`, {1}.`config_id` FROM {0} LEFT JOIN {1} ON {1}.`hardware_id` = "
                  "{0}.`hardware_id` AND {2} WHERE {3} LIMIT 1",
                  mysql::quote_identifier(cls.device_table), mysql::quote_identifier(cls.config_table), join, where),
      params);
  Value hardware_id = found ? *found->find("hardware_id") : Value();
  const Value config_id = found ? *found->find("config_id") : Value();
  hardware_log().debug("hardware_class: {}, hardware_id: {}, config_id: {}, create: {}", kelm::types::repr(Value(cls.name)),
                       kelm::types::repr(hardware_id), kelm::types::repr(config_id), call.create ? "True" : "False");
  if (hardware_id.is_null()) {
    // An update that may not create ends quietly here, leaving neither a device nor a host row.
    if (!call.create) return;
    // The device part is written under an entry that allows everything, while the host row below
    // goes in under the caller's own entry. The caller's limits thus apply to the finding and not
    // to the shared device.
    const BaseObject device = kelm::objects::toAuditHardware(finding);
    const auto id = mysql::query::insert_object(call.backend.mysql(), cls.device_table, device,
                                                {acl::rpcace_allow_all()}, true, true, nullptr, &call.session);
    if (!id) throw std::runtime_error(fmt::format("No hardware id for a new device of class {}", cls.name));
    hardware_id = Value(*id);
  }
  if (config_id.is_null() && !call.create) return;
  // These keys are not fields of the finding, so they reach the insert as additional columns.
  Map extra{{"hardware_id", hardware_id}};
  // With its key the insert rewrites exactly the row found.
  if (!config_id.is_null()) extra.insert_or_assign("config_id", config_id);
  (void)mysql::query::insert_object(call.backend.mysql(), cls.config_table, finding, call.ace, true, call.set_null,
                                    &extra, &call.session);
}

// ---- writes of whole lists ----

// The device rows of a class, for `write_findings`.
using mysql::query::InsertBatch;

// The device ids of the given device keys (values of the class's device attributes), adding a
// device row for each key no stored row matches, from the first finding with that key. A key
// matches as in the single write: the first stored row whose attributes are null where the key's
// are and equal otherwise.
std::vector<std::int64_t> device_ids(const HardwareClass& cls, const WriteCall& call, const mysql::query::BatchLimits& limits,
                                     const std::vector<List>& keys, const std::vector<const BaseObject*>& first_findings,
                                     std::vector<bool>& added) {
  mysql::Session& session = call.session;
  // Gives one result per wanted key, in the same order, and an empty one where no device matches.
  // It runs before the insert and again after it.
  auto lookup = [&](const std::vector<List>& wanted) {
    if (!cls.device_attributes.empty()) {
      return mysql::query::find_row_ids(session, cls.device_table, "hardware_id", cls.device_attributes, wanted, limits);
    }
    // Without device attributes every device row matches (there is one key, the empty one).
    const Value first = session.query_value("SELECT MIN(`hardware_id`) FROM " + mysql::quote_identifier(cls.device_table));
    // Every key gets the same id, or none when the table is empty and MIN gives null.
    return std::vector<std::optional<std::int64_t>>(
        wanted.size(), first.is_int() ? std::optional<std::int64_t>(first.as_int()) : std::nullopt);
  };
  std::vector<std::optional<std::int64_t>> found = lookup(keys);
  added.assign(keys.size(), false);
  std::vector<List> new_keys;
  // new_numbers[j] is the place of new_keys[j] among all keys, so the ids of the second lookup can
  // be put back where they belong.
  std::vector<std::size_t> new_numbers;
  // Devices are added under an entry that allows everything, as in the single write.
  InsertBatch devices(session, call.backend.mysql().tables(), cls.device_table, {acl::rpcace_allow_all()}, true, limits);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (found[k]) continue;
    devices.add(kelm::objects::toAuditHardware(*first_findings[k]));
    added[k] = true;
    new_keys.push_back(keys[k]);
    new_numbers.push_back(k);
  }
  // The rows must be in the table before the second lookup can find them.
  devices.flush();
  if (!new_keys.empty()) {
    // The new rows' ids, as the next lookup of the same keys finds them.
    const std::vector<std::optional<std::int64_t>> ids = lookup(new_keys);
    for (std::size_t j = 0; j < new_numbers.size(); ++j) {
      // An id still missing after the insert ends the write; past this loop each entry has a
      // value, which the dereference below needs.
      if (!ids[j]) throw std::runtime_error(fmt::format("No hardware id for a new device of class {}", cls.name));
      found[new_numbers[j]] = ids[j];
    }
  }
  std::vector<std::int64_t> result;
  result.reserve(found.size());
  for (const auto& id : found) result.push_back(*id);
  return result;
}

// The findings of one class, already judged: each with its config row, checked and converted.
struct ClassFindings {
  // Points into the form, so that a group is recognised by the address of its class.
  const HardwareClass* cls = nullptr;
  // Held by pointer, so the batch stays in place when the vector of groups grows.
  std::unique_ptr<InsertBatch> configs;
  // Borrowed from the caller's object list, which must outlive the group. findings[i] and rows[i]
  // belong together.
  std::vector<const BaseObject*> findings;
  // Moved out one by one as they are written, so each row can be used once.
  std::vector<InsertBatch::Row> rows;
};

// Writes what the single write does for each finding, in few statements: one lookup of the
// devices of all findings, one multi-row insert of the missing devices, one lookup of the host
// rows, then the host rows (rewrites of the rows found, then new rows in order). A finding
// repeated in the list rewrites the row its first occurrence added, as it would one by one.
void write_class_findings(const WriteCall& call, const mysql::query::BatchLimits& limits, ClassFindings& group) {
  const HardwareClass& cls = *group.cls;
  const std::size_t count = group.findings.size();

  // Equal keys get equal numbers, counted from 0 in order of first appearance. Findings whose
  // devices are X, Y, X get 0, 1, 0.
  KeyNumbers devices;
  std::vector<std::size_t> device_of(count);
  std::vector<const BaseObject*> first_findings;
  for (std::size_t i = 0; i < count; ++i) {
    device_of[i] = devices.number(attribute_values(*group.findings[i], cls.device_attributes));
    // A number equal to the size of the list is a new one, so the list receives exactly the first
    // finding of each device.
    if (device_of[i] == first_findings.size()) first_findings.push_back(group.findings[i]);
  }
  std::vector<bool> added;
  const std::vector<std::int64_t> hardware_ids = device_ids(cls, call, limits, devices.keys(), first_findings, added);

  // Host rows: the device, then the host-only ident attributes.
  std::vector<std::string> key_columns{"hardware_id"};
  // The order set here has to match the order in which the key values are filled in below, as the
  // lookup pairs them by position.
  key_columns.insert(key_columns.end(), cls.instance_attributes.begin(), cls.instance_attributes.end());
  key_columns.emplace_back("hostId");
  KeyNumbers configs;
  std::vector<std::size_t> config_of(count);
  std::vector<std::size_t> device_of_config;
  for (std::size_t i = 0; i < count; ++i) {
    // Position 0 is the device id found or added above. The loop starts at 1 because hardware_id
    // is no field of the finding.
    List key{Value(hardware_ids[device_of[i]])};
    for (std::size_t c = 1; c < key_columns.size(); ++c) {
      const BaseObject& finding = *group.findings[i];
      key.push_back(finding.hasField(key_columns[c]) ? finding.get(key_columns[c]) : Value());
    }
    config_of[i] = configs.number(std::move(key));
    // Remembers, for each distinct host row, the device it belongs to.
    if (config_of[i] == device_of_config.size()) device_of_config.push_back(device_of[i]);
  }
  // Devices added now have no host rows yet: only the others are looked up.
  std::vector<List> lookup;
  std::vector<std::size_t> lookup_numbers;
  for (std::size_t k = 0; k < configs.keys().size(); ++k) {
    // The row refers to a device id that has just come into being, so a lookup could find nothing.
    if (added[device_of_config[k]]) continue;
    lookup.push_back(configs.keys()[k]);
    lookup_numbers.push_back(k);
  }
  // Indexed by the number of the host row. An entry stays empty where the row has to be added, be
  // it for a new device or for a known one not yet recorded with these values.
  std::vector<std::optional<std::int64_t>> config_ids(configs.keys().size());
  const auto found = mysql::query::find_row_ids(call.session, cls.config_table, "config_id", key_columns, lookup, limits);
  for (std::size_t j = 0; j < lookup.size(); ++j) config_ids[lookup_numbers[j]] = found[j];

  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<std::int64_t>& config_id = config_ids[config_of[i]];
    // Logs what the lookups found, before the host rows are written: a device added just now
    // appears as None, as it does in the single write.
    hardware_log().debug("hardware_class: {}, hardware_id: {}, config_id: {}, create: True", kelm::types::repr(Value(cls.name)),
                         added[device_of[i]] ? std::string("None") : std::to_string(hardware_ids[device_of[i]]),
                         config_id ? std::to_string(*config_id) : std::string("None"));
  }

  InsertBatch& batch = *group.configs;
  // With its key the insert rewrites exactly the row found.
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<std::int64_t>& config_id = config_ids[config_of[i]];
    // Rows that exist go first. A finding given twice for such a row is written twice in list
    // order, as its key is already known.
    if (!config_id) continue;
    const Map extra{{"hardware_id", Value(hardware_ids[device_of[i]])}, {"config_id", Value(*config_id)}};
    // Each finding takes one of three ways, rewriting a stored row, adding a new one or waiting as
    // a repetition, so its row is moved out once.
    batch.add(std::move(group.rows[i]), &extra);
  }
  std::vector<bool> written(configs.keys().size(), false);
  std::vector<std::size_t> repeated;
  for (std::size_t i = 0; i < count; ++i) {
    if (config_ids[config_of[i]]) continue;
    // The row this repetition has to rewrite is still waiting in the batch and has no id yet, so
    // the finding is put aside.
    if (written[config_of[i]]) {
      repeated.push_back(i);
      continue;
    }
    written[config_of[i]] = true;
    const Map extra{{"hardware_id", Value(hardware_ids[device_of[i]])}};
    batch.add(std::move(group.rows[i]), &extra);
  }
  // Must come before the lookup of the repeated findings, which searches the table for the rows
  // added here.
  batch.flush();
  if (repeated.empty()) return;

  // Findings given twice: the later ones rewrite the row the first one added.
  std::vector<List> again;
  // Collects each repeated key once: of three equal new findings the first is inserted, two are
  // put aside, and a single key is looked up.
  KeyNumbers again_numbers;
  for (std::size_t i : repeated) {
    if (again_numbers.number(List(configs.keys()[config_of[i]])) == again.size()) again.push_back(configs.keys()[config_of[i]]);
  }
  const auto added_ids = mysql::query::find_row_ids(call.session, cls.config_table, "config_id", key_columns, again, limits);
  for (std::size_t i : repeated) {
    // The key has been numbered above, so this gives its existing number, which is also its place
    // in the lookup result.
    const auto& id = added_ids[again_numbers.number(List(configs.keys()[config_of[i]]))];
    if (!id) throw std::runtime_error(fmt::format("No config id for a new finding of class {}", cls.name));
    const Map extra{{"hardware_id", Value(hardware_ids[device_of[i]])}, {"config_id", Value(*id)}};
    batch.add(std::move(group.rows[i]), &extra);
  }
  // Writes the repetitions in list order, so the last one given decides the stored values.
  batch.flush();
}

// createObjects and updateObjects of findings.
std::exception_ptr write_findings(const HardwareForm& form, const WriteCall& call, const ObjectList& findings) {
  const mysql::query::BatchLimits limits = mysql::query::batch_limits(call.session);
  const auto tables = call.backend.mysql().tables();
  std::vector<ClassFindings> groups;
  // Holds the first failure. The findings before it are still written and those after it are not
  // looked at, as when they are written one by one; the caller receives the exception as a value.
  std::exception_ptr refused;
  for (const ObjectPtr& finding : findings) {
    try {
      const HardwareClass& cls = form.configured_class(kelm::types::to_text(finding->get("hardwareClass")));
      // Comparing addresses is enough, since configured_class returns references into the one
      // vector of the form.
      auto group = std::find_if(groups.begin(), groups.end(), [&](const ClassFindings& g) { return g.cls == &cls; });
      if (group == groups.end()) {
        groups.push_back({&cls, std::make_unique<InsertBatch>(call.session, tables, cls.config_table, call.ace, call.set_null, limits), {}, {}});
        group = std::prev(groups.end());
      }
      // The conversion may throw. It comes before both lists grow, so a refused finding leaves
      // them at equal length.
      group->rows.push_back(group->configs->row(*finding));
      group->findings.push_back(finding.get());
    } catch (const std::exception&) {
      refused = std::current_exception();
      break;
    }
  }
  // A failure in the database during these writes is thrown from here and not returned like a
  // refused finding.
  for (ClassFindings& group : groups) write_class_findings(call, limits, group);
  return refused;
}

// createObjects and updateObjects of devices: one unit, rows of each class in multi-row inserts.
std::exception_ptr write_devices(const HardwareForm& form, const WriteCall& call, const ObjectList& devices) {
  const mysql::query::BatchLimits limits = mysql::query::batch_limits(call.session);
  const auto tables = call.backend.mysql().tables();
  std::vector<std::pair<const HardwareClass*, std::unique_ptr<InsertBatch>>> batches;
  for (const ObjectPtr& device : devices) {
    // No exception is caught in this function: one refused device ends the whole call, and the
    // null returned at the end says that nothing was refused.
    const HardwareClass& cls = form.configured_class(kelm::types::to_text(device->get("hardwareClass")));
    auto it = std::find_if(batches.begin(), batches.end(), [&](const auto& b) { return b.first == &cls; });
    if (it == batches.end()) {
      batches.emplace_back(&cls, std::make_unique<InsertBatch>(call.session, tables, cls.device_table, call.ace, call.set_null, limits));
      it = std::prev(batches.end());
    }
    it->second->add(*device);
  }
  // Writes the rows still held by each batch, class by class in order of first appearance.
  for (auto& [cls, batch] : batches) batch->flush();
  return nullptr;
}

// ---- deletes ----

List delete_audit_hardware(const HardwareForm& form, const FamilyCall& call, const List& maps) {
  List idents;
  for (const auto& [cls, devices] : by_class(form, objects_of(maps, "AuditHardware"))) {
    // One map serves all devices of the class, so that a single statement can delete them.
    Map params;
    std::vector<std::string> conditions;
    for (const ObjectPtr& device : devices) {
      // Devices are found by their attributes because the objects do not carry a hardware_id. The
      // parentheses keep each device's conditions together between the ORs.
      conditions.push_back(
          "(" + null_safe_condition(cls.device_table, cls.device_attributes, *device, params, "d") + ")");
      // Idents come out grouped by class, which may differ from the order of the input.
      idents.push_back(device->getIdent("dict"));
    }
    call.session.execute(fmt::format("DELETE FROM {} WHERE {}", mysql::quote_identifier(cls.device_table),
                                     fmt::join(conditions, " OR ")),
                         params);
  }
  return idents;
}

List delete_audit_hardware_on_host(const HardwareForm& form, const FamilyCall& call, const List& maps) {
  // Without a value the caller is not limited to certain clients and the test below is passed
  // over.
  const auto allowed = mysql::query::get_allowed_client_ids(call.ace);
  const ObjectList findings = objects_of(maps, "AuditHardwareOnHost");
  for (const ObjectPtr& finding : findings) {
    // All findings are tested before the first statement, so one foreign host refuses the whole
    // list and nothing has been deleted.
    if (allowed && !contains(*allowed, kelm::types::to_text(finding->get("hostId")))) {
      throw kelm::exceptions::BackendPermissionDeniedError("Delete permission denied");
    }
  }
  List idents;
  for (const auto& [cls, group] : by_class(form, findings)) {
    std::vector<std::string> host_only = cls.instance_attributes;
    host_only.push_back("hostId");
    Map params;
    std::vector<std::string> conditions;
    for (const ObjectPtr& finding : group) {
      // A finding is identified by values from both tables, which is why the delete below joins
      // them. The prefixes are for reading; the running number already keeps the names apart.
      conditions.push_back(fmt::format("({} AND {})", null_safe_condition(cls.config_table, host_only, *finding, params, "h"),
                                       null_safe_condition(cls.device_table, cls.device_attributes, *finding, params, "d")));
      idents.push_back(finding->getIdent("dict"));
    }
    // Only the config table is named as the target, so the device rows stay for other hosts that
    // refer to them.
    call.session.execute(fmt::format("DELETE {1} FROM {1} JOIN {0} ON {1}.`hardware_id` = {0}.`hardware_id` WHERE {2}",
                                     mysql::quote_identifier(cls.device_table), mysql::quote_identifier(cls.config_table),
                                     fmt::join(conditions, " OR ")),
                         params);
  }
  return idents;
}

// ---- registration ----

ObjectTypeDescriptor hardware_type(HardwareFormPtr form, bool on_host) {
  // Describes both families with one function, on_host choosing names and handlers. The handlers
  // copy the shared pointer, so the form lives as long as they do.
  ObjectTypeDescriptor type{
      .prefix = on_host ? "auditHardwareOnHost" : "auditHardware",
      .object_param = on_host ? "auditHardwareOnHost" : "auditHardware",
      .objects_param = on_host ? "auditHardwareOnHosts" : "auditHardwares",
      .base_class = on_host ? "AuditHardwareOnHost" : "AuditHardware",
      // The class tables are chosen per object; no single table is read.
      .table = on_host ? "HARDWARE_CONFIG_" : "HARDWARE_DEVICE_",
      .read_objects =
          [form, on_host](const ReadCall& call) {
            // The remaining options keep their defaults, so maps of complete objects come back and
            // are turned into objects here.
            return objects_of(read_hardware(*form, call, {on_host}), on_host ? "AuditHardwareOnHost" : "AuditHardware");
          },
      .read_hashes =
          [form, on_host](const ReadCall& call) {
            return read_hardware(*form, call, {on_host, mysql::query::ReturnType::dict});
          },
      .read_idents =
          [form, on_host](const ReadCall& call, const std::string& return_type) {
            return read_hardware(*form, call, {on_host, mysql::query::ReturnType::ident, return_type});
          },
      .write_object =
          [form, on_host](const WriteCall& call, const BaseObject& object) {
            // One object at a time; the list handler below must leave the same rows behind for the
            // same findings.
            on_host ? write_audit_hardware_on_host(*form, call, object) : write_audit_hardware(*form, call, object);
          },
      .write_list =
          [form, on_host](const WriteCall& call, const ObjectList& objects) {
            return on_host ? write_findings(*form, call, objects) : write_devices(*form, call, objects);
          },
      .common_session = !on_host,
      .delete_rows =
          [form, on_host](const FamilyCall& call, const List& maps) {
            return on_host ? delete_audit_hardware_on_host(*form, call, maps) : delete_audit_hardware(*form, call, maps);
          },
      .bulk_insert = false,
  };
  // Set for devices alone. Deleting findings is tested host by host inside
  // delete_audit_hardware_on_host.
  if (!on_host) type.acl_checks = {{"deleteObjects", true}};
  return type;
}

// `<prefix>_create(<fixed parameters>, **attributes)`: one object from all parameters, to
// createObjects.
void register_keyword_create(BackendProtocol& backend, MethodRegistry& registry, std::string prefix,
                             std::vector<Param> params) {
  MethodSpec spec{.name = prefix + "_create", .params = params, .keywords = "attributes"};
  spec.check_acl = false;
  // The prefix and the parameters are copied, since the handler runs long after this function has
  // returned.
  spec.handler = [&backend, prefix, params](BoundArgs& args) {
    Map fields = args.keywords;
    // Written after the keywords, so a fixed parameter wins over a keyword of the same name. A
    // null argument is passed on as a null field.
    for (std::size_t i = 0; i < params.size(); ++i) fields.insert_or_assign(params[i].name, args[i]);
    return backend.registry().call(args.context(), prefix + "_createObjects", List{Value(List{Value(fields)})});
  };
  registry.add(std::move(spec));
}

// `<prefix>_delete(<fixed parameters>, **attributes)`: the objects matching all parameters (a
// null one sets no condition), to deleteObjects.
void register_keyword_delete(BackendProtocol& backend, MethodRegistry& registry, std::string prefix,
                             std::vector<Param> params) {
  MethodSpec spec{.name = prefix + "_delete", .params = params, .keywords = "attributes"};
  spec.check_acl = false;
  spec.handler = [&backend, prefix, params](BoundArgs& args) -> ObjectValue {
    Map filter;
    for (std::size_t i = 0; i < params.size(); ++i) {
      // A plain null would be taken by the read as a search for empty values, so it is replaced by
      // an empty list, which sets no condition.
      filter.insert_or_assign(params[i].name, args[i].is_null() ? Value(List{}) : args[i]);
    }
    for (const auto& [key, value] : args.keywords) filter.insert_or_assign(key, value.is_null() ? Value(List{}) : value);
    // The objects are read first because deleteObjects needs them complete and does not take a
    // filter.
    const Value found = kelm::objects::to_value(backend.registry().call(args.context(), prefix + "_getObjects", List{Value(List{})}, filter));
    // Nothing matched, so deleteObjects is not called and the answer is empty.
    if (!found.is_list() || found.as_list().empty()) return {};
    return backend.registry().call(args.context(), prefix + "_deleteObjects", List{found});
  };
  registry.add(std::move(spec));
}

void bulk_insert_hardware(BackendProtocol& backend, const HardwareForm& form, const Value& argument) {
  const ObjectList devices =
      kelm::objects::forceObjectClassList(argument, kelm::objects::get_object_type("AuditHardware"));
  // The grouping is finished before the first insert, so an unknown class refuses the whole list.
  // Each class then goes to its own device table in one bulk insert.
  for (const auto& [cls, group] : by_class(form, devices)) mysql::query::bulk_insert_objects(backend.mysql(), cls.device_table, group);
}

void delete_all_hardware(BackendProtocol& backend, const HardwareForm& form) {
  // One unit of work covers the tables of all configured classes.
  backend.mysql().run_unit_of_work([&form](mysql::Session& session) {
    for (const HardwareClass& cls : form.classes) {
      // Config rows go first because they refer to the device rows by hardware_id.
      session.execute("DELETE FROM " + mysql::quote_identifier(cls.config_table));
      session.execute("DELETE FROM " + mysql::quote_identifier(cls.device_table));
    }
  });
}

}  // namespace

void register_audit_hardware_methods(BackendProtocol& backend, MethodRegistry& registry) {
  // The form is read here, while the backend is built, and kept by the methods for its life.
  const hwaudit::ConfigFiles& files = backend.method_settings().audit_hardware_files;
  // One pointer is shared by the family handlers, the bulk insert and the full delete, so they
  // agree on the tables.
  const HardwareFormPtr form = hardware_form(files);
  register_object_family(backend, registry, hardware_type(form, false));
  register_keyword_create(backend, registry, "auditHardware", {{"hardwareClass"}});
  register_keyword_delete(backend, registry, "auditHardware", {{"hardwareClass"}});

  // Checked inside rather than by the wrapper, so that a caller without an entry for the name is
  // refused even where the method is called in-process.
  MethodSpec config{.name = "auditHardware_getConfig", .params = {{"language", Value()}}};
  config.check_acl = false;
  // The file settings are copied into the handler, while the backend is held by reference and must
  // outlive it.
  config.handler = [&backend, files](BoundArgs& args) -> ObjectValue {
    // Called for its refusal; the entry it returns is not needed.
    backend.get_ace(args.context(), "auditHardware_getConfig");
    std::optional<std::string> language;
    if (!args[0].is_null()) language = kelm::types::to_text(args[0]);
    // Read anew for the language asked for. This does not touch the form, so the tables in use
    // stay the same.
    return Value(*hwaudit::get_audit_hardware_config(language, files));
  };
  registry.add(std::move(config));

  MethodSpec bulk{.name = "auditHardware_bulkInsertObjects", .params = {{"auditHardwares"}}};
  bulk.check_acl = false;
  bulk.internal = true;
  bulk.handler = [&backend, form](BoundArgs& args) {
    bulk_insert_hardware(backend, *form, args[0]);
    return ObjectValue();
  };
  registry.add(std::move(bulk));

  MethodSpec all{.name = "auditHardware_deleteAll"};
  all.check_acl = false;
  all.internal = true;
  all.handler = [&backend, form](BoundArgs&) {
    delete_all_hardware(backend, *form);
    return ObjectValue();
  };
  registry.add(std::move(all));
}

void register_audit_hardware_on_host_methods(BackendProtocol& backend, MethodRegistry& registry) {
  const HardwareFormPtr form = hardware_form(backend.method_settings().audit_hardware_files);
  register_object_family(backend, registry, hardware_type(form, true));
  // Host and class must be given, the other three default to null. On create a null is passed on
  // as a field value, on delete it sets no condition.
  const std::vector<Param> params{{"hostId"}, {"hardwareClass"}, {"firstseen", Value()}, {"lastseen", Value()},
                                  {"state", Value()}};
  register_keyword_create(backend, registry, "auditHardwareOnHost", params);
  register_keyword_delete(backend, registry, "auditHardwareOnHost", params);

  MethodSpec obsolete{.name = "auditHardwareOnHost_setObsolete", .params = {{"hostId"}}};
  obsolete.check_acl = false;
  obsolete.handler = [&backend](BoundArgs& args) -> ObjectValue {
    // The findings of the host are read and handed to deleteObjects, so its test of allowed hosts
    // applies here as well. The device rows remain.
    const Value found = kelm::objects::to_value(
        backend.registry().call(args.context(), "auditHardwareOnHost_getObjects", List{Value(List{})}, Map{{"hostId", args[0]}}));
    // A host without findings is no error; the call ends with an empty answer.
    if (!found.is_list() || found.as_list().empty()) return {};
    return backend.registry().call(args.context(), "auditHardwareOnHost_deleteObjects", List{found});
  };
  registry.add(std::move(obsolete));
}

// Being constinit, the group is complete before any dynamic initialisation runs, so other static
// objects may refer to it.
constinit const MethodGroup kAuditHardwareGroup{.name = "RPCAuditHardwareMixin", .register_methods = &register_audit_hardware_methods};
constinit const MethodGroup kAuditHardwareOnHostGroup{.name = "RPCAuditHardwareOnHostMixin", .register_methods = &register_audit_hardware_on_host_methods};

}  // namespace vozarerid::backend::rpc
