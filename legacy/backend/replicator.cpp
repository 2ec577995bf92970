/*
 * Copies the objects of one backend into another, class by class, and can rename the server at the
 * end. replicate() turns the filters into lists, switches the target's additional referential
 * integrity checks off for the length of the run and calls run(), which may empty the target,
 * creates its base and then reads and inserts the classes in the fixed order of
 * replicated_classes(). An object that cannot be inserted is logged and passed over, while errors
 * from reading or from the rename reach the caller. Both progress subjects are driven from the
 * same loop.
 */
#include "legacy/backend/replicator.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/objects/object_class.hpp"
#include "common/objects/object_registry.hpp"
#include "common/objects/transport.hpp"
#include "common/types/force.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::backend {

using objects::ObjectList;
using objects::ObjectPtr;
using types::List;
using types::Map;
using types::Value;

namespace replication {

using Group = ReplicatedClass::Group;

// Null stays null and means that no id was given; other values have to pass as a host id.
Value host_id_or_null(const Value& id) { return id.is_null() ? Value() : Value(types::forceHostId(id)); }

// Brings a filter into list form: null becomes an empty list, a list stays as it is and a single
// value becomes a list of one.
List as_list(const Value& value) {
  if (value.is_null()) return {};
  if (value.is_list()) return value.as_list();
  return List{value};
}

List texts_of(const types::StringList& names) { return List(names.begin(), names.end()); }

void append_unique(List& list, const List& more) {
  // Keeps the order of first appearance, and also drops duplicates within `more` itself.
  for (const Value& value : more) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
  }
}

// The read filter of one class (or host pass).
Map filter_of(std::string_view class_name, const Replication& r, const List& host_ids) {
  // Hosts are read in three passes, so the name can be a host type here instead of the class name
  // "Host".
  if (class_name == "KelmConfigserver") return Map{{"type", "KelmConfigserver"}, {"id", r.serverIds}};
  if (class_name == "KelmDepotserver") return Map{{"type", "KelmDepotserver"}, {"id", r.depotIds}};
  if (class_name == "KelmClient") return Map{{"type", "KelmClient"}, {"id", r.clientIds}};
  if (class_name == "Group") return Map{{"type", Value()}, {"id", r.groupIds}};
  if (class_name == "Product") return Map{{"type", Value()}, {"id", r.productIds}};
  if (class_name == "ProductOnClient") {
    return Map{{"productType", r.productTypes}, {"productId", r.productIds}, {"clientId", r.clientIds}};
  }
  if (class_name == "ProductOnDepot") {
    return Map{{"productType", r.productTypes}, {"productId", r.productIds}, {"depotId", r.depotIds}};
  }
  if (class_name == "ProductDependency" || class_name == "ProductProperty") return Map{{"productId", r.productIds}};
  if (class_name == "ProductPropertyState") return Map{{"productId", r.productIds}, {"objectId", host_ids}};
  if (class_name == "ConfigState") return Map{{"objectId", host_ids}};
  if (class_name == "ObjectToGroup") {
    const List& products = r.productIds.as_list();
    List ids;
    // Members of groups can be products or hosts. If only one side is known, a filter made from it
    // would leave out the memberships of the other kind, so the list stays empty unless both are
    // there.
    if (!products.empty() && !host_ids.empty()) {
      ids = products;
      ids.insert(ids.end(), host_ids.begin(), host_ids.end());
    }
    return Map{{"objectId", Value(std::move(ids))}};
  }
  if (class_name == "LicenseOnClient") return Map{{"clientId", r.clientIds}};
  // Classes without a filter of their own, such as Config or LicensePool, are read with an empty
  // one.
  return {};
}

// Parents before children; groups whose parent never arrives are logged and dropped.
ObjectList parents_first(ObjectList groups) {
  // Goes over the list repeatedly and takes the groups whose parent has been taken. For c (parent
  // b), b (parent a) and a, the first pass takes a, the second b and the third c. Listed as a, b,
  // c, one pass is enough, since `taken` grows during the pass.
  ObjectList ordered;
  std::vector<std::string> taken;
  while (!groups.empty()) {
    ObjectList left;
    const std::size_t before = ordered.size();
    for (ObjectPtr& group : groups) {
      const Value& parent = group->get("parentGroupId");
      // A null or empty parent id marks a top-level group.
      const bool ready = parent.is_null() || (parent.is_string() && parent.as_string().empty()) ||
                         std::find(taken.begin(), taken.end(), types::to_text(parent)) != taken.end();
      if (ready) {
        taken.push_back(types::to_text(group->get("id")));
        ordered.push_back(std::move(group));
      } else {
        left.push_back(std::move(group));
      }
    }
    // A pass that took nothing will not take anything next time either: the groups left have a
    // parent outside the list or form a circle. Stopping here keeps the loop from running forever.
    if (ordered.size() == before) {
      for (const ObjectPtr& group : left) util::general_logger().error("Failed to add group: {}", group->repr());
      break;
    }
    groups = std::move(left);
  }
  return ordered;
}

