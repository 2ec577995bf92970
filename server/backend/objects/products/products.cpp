/*
 * Describes products, products on depots and products on clients to the generic object family, and
 * adds two methods: a purge of what clients keep of products their depot lacks, and a stamp of the
 * installation time. The purge does its work through other registered methods, called with the
 * caller's context. Records of products on clients also feed events and change hooks: writes hand
 * over the objects, while deletes hand over the records that the custom row deletion answers.
 */
#include "server/backend/objects/products/products.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/objects/object_registry.hpp"
#include "common/objects/transport.hpp"
#include "common/types/force.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/framework/rpc_cache.hpp"
#include "server/backend/mysql/cleanup.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/queries.hpp"

namespace vozarerid::backend::rpc {

namespace {

using kelm::objects::BaseObject;
using kelm::objects::ObjectList;
using kelm::types::StringList;

// ---- product purge ----

List product_text_list(const StringList& ids) { return List(ids.begin(), ids.end()); }

// Collects the texts found under `key`, in order of first appearance. Anything but a list gives an
// empty result; elements that are no maps, or whose value is absent or null, are skipped.
StringList product_texts_of(const Value& maps, std::string_view key) {
  StringList texts;
  if (!maps.is_list()) return texts;
  for (const Value& map : maps.as_list()) {
    const Value* value = map.is_map() ? map.as_map().find(key) : nullptr;
    if (value == nullptr || value->is_null()) continue;
    std::string text = kelm::types::to_text(*value);
    // Repeats are dropped: idents of two versions of product p yield the id p once.
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
  }
  return texts;
}

// Removes, for each product, the client records and property states of clients whose depot does
// not hold it. If d1 holds p and d2 does not, the clients of d2 lose their entries for p, those of
// d1 keep theirs, and the product stays. Only a product held by no depot is deleted itself.
void purge_products(const acl::CallContext& context, BackendProtocol& backend, const Value& id_arg) {
  const MethodRegistry& registry = backend.registry();
  // Idents are requested as maps, the form product_texts_of can search by key.
  Map product_filter{{"returnType", "dict"}};
  // Null and an empty list both leave the filter out, so the purge then covers every product.
  if (!id_arg.is_null() && !(id_arg.is_list() && id_arg.as_list().empty())) {
    product_filter.insert_or_assign("id", product_text_list(kelm::types::forceProductIdList(id_arg)));
  }
  const StringList product_ids =
      product_texts_of(kelm::objects::to_value(registry.call(context, "product_getIdents", {}, std::move(product_filter))), "id");
  if (product_ids.empty()) return;

  // Read once before the loop, since the assignments are the same for every product.
  std::map<std::string, StringList> clients_of_depot;
  const Value assignments = kelm::objects::to_value(registry.call(context, "configState_getClientToDepotserver"));
  for (const Value& entry : assignments.as_list()) {
    const Map& map = entry.as_map();
    clients_of_depot[kelm::types::to_text(*map.find("depotId"))].push_back(kelm::types::to_text(*map.find("clientId")));
  }

  for (const std::string& product_id : product_ids) {
    Map depot_filter{{"returnType", "dict"}, {"productId", product_id}};
    const StringList holding = product_texts_of(
        kelm::objects::to_value(registry.call(context, "productOnDepot_getIdents", {}, std::move(depot_filter))), "depotId");
    StringList clients;
    for (const auto& [depot, depot_clients] : clients_of_depot) {
      // Clients of a depot that holds the product keep their entries.
      if (std::find(holding.begin(), holding.end(), depot) != holding.end()) continue;
      clients.insert(clients.end(), depot_clients.begin(), depot_clients.end());
    }
    // Needed before the calls below: productPropertyState_delete takes an empty objectId list as
    // matching every object, so without clients it would remove the product's states everywhere,
    // those of depots included.
    if (clients.empty()) continue;
    const List product_list{Value(product_id)};
    (void)registry.call(context, "productOnClient_delete", {},
                        Map{{"productId", product_list}, {"clientId", product_text_list(clients)}});
    (void)registry.call(context, "productPropertyState_delete", {},
                        Map{{"productId", product_list}, {"propertyId", List{}}, {"objectId", product_text_list(clients)}});
    // Comes last, after the client entries are gone. product_delete takes the id alone, so all
    // versions of the product go.
    if (holding.empty()) (void)registry.call(context, "product_delete", {}, Map{{"id", product_list}});
  }
}

// Stamps one product version on one depot with the current time. The arguments are converted to
// their types before they reach the statement.
void update_installation_time(BackendProtocol& backend, const BoundArgs& args) {
  (void)backend.get_ace(args.context(), "productOnDepot_updateObjects");
  const Map params{{"productId", Value(kelm::types::forceProductId(args[0]))},
                   {"productVersion", Value(kelm::types::forceProductVersion(args[1]))},
                   {"packageVersion", Value(kelm::types::forcePackageVersion(args[2]))},
                   {"depotId", Value(kelm::types::forceHostId(args[3]))}};
  backend.mysql().run_unit_of_work([&](mysql::Session& session) {
    // The time comes from the database server's clock, in UTC. A combination that is not on the
    // depot matches no row and changes nothing, without an error.
    session.execute("UPDATE `PRODUCT_ON_DEPOT` SET `installationTime` = UTC_TIMESTAMP() WHERE `productId` = :productId "
                    "AND `productVersion` = :productVersion AND `packageVersion` = :packageVersion "
                    "AND `depotId` = :depotId",
                    params);
  });
}

// ---- product-on-client records ----

constexpr std::string_view kProductOnClientEventKeys[] = {"productId",          "productType",   "clientId",
                                                          "installationStatus", "actionRequest", "actionResult"};

// The event data of a record as the caller gave it; insertObject leaves out the action result.
Map product_on_client_event(std::size_t keys, const auto& value_of) {
  // Takes the first `keys` names, so the order of the name list matters: the action result has to
  // stay last for an insert to leave it out.
  Map data;
  for (std::size_t i = 0; i < keys; ++i) data.insert_or_assign(std::string(kProductOnClientEventKeys[i]), value_of(kProductOnClientEventKeys[i]));
  return data;
}

Map product_on_client_write_event(WriteOperation operation, const BaseObject& record) {
  // Five keys end at actionRequest; six include actionResult.
  const std::size_t keys = operation == WriteOperation::insert_object ? 5 : 6;
  return product_on_client_event(keys, [&](std::string_view key) { return record.get(key); });
}

// Works on a plain map, where a key may be absent; such a key is sent as null so that the event
// keeps its full set of keys.
Map product_on_client_deleted_event(const Map& record) {
  return product_on_client_event(6, [&](std::string_view key) {
    const Value* value = record.find(key);
    return value == nullptr ? Value() : *value;
  });
}

// Compares the three parts that identify a record. A part absent on either side means no match,
// even when it is absent on both.
bool same_product_on_client(const Map& a, const Map& b) {
  for (std::string_view key : {"productId", "productType", "clientId"}) {
    const Value* x = a.find(key);
    const Value* y = b.find(key);
    if (x == nullptr || y == nullptr || *x != *y) return false;
  }
  return true;
}

// Deletes the rows and answers the records as given (not only their idents) for the events.
List delete_product_on_client_rows(const FamilyCall& call, const List& records) {
  const auto tables = call.backend.mysql().tables();
  // The statement carries the idents of the rows it covers along with its SQL; they are used after
  // the deletion to build the answer.
  mysql::query::DeleteStatement statement = mysql::query::delete_query(
      *tables, "PRODUCT_ON_CLIENT", kelm::objects::get_object_type("ProductOnClient"), records, call.ace);
  call.session.execute(statement.sql, statement.params);
  List deleted;
  deleted.reserve(statement.idents.size());
  for (Value& ident : statement.idents) {
    // Finds the caller's record for each deleted ident, since only that may carry the status and
    // action fields the events report.
    const auto given = std::find_if(records.begin(), records.end(), [&](const Value& record) {
      return record.is_map() && same_product_on_client(record.as_map(), ident.as_map());
    });
    // When no given record has all three identifying parts, for example because productType was
    // left out, the ident itself stands in and the remaining event fields become null.
    deleted.push_back(given == records.end() ? std::move(ident) : *given);
  }
  return deleted;
}

// Answers a null function when there is nothing to report. Otherwise the list is copied into the
// closure, which outlives this call and cannot refer to the parameter.
ChangeHookCall product_on_client_write_hooks(WriteOperation, const ObjectList& records) {
  if (records.empty()) return nullptr;
  return [records](ChangeHooks& hooks, BackendProtocol& backend) {
    hooks.kelmpxeconfd_product_on_clients_updated(backend, records);
  };
}

ChangeHookCall product_on_client_delete_hooks(const List& deleted) {
  if (deleted.empty()) return nullptr;
  // The delete hook takes objects, as the write hook does, so the deleted records are turned back
  // from maps into ProductOnClient objects.
  ObjectList records;
  const auto& cls = kelm::objects::get_object_type("ProductOnClient");
  for (const Value& record : deleted) records.push_back(std::make_shared<BaseObject>(cls.fromHash(record.as_map())));
  // The list is moved into the closure, as it is not needed here any more.
  return [records = std::move(records)](ChangeHooks& hooks, BackendProtocol& backend) {
    hooks.kelmpxeconfd_product_on_clients_deleted(backend, records);
  };
}

}  // namespace

ObjectTypeDescriptor product_type() {
  // `id` is the only delete parameter, so product_delete cannot be narrowed to one version;
  // purge_products relies on this to remove a product whole.
  return {.prefix = "product",
          .object_param = "product",
          .objects_param = "products",
          .base_class = "Product",
          .table = "PRODUCT",
          // What names a product id only; the database removes what hangs on a version.
          .after_delete = {&mysql::remove_orphans_object_to_group_product, &mysql::remove_orphans_product_on_client,
                           &mysql::remove_orphans_product_property_state,
                           &mysql::remove_orphans_windows_software_id_to_product},
          .delete_params = {"id"},
          .clear_cache = std::string(kProductOrderingCache)};
}

ObjectTypeDescriptor product_on_depot_type() {
  // Product and depot must be given for a delete. Type and versions may be omitted, and an empty
  // list for them matches everything.
  return {.prefix = "productOnDepot",
          .object_param = "productOnDepot",
          .objects_param = "productOnDepots",
          .base_class = "ProductOnDepot",
          .table = "PRODUCT_ON_DEPOT",
          .delete_params = {"productId", "depotId", "productType", "productVersion", "packageVersion"},
          .delete_optional_params = {"productType", "productVersion", "packageVersion"},
          .delete_open_params = {"productType", "productVersion", "packageVersion"},
          .clear_cache = std::string(kProductOrderingCache),
          .creates = {{"productOnDepot_create", "ProductOnDepot"}}};
}

ObjectTypeDescriptor product_on_client_type() {
  // Deletion goes through delete_product_on_client_rows, whose answer feeds both the deleted
  // events and the delete hooks. No ordering cache is named here, unlike for products and products
  // on depots.
  return {.prefix = "productOnClient",
          .object_param = "productOnClient",
          .objects_param = "productOnClients",
          .base_class = "ProductOnClient",
          .table = "PRODUCT_ON_CLIENT",
          .delete_rows = &delete_product_on_client_rows,
          .delete_params = {"productId", "clientId", "productType"},
          .delete_optional_params = {"productType"},
          .delete_open_params = {"productType"},
          .events = true,
          .write_event_data = &product_on_client_write_event,
          .deleted_event_data = &product_on_client_deleted_event,
          .write_hooks = &product_on_client_write_hooks,
          .delete_hooks = &product_on_client_delete_hooks,
          .creates = {{"productOnClient_create", "ProductOnClient"}}};
}

void register_product_methods(BackendProtocol& backend, MethodRegistry& registry) {
  register_object_family(backend, registry, product_type());

  // The id defaults to null, so a call without arguments purges across all products.
  MethodSpec purge{.name = "product_purge", .params = {{"id", Value(), "list[str] | str | None"}}};
  purge.handler = [&backend](BoundArgs& args) {
    purge_products(args.context(), backend, args[0]);
    return ObjectValue{};
  };
  registry.add(std::move(purge));
}

void register_product_on_depot_methods(BackendProtocol& backend, MethodRegistry& registry) {
  register_object_family(backend, registry, product_on_depot_type());

  // Checked against the entries of productOnDepot_updateObjects.
  MethodSpec stamp{.name = "productOnDepot_updateInstallationTime",
                   .params = {{"productId"}, {"productVersion"}, {"packageVersion"}, {"depotId"}}};
  // The check is switched off under this method's own name because update_installation_time makes
  // it under the other one.
  stamp.check_acl = false;
  // Keeps a reference to the backend, which therefore has to outlive the registry entry.
  stamp.handler = [&backend](BoundArgs& args) {
    update_installation_time(backend, args);
    return ObjectValue{};
  };
  registry.add(std::move(stamp));
}

void register_product_on_client_methods(BackendProtocol& backend, MethodRegistry& registry) {
  register_object_family(backend, registry, product_on_client_type());
}

// Initialized at compile time, so the groups are ready before any dynamic initialization runs.
constinit const MethodGroup kProductGroup{.name = "RPCProductMixin", .register_methods = &register_product_methods};
constinit const MethodGroup kProductOnDepotGroup{.name = "RPCProductOnDepotMixin", .register_methods = &register_product_on_depot_methods};

}  // namespace vozarerid::backend::rpc
