/*
 * Renames a client or a depot server by storing a copy of the host under the new id, moving what
 * refers to it and deleting the old host. Both renames work through registry calls in the caller's
 * context, and first refuse callers whose read entries are restricted. The client rename reads,
 * deletes and writes back inside one unit of work. The depot rename also replaces the id in value
 * lists and remote URLs, creates the new host before it deletes the old one, and turns to the
 * Redis keys and metric series last.
 */
#include "server/backend/objects/hosts/host_rename.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/objects/transport.hpp"
#include "common/types/force.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/framework/state_inheritance.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/objects/hosts/node_key_rename.hpp"
#include "server/metrics/downsampling.hpp"

namespace vozarerid::backend::rpc {

namespace {

using kelm::objects::BaseObject;
using kelm::objects::ObjectList;

kelm::logging::KELMLogger& rename_log() { return kelm::logging::get_logger("vozarerid.backend.host"); }

// What hangs on a client, in the order it is written back. `delete_old`: the rows as read are
// deleted after the moved ones are written.
struct ClientDependent {
  std::string_view prefix;
  std::string_view host_attribute;
  bool delete_old;
};

// The prefix gives the method names, objectToGroup leading to objectToGroup_getObjects and
// objectToGroup_createObjects, so a new entry is checked, read and written back without further
// code. The position of an entry is also its index in the moved rows of rename_client.
constexpr ClientDependent kClientDependents[] = {
    {"objectToGroup", "objectId", true},
    {"productOnClient", "clientId", false},
    {"productPropertyState", "objectId", true},
    {"configState", "objectId", true},
    {"auditSoftwareOnClient", "clientId", false},
    {"auditHardwareOnHost", "hostId", false},
    {"licenseOnClient", "clientId", false},
    {"softwareLicense", "boundToHost", false},
};

// Has to match the reads made by rename_depotserver: a read added there but not here would skip
// the check for restricted entries.
constexpr std::string_view kDepotRenameReads[] = {
    "host_getObjects",   "productOnDepot_getObjects", "productProperty_getObjects", "productPropertyState_getObjects",
    "config_getObjects", "configState_getObjects"};

constexpr std::string_view kRemoteUrlAttributes[] = {"repositoryRemoteUrl", "depotRemoteUrl", "depotWebdavUrl",
                                                      "workbenchRemoteUrl"};

// Refuses the rename when the caller's entries of a read it makes would hide rows or attributes.
void check_unrestricted_read(const acl::CallContext& context, const BackendProtocol& backend, std::string_view rename, std::string_view read) {
  for (const acl::RPCACE& entry : backend.get_ace(context, read)) {
    // A restricted read does not fail, it just returns less, and the rename would then write back
    // incomplete objects or leave rows behind. One such entry is enough to refuse.
    if (entry.type == acl::AceType::self || !entry.allowed_attributes.empty() || !entry.denied_attributes.empty()) {
      throw kelm::exceptions::BackendPermissionDeniedError(
          fmt::format("No permission for method '{}': the entries of '{}' are restricted", rename, read));
    }
  }
}

ObjectList read_objects(const acl::CallContext& context, const BackendProtocol& backend, std::string_view method, Map filter) {
  // No attribute list is passed along with the filter, because the objects are written back whole.
  return backend.registry().call(context, method, {}, std::move(filter)).objects();
}

List as_values(const ObjectList& objects) {
  List values;
  values.reserve(objects.size());
  for (const auto& object : objects) values.emplace_back(object->to_hash());
  return values;
}

void call_with(const acl::CallContext& context, const BackendProtocol& backend, const std::string& method, const ObjectList& objects) {
  // The list is wrapped once more so that it arrives as the single first argument and not as one
  // argument for each object.
  backend.registry().call(context, method, List{Value(as_values(objects))});
}

std::shared_ptr<BaseObject> copy_with(const BaseObject& object, std::string_view attribute, const std::string& value) {
  // Works on a copy because the object as read is still needed, for example to delete the old row.
  auto copy = std::make_shared<BaseObject>(object);
  copy->set(attribute, Value(value));
  return copy;
}

// Gives depot1 for depot1.test.local. An id without a dot comes back whole, as find then returns
// npos.
std::string short_name(const std::string& id) { return id.substr(0, id.find('.')); }

// Prepares the metric series of this node and of the depots as they are after a rename. The
// rename is done by then: a failure is logged, not raised.
void prepare_metric_series(const BackendProtocol& backend) {
  if (backend.server_role() != "configserver") return;
  const GroupServices& services = backend.group_services();
  if (!services.redis || !services.metrics) {
    rename_log().warning("No metrics registry in this process, metric series not prepared");
    return;
  }
  const MethodSettings& settings = backend.method_settings();
  metrics::DownsamplingSettings downsampling{
      .redis = *services.redis,
      .registry = services.metrics,
      .server_role = backend.server_role(),
      .node_name = settings.node_name,
      .workers = settings.workers,
      .depot_ids = [&backend] {
        // Asked for after the rename, so the list holds the new depot id. The internal context
        // keeps the caller's own access entries out of it.
        const Value ids = kelm::objects::to_value(backend.registry().call(
            acl::CallContext::internal(), "host_getIdents", {}, Map{{"returnType", "str"}, {"type", "KelmDepotserver"}}));
        std::vector<std::string> depot_ids;
        for (const Value& id : ids.as_list()) depot_ids.push_back(id.as_string());
        return depot_ids;
      }};
  try {
    metrics::setup_metric_downsampling(downsampling);
  } catch (const std::exception& error) {
    rename_log().warning("Failed to setup redis downsampling: {}", error.what());
  }
}

}  // namespace

// Replaces the first match only and puts the new id at the end: [a, old, b] becomes [a, b, new].
// The result is false, with the value untouched, when it is no list or does not contain the old
// id; the callers then leave the value as it is.
bool replace_id_in_values(Value& values, std::string_view old_id, std::string_view new_id) {
  if (!values.is_list()) return false;
  List& list = values.as_list();
  const auto found =
      std::find_if(list.begin(), list.end(), [&](const Value& v) { return v.is_string() && v.as_string() == old_id; });
  if (found == list.end()) return false;
  list.erase(found);
  list.emplace_back(std::string(new_id));
  return true;
}

std::string rename_in_remote_url(const std::string& url, std::string_view old_id, std::string_view new_id) {
  // An empty text is found at every position, and the loop below would never end.
  if (old_id.empty()) return url;
  std::string renamed;
  std::size_t start = 0;
  for (std::size_t at = url.find(old_id); at != std::string::npos; at = url.find(old_id, start)) {
    renamed.append(url, start, at - start).append(new_id);
    start = at + old_id.size();
  }
  // Since the old id is not empty, start is above zero exactly when it was found. What follows the
  // last match is still to be added.
  if (start > 0) return renamed.append(url, start);

  // Only the server's name is the old short name's to change: the share paths ("/depot",
  // "/repository", "/workbench") and other servers' names keep theirs.
  const std::string old_short = short_name(std::string(old_id));
  const std::string new_short = short_name(std::string(new_id));
  auto parsed = boost::urls::parse_uri(url);
  // Text that does not parse as a URI, or has no server part, is returned unchanged.
  if (!parsed || !parsed->has_authority()) return url;
  const std::string host = parsed->host_address();
  // The dot makes the comparison end at a name part: for the short name depot, the host depot.lan
  // matches and depot2 does not.
  if (host != old_short && !host.starts_with(old_short + ".")) return url;
  boost::urls::url changed(*parsed);
  changed.set_host_address(new_short + host.substr(old_short.size()));
  return std::string(changed.buffer());
}

void rename_client(const acl::CallContext& context, BackendProtocol& backend, const Value& old_id_argument, const Value& new_id_argument) {
  const std::string old_id = kelm::types::forceHostId(old_id_argument);
  const std::string new_id = kelm::types::forceHostId(new_id_argument);
  rename_log().info("Renaming client {} to {}...", old_id, new_id);
  const std::string_view rename = "host_renameKelmClient";
  // Checked for the host and each kind of dependent before the unit of work begins, so a refusal
  // comes before any write.
  check_unrestricted_read(context, backend, rename, "host_getObjects");
  for (const ClientDependent& dependent : kClientDependents) {
    check_unrestricted_read(context, backend, rename, fmt::format("{}_getObjects", dependent.prefix));
  }

  backend.mysql().run_unit_of_work([&](mysql::Session&) {
    const ObjectList clients = read_objects(context, backend, "host_getObjects", Map{{"type", "KelmClient"}, {"id", old_id}});
    if (clients.empty()) {
      throw kelm::exceptions::BackendMissingDataError(fmt::format("Cannot rename: client '{}' not found", old_id));
    }
    // Searched without a type, so a depot server with the new id blocks the rename too. Renaming a
    // client to its present id also ends here, because the lookup finds the client itself.
    if (!read_objects(context, backend, "host_getObjects", Map{{"id", new_id}}).empty()) {
      throw kelm::exceptions::BackendError(fmt::format("Cannot rename: host '{}' already exists", new_id));
    }

    struct Moved {
      ObjectList old_objects;
      ObjectList new_objects;
    };
    std::vector<Moved> moved;
    // The dependents are read and copied in memory before the host is deleted, so the copies do
    // not rely on what that delete leaves in the database.
    for (const ClientDependent& dependent : kClientDependents) {
      Map filter{{std::string(dependent.host_attribute), old_id}};
      // Members of other kinds of groups are also named by objectId; only the host groups concern
      // a client.
      if (dependent.prefix == "objectToGroup") filter.insert_or_assign("groupType", "HostGroup");
      Moved entry;
      entry.old_objects = read_objects(context, backend, fmt::format("{}_getObjects", dependent.prefix), std::move(filter));
      for (const auto& object : entry.old_objects) {
        entry.new_objects.push_back(copy_with(*object, dependent.host_attribute, new_id));
      }
      moved.push_back(std::move(entry));
    }

    // The copy carries the same hardware address, which a second host may not use, so the old
    // client has to go first.
    call_with(context, backend, "host_deleteObjects", clients);
    call_with(context, backend, "host_createObjects", {copy_with(*clients.front(), "id", new_id)});

    for (std::size_t i = 0; i < std::size(kClientDependents); ++i) {
      const ClientDependent& dependent = kClientDependents[i];
      // Old and new lists are equally long, so an empty one means there is nothing to delete
      // either.
      if (moved[i].new_objects.empty()) continue;
      call_with(context, backend, fmt::format("{}_createObjects", dependent.prefix), moved[i].new_objects);
      if (dependent.delete_old) call_with(context, backend, fmt::format("{}_deleteObjects", dependent.prefix), moved[i].old_objects);
    }
  });
}

void rename_depotserver(const acl::CallContext& context, BackendProtocol& backend, const Value& old_id_argument, const Value& new_id_argument) {
  const std::string old_id = kelm::types::forceHostId(old_id_argument);
  const std::string new_id = kelm::types::forceHostId(new_id_argument);
  const std::string_view rename = "host_renameKelmDepotserver";
  for (std::string_view read : kDepotRenameReads) check_unrestricted_read(context, backend, rename, read);

  // Comes before the delete of a host with the new id: with a mistyped old id, that host would
  // otherwise be lost for a rename that cannot take place.
  const ObjectList depots = read_objects(context, backend, "host_getObjects", Map{{"type", "KelmDepotserver"}, {"id", old_id}});
  if (depots.empty()) {
    throw kelm::exceptions::BackendMissingDataError(fmt::format("Cannot rename: depot '{}' not found", old_id));
  }
  // The "existing host" below would be the depot itself, and its delete would lose all its data.
  if (old_id == new_id) {
    rename_log().info("Depot {} already has that id, nothing to rename", old_id);
    return;
  }
  // Unlike rename_client, which refuses, this rename removes a host that already has the new id,
  // whatever its type.
  if (!read_objects(context, backend, "host_getObjects", Map{{"id", new_id}}).empty()) {
    rename_log().warning("Deleting host '{}'", new_id);
    backend.registry().call(context, "host_delete", {}, Map{{"id", List{Value(new_id)}}});
  }

  rename_log().info("Renaming depot {} to {}", old_id, new_id);
  ObjectList products_on_depot;
  // Only copied here; the copies are written once the new depot exists.
  for (const auto& product : read_objects(context, backend, "productOnDepot_getObjects", Map{{"depotId", old_id}})) {
    products_on_depot.push_back(copy_with(*product, "depotId", new_id));
  }

  // Value lists of properties and configs that name the depot.
  auto replace_in_lists = [&](std::string_view read, const std::string& update) {
    ObjectList changed;
    // The empty filter reads all objects of the kind, because the depot may be listed in any of
    // them. Only the changed ones are written.
    for (const auto& object : read_objects(context, backend, read, {})) {
      // Both lists are taken before either is set: setting the possible values drops defaults
      // that are no longer among them.
      Value possible = object->get("possibleValues");
      Value defaults = object->get("defaultValues");
      const bool possible_changed = replace_id_in_values(possible, old_id, new_id);
      const bool defaults_changed = replace_id_in_values(defaults, old_id, new_id);
      if (!possible_changed && !defaults_changed) continue;
      // With possible values [old, x] and default [old], setting [x, new] drops the default, and
      // the list saved above then sets it to [new]. In the reverse order the new default would not
      // yet be a possible value.
      if (possible_changed) object->set("possibleValues", possible);
      if (defaults_changed) object->set("defaultValues", defaults);
      changed.push_back(object);
    }
    if (!changed.empty()) call_with(context, backend, update, changed);
  };
  // Done before the property states are written, so that the new id is already a possible value of
  // the property when they name it.
  replace_in_lists("productProperty_getObjects", "productProperty_updateObjects");

  // States of the depot: the old ones go, copies under the new id with the values renamed come.
  auto move_states = [&](std::string_view read, ObjectList& to_delete, ObjectList& to_create) {
    for (const auto& state : read_objects(context, backend, read, Map{{"objectId", old_id}})) {
      // Each state adds one entry to both lists, whether or not its values name the depot.
      to_delete.push_back(state);
      auto moved = copy_with(*state, "objectId", new_id);
      Value values = moved->get("values");
      if (replace_id_in_values(values, old_id, new_id)) moved->set("values", values);
      to_create.push_back(std::move(moved));
    }
  };
  ObjectList property_states_to_delete;
  ObjectList property_states_to_create;
  move_states("productPropertyState_getObjects", property_states_to_delete, property_states_to_create);

  replace_in_lists("config_getObjects", "config_updateObjects");

  ObjectList config_states_to_delete;
  ObjectList config_states_to_create;
  move_states("configState_getObjects", config_states_to_delete, config_states_to_create);
  // Clients assigned to the old depot are assigned to the new one. The depot's own state is moved
  // above already.
  for (const auto& state : read_objects(context, backend, "configState_getObjects", Map{{"configId", std::string(kDepotIdConfig)}})) {
    // Taken again here, the depot's own state would be created anew under the old id after its
    // delete.
    if (state->get("objectId") == Value(old_id)) continue;
    Value values = state->get("values");
    // Clients of other depots are skipped. The rest keep their config and object id, so their
    // states are written over and need no delete.
    if (!replace_id_in_values(values, old_id, new_id)) continue;
    state->set("values", values);
    config_states_to_create.push_back(state);
  }

  auto depot = std::make_shared<BaseObject>(*depots.front());
  // Copied before the id changes: this object stands for the old row, first to release its
  // addresses and at the end to delete it.
  const auto old_depot = std::make_shared<BaseObject>(*depot);
  auto has_value = [](const BaseObject& host, std::string_view attribute) {
    const Value& value = host.get(attribute);
    return value.is_string() && !value.as_string().empty();
  };
  // The addresses move to the new row: the old one must give them up first.
  if (has_value(*old_depot, "hardwareAddress") || has_value(*old_depot, "systemUUID")) {
    // Stored without the setters, which take no empty address.
    for (const char* attribute : {"hardwareAddress", "systemUUID"}) old_depot->store(*old_depot->field_index(attribute), Value());
    // The id still exists, so this create overwrites the old row, now without the two addresses.
    call_with(context, backend, "host_createObjects", {old_depot});
  }

  depot->set("id", Value(new_id));
  // Empty URLs stay empty, as there is no server name in them to replace.
  for (std::string_view attribute : kRemoteUrlAttributes) {
    if (!has_value(*depot, attribute)) continue;
    depot->set(attribute, Value(rename_in_remote_url(depot->get(attribute).as_string(), old_id, new_id)));
  }
  // The new host is written before the product, property and config rows that refer to it.
  call_with(context, backend, "host_createObjects", {depot});

  if (!products_on_depot.empty()) call_with(context, backend, "productOnDepot_createObjects", products_on_depot);
  // move_states fills both property lists in step, so one check covers the delete and the create.
  if (!property_states_to_delete.empty()) {
    call_with(context, backend, "productPropertyState_deleteObjects", property_states_to_delete);
    call_with(context, backend, "productPropertyState_createObjects", property_states_to_create);
  }
  // Checked separately because the states of assigned clients are only in the second list: there
  // can be something to create with nothing to delete.
  if (!config_states_to_delete.empty()) call_with(context, backend, "configState_deleteObjects", config_states_to_delete);
  if (!config_states_to_create.empty()) call_with(context, backend, "configState_createObjects", config_states_to_create);

  rename_log().info("Deleting depot {}", old_id);
  // Last of the database steps, when everything that was read from the old depot is stored under
  // the new id.
  call_with(context, backend, "host_deleteObjects", {old_depot});

  // The database rename is complete here, so a process without Redis logs a warning instead of
  // failing.
  if (const auto& redis = backend.group_services().redis) {
    rename_node_keys(*redis, short_name(old_id), short_name(new_id));
  } else {
    rename_log().warning("No Redis access in this process, the Redis keys of node '{}' are not renamed",
                         short_name(old_id));
  }
  prepare_metric_series(backend);
}

void register_host_rename_methods(BackendProtocol& backend, MethodRegistry& registry) {
  MethodSpec client{.name = "host_renameKelmClient",
                    .params = {{"id", std::nullopt, "str"}, {"newId", std::nullopt, "str"}}};
  // The decision falls with the calls made inside, which carry the caller's context, and with the
  // checks at the start of the rename.
  client.check_acl = false;
  // The handler keeps a reference, so the backend has to outlive the registered method. Its
  // argument positions follow the order of the parameters above.
  client.handler = [&backend](BoundArgs& args) -> ObjectValue {
    rename_client(args.context(), backend, args[0], args[1]);
    return {};
  };
  registry.add(std::move(client));

  MethodSpec depot{.name = "host_renameKelmDepotserver",
                   .params = {{"oldId", std::nullopt, "str"}, {"newId", std::nullopt, "str"}}};
  depot.check_acl = false;
  depot.handler = [&backend](BoundArgs& args) -> ObjectValue {
    rename_depotserver(args.context(), backend, args[0], args[1]);
    return {};
  };
  registry.add(std::move(depot));
}

}  // namespace vozarerid::backend::rpc