// Sets the write backend's referential-integrity option back when the run ends.
class IntegrityChecksOff {
 public:
  explicit IntegrityChecksOff(Backend& backend) : backend_(backend) {
    const Value options = objects::to_value(backend_.call("backend_getOptions"));
    const Value* found = options.is_map() ? options.as_map().find("additionalReferentialIntegrityChecks") : nullptr;
    // If the backend does not report the option, it counts as switched on, and the destructor sets
    // it to true.
    previous_ = found == nullptr || types::forceBool(*found);
    backend_.call("backend_setOptions", {Value(Map{{"additionalReferentialIntegrityChecks", false}})});
  }
  ~IntegrityChecksOff() {
    // An exception leaving a destructor would end the program, so a failed reset is only logged.
    try {
      backend_.call("backend_setOptions", {Value(Map{{"additionalReferentialIntegrityChecks", previous_}})});
    } catch (const std::exception& error) {
      util::general_logger().error("Failed to restore option additionalReferentialIntegrityChecks: {}", error.what());
    }
  }
  // A copy would reset the option a second time, possibly while the original still needs it
  // switched off.
  IntegrityChecksOff(const IntegrityChecksOff&) = delete;
  IntegrityChecksOff& operator=(const IntegrityChecksOff&) = delete;

 private:
  Backend& backend_;
  bool previous_ = true;
};

}  // namespace replication

const std::vector<ReplicatedClass>& replicated_classes() {
  using G = ReplicatedClass::Group;
  // The order is the order of writing: hosts, products, configs and groups come before the objects
  // that refer to them, such as ProductOnDepot, ConfigState and ObjectToGroup. A new class belongs
  // behind the ones it refers to.
  static const std::vector<ReplicatedClass> classes{
      {"Host", G::hosts},
      {"Product"},
      {"Config"},
      {"Group"},
      {"LicenseContract", G::licences},
      {"LicensePool", G::licences},
      {"SoftwareLicense", G::licences},
      {"AuditHardware", G::inventory},
      {"AuditSoftware", G::inventory},
      {"ProductDependency"},
      {"ProductProperty"},
      {"ProductOnDepot"},
      {"ProductOnClient"},
      {"ProductPropertyState"},
      {"ConfigState"},
      {"ObjectToGroup"},
      {"AuditHardwareOnHost", G::inventory},
      {"AuditSoftwareOnClient", G::inventory},
      {"SoftwareLicenseToLicensePool", G::licences},
      {"LicenseOnClient", G::licences},
      {"AuditSoftwareToLicensePool", G::licences},
  };
  return classes;
}

// The server ids are checked here, so a malformed one fails before the target is touched. The end
// value of 100 is only a start; run() replaces it with the real number of steps.
BackendReplicator::BackendReplicator(Backend& readBackend, Backend& writeBackend, const Value& newServerId,
                                     const Value& oldServerId, const Value& cleanupFirst)
    : write_(writeBackend),
      extended_read_(readBackend),
      extended_write_(writeBackend),
      new_server_id_(replication::host_id_or_null(newServerId)),
      old_server_id_(replication::host_id_or_null(oldServerId)),
      cleanup_first_(types::forceBool(cleanupFirst)),
      overall_("overall_replication", {}, "Replicating", Map{{"end", 100}, {"fireAlways", true}}),
      current_("current_replication", {}, {}, Map{{"fireAlways", true}}) {}

// Has to skip the same groups as the loop in run(), or the overall progress would not end at its
// total. Of the 21 classes, 17 remain without audit, 15 without licences and 11 without both.
std::int64_t BackendReplicator::_getNumberOfObjectClassesToProcess(bool audit, bool licenses) {
  std::int64_t count = 0;
  for (const ReplicatedClass& cls : replicated_classes()) {
    if (!audit && cls.group == ReplicatedClass::Group::inventory) continue;
    if (!licenses && cls.group == ReplicatedClass::Group::licences) continue;
    ++count;
  }
  return count;
}

