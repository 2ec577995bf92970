// Client and depot renames of the extended config-data backend. A host id is part of the idents
// of many objects, so a rename reads everything that names the old id, deletes the old host
// (whose deletion removes its dependent objects) and writes the host and the collected objects
// under the new id. Every check that can fail runs before the deletion; when a write after it
// fails, the old host and the collected objects are written back as they were read and the
// original error is raised, or, when some of them could not be written back, a BackendError that
// names them.

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/objects/object_class.hpp"
#include "common/objects/object_registry.hpp"
#include "common/objects/transport.hpp"
#include "common/types/force.hpp"
#include "legacy/backend/extended_config_data_backend.hpp"
#include "legacy/backend/extended_config_data_rules.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::backend {

using objects::BaseObject;
using objects::ObjectList;
using objects::ObjectPtr;
using objects::ObjectValue;
using types::List;
using types::Map;
using types::Value;

namespace host_renames {

// The cast works on a reference, so any other kind of backend ends in std::bad_cast here, before
// anything is read. The rename functions need the extended type for wrapped_get, wrapped_write and
// _configState_checkValid.
ExtendedConfigDataBackend& rename_backend_of(Backend& backend) {
  return dynamic_cast<ExtendedConfigDataBackend&>(backend);
}

// Clones each object into a new BaseObject, so that setting the new id on a copy leaves the object
// from the read as it was. write_back depends on this, since it inserts the originals unchanged.
ObjectList copies(const ObjectList& objects) {
  ObjectList out;
  out.reserve(objects.size());
  for (const ObjectPtr& object : objects) out.push_back(std::make_shared<BaseObject>(object->clone()));
  return out;
}

// Objects of one type as read, and as they are to be written again.
struct Collected {
  // Start of the operation names for this type: "_createObjects" is appended to write the renamed
  // objects and "_insertObject" to write the originals back.
  std::string prefix;
  std::string updating;
  // Not changed after the read; write_back has no other source for the old state.
  ObjectList original;
  // Clones of `original` in the same order, with the reference moved to the new id. They are
  // prepared before the old host is deleted, so only the writing remains afterwards.
  ObjectList renamed;
};

// The text of the exception being handled.
std::string current_error_text() {
  try {
    // Throws the current exception again to get at its type, so this may only be called while a
    // handler is active. Without one, a bare throw ends the program through std::terminate.
    throw;
  } catch (const std::exception& error) {
    return exceptions::error_text(error);
  } catch (...) {
    return "unknown error";
  }
}

// Writes the old host and the collected objects back as they were read. Every object is tried;
// the ones that could not be restored come back, each with the error of its write.
std::vector<std::string> write_back(ExtendedConfigDataBackend& b, const std::string& new_id, const BaseObject& old_host,
                                    const std::vector<Collected>& collected) {
  auto& log = util::general_logger();
  log.error("Rename failed, writing back {}", old_host.repr());
  std::vector<std::string> lost;
  // Records a failure and lets the write-back go on. Each entry has the form "object (error)", and
  // raise_if_lost joins the entries into its message.
  const auto failed = [&](std::string what, const std::exception& error) {
    log.error("Failed to write back {}: {}", what, error.what());
    lost.push_back(fmt::format("{} ({})", what, exceptions::error_text(error)));
  };
  try {
    // The host under the new id goes first, before the old state returns. If the rename failed
    // before that host was written, the list is empty and there is nothing to delete.
    const ObjectList created = b.wrapped_get("host", Map{{"id", new_id}});
    if (!created.empty()) b.wrapped().call("host_deleteObjects", {objects::serialize(created)});
  } catch (const std::exception& error) {
    failed(fmt::format("the removal of host {}", new_id), error);
  }
  try {
    // The old host is inserted ahead of the collected objects, because they name it. It has its
    // own try, so a failed removal above does not keep it from being written.
    b.wrapped_write("host", "_insertObject", old_host);
  } catch (const std::exception& error) {
    failed(old_host.repr(), error);
  }
  for (const Collected& part : collected) {
    for (const ObjectPtr& object : part.original) {
      // The try sits inside the loop, so a failed insert costs one object and the rest are still
      // written.
      try {
        b.wrapped_write(part.prefix, "_insertObject", *object);
      } catch (const std::exception& error) {
        failed(object->repr(), error);
      }
    }
  }
  return lost;
}

// Called while the error that made a write-back necessary is handled: when objects could not be
// restored, a BackendError naming them replaces it, since a caller that only saw the first error
// would take the old state for whole.
void raise_if_lost(const std::string& old_id, const std::string& new_id, const std::vector<std::string>& lost) {
  // Returning hands control back to the caller's bare throw, which passes the original error on
  // with its type intact.
  if (lost.empty()) return;
  std::string names;
  for (const std::string& item : lost) names += (names.empty() ? "" : ", ") + item;
  // The handlers inside write_back have ended by the time this runs, so the exception being
  // handled is again the one that broke the rename, and current_error_text() reports that one.
  throw exceptions::BackendError(fmt::format("Rename of '{}' to '{}' failed ({}) and could not be undone for: {}",
                                             old_id, new_id, current_error_text(), names));
}

// Works in four stages: check both ids, collect and prepare the dependent objects, delete the old
// client, write everything under the new id. Nothing is written before the deletion, so an
// exception from the first two stages leaves the data as it was.
void rename_client(ExtendedConfigDataBackend& b, const Value& id_argument, const Value& new_id_argument) {
  auto& log = util::general_logger();
  const std::string id = types::forceHostId(id_argument);
  const std::string new_id = types::forceHostId(new_id_argument);
  log.info("Renaming client {} to {}...", id, new_id);
  // The type is part of the filter, so the id of a depot is reported as a client that was not
  // found.
  const ObjectList clients = b.wrapped_get("host", Map{{"type", "KelmClient"}, {"id", id}});
  if (clients.empty()) throw exceptions::BackendMissingDataError(fmt::format("Cannot rename: client '{}' not found", id));
  // No type in this filter: a host of whatever kind that already has the new id stops the rename.
  if (!b.wrapped_get("host", Map{{"id", new_id}}).empty()) {
    throw exceptions::BackendError(fmt::format("Cannot rename: host '{}' already exists", new_id));
  }
  // Each row names a type that refers to the client and the attribute that holds the client's id.
  // The renamed objects are later written in the order of these rows.
  const struct {
    const char* prefix;
    const char* field;
    const char* what;
  } steps[] = {
      {"objectToGroup", "objectId", "group mappings"},
      {"productOnClient", "clientId", "products on client"},
      {"productPropertyState", "objectId", "product property states"},
      {"configState", "objectId", "config states"},
      {"auditSoftwareOnClient", "clientId", "software audit data"},
      {"auditHardwareOnHost", "hostId", "hardware audit data"},
      {"licenseOnClient", "clientId", "license data"},
      {"softwareLicense", "boundToHost", "software licenses"},
  };
  std::vector<Collected> collected;
  for (const auto& step : steps) {
    log.info("Processing {}...", step.what);
    Map filter{{step.field, id}};
    // objectId can hold a product id as well as a host id, so the group type limits the search to
    // host groups.
    if (std::string_view(step.prefix) == "objectToGroup") filter.insert_or_assign("groupType", "HostGroup");
    Collected part{step.prefix, fmt::format("Updating {}...", step.what), b.wrapped_get(step.prefix, filter), {}};
    part.renamed = copies(part.original);
    for (const ObjectPtr& object : part.renamed) {
      object->set(step.field, Value(new_id));
      // Checked with the new id already set and while the old client still exists, so a state that
      // is refused stops the rename before the deletion.
      if (part.prefix == "configState") b._configState_checkValid(*object);
    }
    collected.push_back(std::move(part));
  }

  const ObjectPtr client = clients[0];
  log.debug("Deleting client {}", id);
  // From here on the originals in `collected` and `client` are the only copy of the deleted data
  // that this function holds.
  b.wrapped().call("host_deleteObjects", {objects::serialize(ObjectList{client})});
  try {
    log.info("Updating client {}...", id);
    // Cloning keeps the remaining attributes, such as the description and the host key; only the
    // id differs.
    BaseObject renamed = client->clone();
    renamed.set("id", Value(new_id));
    b.call("host_createObjects", {objects::serialize(renamed)});
    for (const Collected& part : collected) {
      if (part.renamed.empty()) continue;
      log.info("{}", part.updating);
      b.call(part.prefix + "_createObjects", {objects::serialize(part.renamed)});
    }
  } catch (...) {
    // The write-back is an argument, so it has run to its end before raise_if_lost looks at the
    // result. If nothing was lost, the throw below passes the first error on.
    raise_if_lost(id, new_id, write_back(b, new_id, *client, collected));
    throw;
  }
}

// The part before the first dot: "depot1.test.local" gives "depot1". Without a dot, find returns
// npos and the whole id is returned.
std::string short_name(const std::string& host_id) { return host_id.substr(0, host_id.find('.')); }

// Removes the first `old_id` from the list and appends `new_id`; false when the list lacks it.
bool swap_in(BaseObject& object, std::string_view attribute, const std::string& old_id, const std::string& new_id) {
  const Value& current = object.get(attribute);
  if (!current.is_list()) return false;
  List values = current.as_list();
  // Compares whole elements, so an id inside a longer text such as a URL does not match;
  // substitute() handles that case.
  auto at = std::find(values.begin(), values.end(), Value(old_id));
  if (at == values.end()) return false;
  values.erase(at);
  // The new id goes to the end, not to the old position: with depot1.test.local renamed to
  // store.test.local, [depot1.test.local, other] becomes [other, store.test.local].
  values.emplace_back(new_id);
  // The list changes in place: a setter would check possible against default values half-way.
  object.store(*object.field_index(attribute), Value(std::move(values)));
  return true;
}

// Replaces every `old_id` inside the list's texts; false when no element changed.
bool substitute(BaseObject& object, std::string_view attribute, const std::string& old_id, const std::string& new_id) {
  const Value& current = object.get(attribute);
  if (!current.is_list()) return false;
  List values = current.as_list();
  bool changed = false;
  for (Value& value : values) {
    // Elements that are not texts, or that lack the old id, stay as they are and do not count as a
    // change.
    if (!value.is_string() || value.as_string().find(old_id) == std::string::npos) continue;
    std::string text = value.as_string();
    // The search resumes behind the inserted text. A new id that contains the old one would
    // otherwise be found again and again, and the loop would not end.
    for (std::size_t at = text.find(old_id); at != std::string::npos; at = text.find(old_id, at + new_id.size())) {
      text.replace(at, old_id.size(), new_id);
    }
    value = Value(std::move(text));
    changed = true;
  }
  if (changed) object.store(*object.field_index(attribute), Value(std::move(values)));
  return changed;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // An empty search text matches at every position, so the loop below would never finish.
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Unlike rename_client, this writes the new depot while the old one still exists, then moves the
// dependent objects, and deletes the old depot after that. A failure is therefore undone in one of
// two ways, chosen by `deleted`.
void rename_depot(ExtendedConfigDataBackend& b, const Value& old_argument, const Value& new_argument) {
  auto& log = util::general_logger();
  const std::string old_id = types::forceHostId(old_argument);
  const std::string new_id = types::forceHostId(new_argument);
  const std::string old_short = short_name(old_id);
  const std::string new_short = short_name(new_id);
  const ObjectList depots = b.wrapped_get("host", Map{{"type", "KelmDepotserver"}, {"id", old_id}});
  if (depots.empty()) {
    throw exceptions::BackendMissingDataError(fmt::format("Cannot rename: depot '{}' not found", old_id));
  }
  if (!b.wrapped_get("host", Map{{"id", new_id}}).empty()) {
    throw exceptions::BackendError(fmt::format("Cannot rename: host '{}' already exists", new_id));
  }
  log.info("Renaming depot {} to {}", old_id, new_id);

  std::vector<Collected> collected;
  log.info("Processing ProductOnDepots...");
  Collected on_depot{"productOnDepot", "Updating ProductOnDepots...",
                     b.wrapped_get("productOnDepot", Map{{"depotId", old_id}}), {}};
  on_depot.renamed = copies(on_depot.original);
  for (const ObjectPtr& record : on_depot.renamed) record->set("depotId", Value(new_id));

  log.info("Processing ProductPropertyStates...");
  Collected property_states{"productPropertyState", "Updating ProductPropertyStates...",
                            b.wrapped_get("productPropertyState", Map{{"objectId", old_id}}), {}};
  property_states.renamed = copies(property_states.original);
  for (const ObjectPtr& state : property_states.renamed) {
    state->set("objectId", Value(new_id));
    // The depot can also be named in the values of its own state. The result is ignored because
    // the state is written in any case, for its new objectId.
    swap_in(*state, "values", old_id, new_id);
  }

  log.info("Processing ConfigStates...");
  Collected config_states{"configState", "Updating ConfigStates...",
                          b.wrapped_get("configState", Map{{"objectId", old_id}}), {}};
  config_states.renamed = copies(config_states.original);
  for (const ObjectPtr& state : config_states.renamed) {
    state->set("objectId", Value(new_id));
    swap_in(*state, "values", old_id, new_id);
  }

  // Property and config value lists: changed in place before the depot moves, as they name the
  // depot only in values.
  log.info("Processing ProductProperties...");
  ObjectList properties;
  for (const ObjectPtr& property : b.wrapped_get("productProperty", {})) {
    // Both calls run before their results are combined. Written as one || expression, a hit in
    // possibleValues would skip defaultValues and leave the old id there.
    const bool possible = swap_in(*property, "possibleValues", old_id, new_id);
    const bool defaults = swap_in(*property, "defaultValues", old_id, new_id);
    if (possible || defaults) properties.push_back(property);
  }
  if (!properties.empty()) {
    log.info("Updating ProductProperties...");
    b.call("productProperty_updateObjects", {objects::serialize(properties)});
  }
  log.info("Processing Configs...");
  ObjectList configs;
  for (const ObjectPtr& config : b.wrapped_get("config", {})) {
    const bool possible = swap_in(*config, "possibleValues", old_id, new_id);
    const bool defaults = swap_in(*config, "defaultValues", old_id, new_id);
    // Only configs that really changed are collected, so the others are not written at all.
    if (possible || defaults) configs.push_back(config);
  }
  if (!configs.empty()) {
    log.info("Updating Configs...");
    b.call("config_updateObjects", {objects::serialize(configs)});
  }

  // Checks that can fail, before anything is deleted.
  // (An assignment to the new id itself is valid once the depot is written under it.)
  for (const ObjectPtr& state : config_states.renamed) {
    const Value& values = state->get("values");
    // Example: [depot1.test.local] became [store.test.local] in swap_in, so the first value equals
    // the new id and the state skips the check, which runs before that depot exists.
    if (values.is_list() && !values.as_list().empty() && values.as_list()[0] == Value(new_id)) continue;
    b._configState_checkValid(*state);
  }

  const ObjectPtr depot = depots[0];
  // A separate clone, so that clearing the address leaves `depot` as it was read. The renamed
  // depot is cloned from `depot` and keeps the address, and the undo paths write `depot` back with
  // it.
  BaseObject old_depot = depot->clone();
  if (!old_depot.get("hardwareAddress").is_null()) {
    // Written before the new depot is created, so that during the overlap only one of the two
    // hosts carries the hardware address.
    clear_attribute(old_depot, "hardwareAddress");
    b.call("host_createObjects", {objects::serialize(old_depot)});
  }
  // Moved only now, because the check above still needs config_states. After the moves the three
  // named parts must not be used again; their order here is the order of writing.
  collected.push_back(std::move(on_depot));
  collected.push_back(std::move(property_states));
  collected.push_back(std::move(config_states));

  log.info("Updating depot and it's urls...");
  BaseObject renamed = depot->clone();
  renamed.set("id", Value(new_id));
  for (const char* field : {"repositoryRemoteUrl", "depotRemoteUrl", "depotWebdavUrl", "workbenchRemoteUrl"}) {
    const Value& url = renamed.get(field);
    // A URL that is not set or empty has nothing to replace and keeps its value.
    if (!url.is_string() || url.as_string().empty()) continue;
    const std::string changed = replace_all(replace_all(url.as_string(), old_id, new_id), old_short, new_short);
    log.debug("Changed {} to {}", url.as_string(), changed);
    renamed.set(field, Value(changed));
  }
  b.call("host_createObjects", {objects::serialize(renamed)});
  // Tells the handler which state it finds. It is set after the delete call has returned, so an
  // exception from that call still counts as before the deletion.
  bool deleted = false;
  try {
    for (const Collected& part : collected) {
      if (part.renamed.empty()) continue;
      log.info("{}", part.updating);
      b.call(part.prefix + "_createObjects", {objects::serialize(part.renamed)});
    }
    log.info("Deleting old depot {}", old_id);
    b.wrapped().call("host_deleteObjects", {objects::serialize(ObjectList{std::make_shared<BaseObject>(old_depot)})});
    deleted = true;

    log.info("Processing depot assignment configs...");
    ObjectList assignment_configs;
    for (const ObjectPtr& config : b.wrapped_get(
             "config", Map{{"id", List{"clientconfig.configserver.url", "clientconfig.depot.id"}}})) {
      // Looks inside the texts, because these configs can hold the depot's id as part of a URL.
      // The swaps further up only matched elements equal to the id.
      const bool defaults = substitute(*config, "defaultValues", old_id, new_id);
      const bool possible = substitute(*config, "possibleValues", old_id, new_id);
      if (defaults || possible) assignment_configs.push_back(config);
    }
    if (!assignment_configs.empty()) b.call("config_updateObjects", {objects::serialize(assignment_configs)});
    log.info("Processing depot assignment config states...");
    ObjectList assignment_states;
    for (const ObjectPtr& state : b.wrapped_get(
             "configState", Map{{"configId", List{"clientconfig.configserver.url", "clientconfig.depot.id"}}})) {
      if (substitute(*state, "values", old_id, new_id)) assignment_states.push_back(state);
    }
    if (!assignment_states.empty()) {
      log.info("Updating depot assignment config states...");
      b.call("configState_updateObjects", {objects::serialize(assignment_states)});
    }
    log.info("Processing depots...");
    ObjectList linked;
    for (const ObjectPtr& other : b.wrapped_get("host", Map{{"type", "KelmDepotserver"}})) {
      // This also covers a depot that is its own master: its renamed clone still has the old id in
      // masterDepotId and is corrected here.
      if (other->get("masterDepotId") == Value(old_id)) {
        other->set("masterDepotId", Value(new_id));
        linked.push_back(other);
      }
    }
    if (!linked.empty()) {
      log.info("Updating depots...");
      b.call("host_updateObjects", {objects::serialize(linked)});
    }
  } catch (...) {
    // Before the deletion the old depot is still whole; after it, it is written back.
    if (deleted) {
      raise_if_lost(old_id, new_id, write_back(b, new_id, *depot, collected));
    } else {
      std::vector<std::string> lost;
      try {
        // The collected objects still exist under the old id, so only the depot record is
        // restored. Removing the new host comes first, and inserting `depot` brings the hardware
        // address back.
        const ObjectList created = b.wrapped_get("host", Map{{"id", new_id}});
        if (!created.empty()) b.wrapped().call("host_deleteObjects", {objects::serialize(created)});
        b.wrapped_write("host", "_insertObject", *depot);
      } catch (const std::exception& error) {
        log.error("Failed to undo the rename of {}: {}", old_id, error.what());
        lost.push_back(fmt::format("{} ({})", depot->repr(), exceptions::error_text(error)));
      }
      raise_if_lost(old_id, new_id, lost);
    }
    throw;
  }
}

}  // namespace host_renames

void add_rename_rules(std::vector<Operation>& rows) {
  using host_renames::rename_backend_of;
  // The bound arguments arrive in the order of the declared parameters, so a[0] is the current id
  // and a[1] the new one. The operation returns null.
  rows.push_back({{"host_renameKelmClient", {{"id"}, {"newId"}}},
                  [](Backend& b, types::BoundValues& a) -> ObjectValue {
                    host_renames::rename_client(rename_backend_of(b), a[0], a[1]);
                    return Value();
                  },
                  "Gives a client a new id and carries every object that refers to it over."});
  rows.push_back({{"host_renameKelmDepotserver", {{"oldId"}, {"newId"}}},
                  [](Backend& b, types::BoundValues& a) -> ObjectValue {
                    host_renames::rename_depot(rename_backend_of(b), a[0], a[1]);
                    return Value();
                  },
                  "Gives a depot server or the configuration server a new id and carries every object, value "
                  "and URL that names it over."});
}

}  // namespace kelm::legacy::backend