void BackendReplicator::replicate(const Replication& replication) {
  // Works on a copy, so the caller's filters keep their form. After this loop each of the six
  // holds a list, which run() and filter_of() rely on when they call as_list().
  Replication r = replication;
  for (Value* ids : {&r.serverIds, &r.depotIds, &r.clientIds, &r.groupIds, &r.productIds, &r.productTypes}) {
    *ids = Value(replication::as_list(*ids));
  }
  util::general_logger().info(
      "Replicating: serverIds={}, depotIds={}, clientIds={}, groupIds={}, productIds={}, productTypes={}, audit: {}, "
      "license: {}",
      types::repr(r.serverIds), types::repr(r.depotIds), types::repr(r.clientIds), types::repr(r.groupIds),
      types::repr(r.productIds), types::repr(r.productTypes), r.audit, r.licenses);
  // Lives until the end of this function, so the option is set back even when run() throws. The
  // server rename also happens within this span.
  replication::IntegrityChecksOff checks_off(write_);
  run(r);
}

void BackendReplicator::run(const Replication& replication) {
  Replication r = replication;
  auto& log = util::general_logger();
  List host_ids;
  // Without any host filter, host_ids stays empty and the three lists are left alone.
  if (!r.serverIds.as_list().empty() || !r.depotIds.as_list().empty() || !r.clientIds.as_list().empty()) {
    const std::pair<Value*, const char*> lists[] = {
        {&r.serverIds, "KelmConfigserver"}, {&r.depotIds, "KelmDepotserver"}, {&r.clientIds, "KelmClient"}};
    for (const auto& [ids, type] : lists) {
      // Once one kind of host is limited, the kinds left empty are filled with all their ids from
      // the source. host_ids then covers every kind, as needed for the states and group
      // memberships.
      if (ids->as_list().empty()) {
        *ids = Value(replication::texts_of(extended_read_.own_idents("host", Map{{"type", type}})));
      }
      replication::append_unique(host_ids, ids->as_list());
    }
  }

  overall_.reset();
  // One step for each class, one for the cleanup and one for the rename: 23 for a run with
  // everything switched on.
  overall_.setEnd(_getNumberOfObjectClassesToProcess(r.audit, r.licenses) + (cleanup_first_ ? 1 : 0) +
                  (new_server_id_.is_null() ? 0 : 1));
  if (cleanup_first_) {
    // Has to come before backend_createBase, which sets up the base again for the inserts below.
    write_.call("backend_deleteBase");
    overall_.addToState(1);
  }
  write_.call("backend_createBase");

  ObjectList depot_products;
  // With depots selected, only products that these depots hold are copied. If they hold a and b,
  // an empty product filter becomes [a, b], and a filter of [b, c] shrinks to [b].
  if (!r.depotIds.as_list().empty()) {
    depot_products = extended_read_.own_get(
        "productOnDepot", Map{{"depotId", r.depotIds}, {"productId", r.productIds}, {"productType", r.productTypes}});
    List held;
    for (const ObjectPtr& record : depot_products) replication::append_unique(held, List{record->get("productId")});
    if (!held.empty()) {
      if (r.productIds.as_list().empty()) {
        r.productIds = Value(std::move(held));
      } else {
        List narrowed;
        for (const Value& id : r.productIds.as_list()) {
          if (std::find(held.begin(), held.end(), id) != held.end()) narrowed.push_back(id);
        }
        r.productIds = Value(std::move(narrowed));
      }
    }
  }

  Value configserver;
  std::vector<std::string> depot_servers;
  for (const ReplicatedClass& cls : replicated_classes()) {
    if (!r.audit && cls.group == ReplicatedClass::Group::inventory) continue;
    if (!r.licenses && cls.group == ReplicatedClass::Group::licences) continue;
    const std::string title = fmt::format("Replicating {}", cls.class_name);
    overall_.setMessage(title);
    current_.setTitle(title);
    const std::string prefix(objects::get_backend_method_prefix(objects::get_object_type(cls.class_name)));
    std::vector<std::string_view> passes{cls.class_name};
    // The host class counts as one step but is read in three passes, so the configuration server
    // is written first, then the depots, then the clients.
    if (cls.group == ReplicatedClass::Group::hosts) passes = {"KelmConfigserver", "KelmDepotserver", "KelmClient"};
    for (std::string_view pass : passes) {
      const Map filter = replication::filter_of(pass, r, host_ids);
      log.notice("Replicating class '{}', filter: {}", pass, types::repr(Value(filter)));
      current_.reset();
      current_.setMessage("Reading objects");
      current_.setEnd(1);
      // The depot records were already read above with the same filter values, so they are used
      // again here instead of being read twice.
      ObjectList objects = cls.class_name == "ProductOnDepot" && !depot_products.empty()
                               ? depot_products
                               : extended_read_.own_get(prefix, filter);
      current_.addToState(1);
      if (cls.class_name == "Group") objects = replication::parents_first(std::move(objects));

      current_.reset();
      current_.setMessage("Writing objects");
      current_.setEnd(static_cast<std::int64_t>(objects.size()));
      // Remembered for rename_server(), which takes it as the old id when none was given.
      if (pass == "KelmConfigserver" && !objects.empty()) configserver = objects[0]->get("id");
      if (pass == "KelmConfigserver" || pass == "KelmDepotserver") {
        for (const ObjectPtr& host : objects) depot_servers.push_back(types::to_text(host->get("id")));
      }
      const std::string insert = prefix + "_insertObject";
      for (const ObjectPtr& object : objects) {
        // One refused object must not end the run, so the error is logged, the object still counts
        // towards the progress and the loop goes on.
        try {
          write_.call(insert, {objects::serialize(*object)});
        } catch (const std::exception& error) {
          log.debug("Failed to replicate object {} with {}", object->repr(), error.what());
          log.error("Failed to replicate object {}: {}", object->repr(), error.what());
        }
        current_.addToState(1);
      }
      current_.setState(static_cast<std::int64_t>(objects.size()));
    }
    overall_.addToState(1);
  }

  if (!new_server_id_.is_null()) rename_server(configserver, depot_servers);
}

void BackendReplicator::rename_server(const Value& configserver, const std::vector<std::string>& depot_servers) {
  auto& log = util::general_logger();
  current_.reset();
  current_.setMessage("Renaming server");
  current_.setTitle("Renaming server");
  current_.setEnd(1);
  std::string old_id;
  // The old id is taken from the first source that has one: the id given to the constructor, the
  // configuration server just copied, or the first depot. With none of them, the error is logged
  // and the rename is left out.
  if (!old_server_id_.is_null()) {
    old_id = old_server_id_.as_string();
  } else if (!configserver.is_null()) {
    old_id = types::to_text(configserver);
  } else if (!depot_servers.empty()) {
    old_id = depot_servers.front();
  } else {
    log.error("No config/depot servers found");
  }
  const std::string new_id = new_server_id_.as_string();
  // A server that already has the wanted id is left alone, together with the rewriting of the
  // hosts below.
  if (!old_id.empty() && old_id != new_id) {
    log.notice("Renaming config server '{}' to '{}'", old_id, new_id);
    // Prefers the target's own rename operation and falls back to the extended backend around it.
    // The cast gives both branches of the conditional the same type.
    Backend& renamer = write_.find_operation("host_renameKelmDepotserver") != nullptr
                           ? write_
                           : static_cast<Backend&>(extended_write_);
    renamer.call("host_renameKelmDepotserver", {Value(old_id), Value(new_id)});
    ObjectList hosts;
    for (const ObjectPtr& host : objects_of(renamer.call("host_getObjects", {}, Map{{"type", "KelmDepotserver"}}))) {
      Map hash = host->toHash();
      // The stored type would contradict the class chosen next, so it is removed and fromHash
      // builds the object for that class.
      hash.erase("type");
      // The host with the new id is written as the configuration server and the remaining ones as
      // plain depots, whatever they were in the source.
      const std::string_view cls = types::to_text(host->get("id")) == new_id ? "KelmConfigserver" : "KelmDepotserver";
      hosts.push_back(std::make_shared<objects::BaseObject>(objects::get_object_type(cls).fromHash(hash)));
    }
    renamer.call("host_createObjects", {objects::serialize(hosts)});
  }
  // Counted even when nothing was renamed, because run() planned this step as soon as a new server
  // id was given.
  overall_.addToState(1);
}

}  // namespace kelm::legacy::backend
