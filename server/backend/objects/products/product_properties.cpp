/*
 * Describes product properties and property states to the generic object family and adds two
 * methods by hand: creation by class name and the effective values of hosts. Property writes go
 * through the value-row writer, which knows both tables from one shared description. Effective
 * values are built in two passes over one result table: clients first receive the states of their
 * depot, then the stored states are laid over them, so the order of the passes decides which value
 * wins. HostPropertyValues repeats this layering for a single host, from rows its caller has read.
 */
#include "server/backend/objects/products/product_properties.hpp"

#include <fmt/format.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/objects/object_registry.hpp"
#include "common/types/force.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/framework/state_inheritance.hpp"
#include "server/backend/framework/value_rows.hpp"
#include "server/backend/mysql/cleanup.hpp"
#include "server/backend/mysql/connection.hpp"

namespace vozarerid::backend::rpc {

namespace {

using kelm::objects::BaseObject;
using kelm::types::StringList;

// The one description of how a property is split over its two tables, used by the write path and
// by the read join of the descriptor, so both agree on the four key columns. The static is built
// on first use and lives until the program ends, which keeps the returned reference valid.
const ValueRowTables& product_property_value_rows() {
  static const ValueRowTables tables{.table = "PRODUCT_PROPERTY",
                                     .value_table = "PRODUCT_PROPERTY_VALUE",
                                     .order_column = "product_property_id",
                                     .keys = {{"productId", "productId"},
                                              {"productVersion", "productVersion"},
                                              {"packageVersion", "packageVersion"},
                                              {"propertyId", "propertyId"}}};
  return tables;
}

// Has the signature the descriptor's `write_object` expects and only supplies the table
// description.
void write_product_property(const WriteCall& call, const BaseObject& property) {
  write_with_value_rows(product_property_value_rows(), call, property);
}

// True for a list of exactly one null. A state without the field, an empty list and a list such as
// [null, "a"] all give false, so the multi-write filter keeps them.
bool has_null_property_values(const BaseObject& state) {
  if (!state.hasField("values")) return false;
  const Value& values = state.get("values");
  return values.is_list() && values.as_list().size() == 1 && values.as_list().front().is_null();
}

// productProperty_create: the class named by `type`, the plain ProductProperty for any other.
void register_property_create(BackendProtocol& backend, MethodRegistry& registry) {
  // The order is the positional signature of the method, and the code below relies on it: indexes
  // 0 to 3 are the key, index 4 is the type. Inserting a name before `description` would shift
  // both.
  static constexpr std::string_view kNames[] = {"productId",   "productVersion", "packageVersion", "propertyId",
                                                "type",        "description",    "possibleValues", "defaultValues",
                                                "editable",    "multiValue"};
  std::vector<Param> params;
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    // The four key parts have no default and must be given; the others default to null, which the
    // handler treats as not given.
    params.push_back(i < 4 ? Param{std::string(kNames[i])} : Param{std::string(kNames[i]), Value()});
  }
  MethodSpec spec{.name = "productProperty_create", .params = std::move(params)};
  // No check takes place under this name; the handler passes the caller's context on to
  // productProperty_createObjects.
  spec.check_acl = false;
  spec.handler = [&backend](BoundArgs& args) {
    std::string class_name = "ProductProperty";
    if (args[4].is_string() && (args[4].as_string() == "UnicodeProductProperty" ||
                                args[4].as_string() == "BoolProductProperty")) {
      class_name = args[4].as_string();
    }
    const auto& cls = kelm::objects::get_object_type(class_name);
    // Collects the constructor fields by name. The type is left out because it has already chosen
    // the class, and nulls are left out so that the class sees those fields as absent and not as
    // set to null.
    Map fields;
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (i == 4 || args[i].is_null()) continue;
      fields.insert_or_assign(std::string(kNames[i]), args[i]);
    }
    const BaseObject property = cls.construct(fields);
    // The outer list holds the arguments of the call; the inner one is its single argument, a list
    // with one object.
    return backend.registry().call(args.context(), "productProperty_createObjects", List{Value(List{Value(property.to_hash())})});
  };
  registry.add(std::move(spec));
}

// ---- effective values ----

// Property states read without access entries: (productId, propertyId, objectId, values).
template <typename OnRow>
void read_property_states(mysql::MySQLConnection& db, const StringList* product_ids, const StringList* property_ids,
                          const StringList* object_ids, OnRow&& on_row) {
  // A null filter pointer leaves its column open, while a non-null list is applied even when it is
  // empty. With products and objects given but no properties, the text ends in " WHERE `productId`
  // IN :productId AND `objectId` IN :objectId".
  std::string sql = "SELECT `productId`, `propertyId`, `objectId`, `values` FROM `PRODUCT_PROPERTY_STATE`";
  Map params;
  std::string_view joiner = " WHERE ";
  const std::pair<std::string_view, const StringList*> filters[] = {
      {"productId", product_ids}, {"propertyId", property_ids}, {"objectId", object_ids}};
  for (const auto& [column, ids] : filters) {
    if (ids == nullptr) continue;
    // The column name doubles as the parameter name, so the key inserted below must stay the same
    // text.
    sql += fmt::format("{}`{}` IN :{}", joiner, column, column);
    params.insert_or_assign(std::string(column), text_list_value(*ids));
    joiner = " AND ";
  }
  auto scope = db.session();
  scope->query_each(sql, params, [&](const Map& row) {
    // The callback takes the object first, which differs from the column order of the SELECT. All
    // three ids are strings, so a swap would compile unnoticed.
    on_row(row.find("objectId")->as_string(), row.find("productId")->as_string(), row.find("propertyId")->as_string(),
           decode_state_values(*row.find("values")));
  });
  scope.close();
}

// Stores the values under product and property, creating the product's map when needed. An
// existing entry for the property is replaced, and this is what lets a later pass override an
// earlier one.
void set_property_values(Map& products, const std::string& product_id, const std::string& property_id,
                         Value values) {
  Value* properties = products.find(product_id);
  if (properties == nullptr) {
    // The pointer from the first lookup was null, so the new map has to be looked up again before
    // it can be filled.
    products.insert_or_assign(product_id, Map{});
    properties = products.find(product_id);
  }
  properties->as_map().insert_or_assign(property_id, std::move(values));
}

// Null becomes an empty list without reaching `force`; the caller then treats an empty list as no
// filter.
StringList property_id_list(const Value& value, StringList (*force)(const Value&)) {
  return value.is_null() ? StringList{} : force(value);
}

StringList force_property_ids(const Value& value) {
  StringList ids;
  for (const Value& id : kelm::types::forceList(value)) ids.push_back(kelm::types::forceProductPropertyId(id));
  return ids;
}

// Answers object id to product id to property id to values. Suppose a depot holds x = ["depot"]
// and y = ["depot-y"], and one of its clients holds x = ["own"]. The first pass gives the client
// both depot values, the second replaces x, and the client ends with x = ["own"] and y =
// ["depot-y"].
Value get_property_values(BackendProtocol& backend, const BoundArgs& args) {
  const StringList product_ids = property_id_list(args[0], &kelm::types::forceProductIdList);
  const StringList property_ids = property_id_list(args[1], &force_property_ids);
  StringList object_ids = property_id_list(args[2], &kelm::types::forceObjectIdList);
  // An explicit null counts as true, like the parameter's default.
  const bool with_defaults = args[3].is_null() || kelm::types::forceBool(args[3]);
  // A client sees its own values only, whatever it asked for.
  if (auto client_id = backend.get_client_id(args.context())) object_ids = {*client_id};

  // Taken after the limit to the client's own id, so the filter sees the replaced list. Empty
  // lists turn into null pointers, meaning no restriction.
  const StringList* products_filter = product_ids.empty() ? nullptr : &product_ids;
  const StringList* properties_filter = property_ids.empty() ? nullptr : &property_ids;
  const StringList* objects_filter = object_ids.empty() ? nullptr : &object_ids;
  const MethodRegistry& registry = backend.registry();
  mysql::MySQLConnection& db = backend.mysql();
  StateValueTable result;

  if (with_defaults) {
    const StringList candidates = ids_of_no_depot(args.context(), backend, object_ids);
    // No requested objects means all clients. If objects were requested but only depots are among
    // them, there is nobody to inherit, and going on would turn the empty candidate list into a
    // null filter that covers every client.
    if (object_ids.empty() || !candidates.empty()) {
      const StringList* candidates_filter = candidates.empty() ? nullptr : &candidates;
      // On the configuration server, whose methods these are, the server's own id is its host id.
      const DepotAssignments assignments = read_depot_assignments(db, candidates_filter, backend.depot_id());
      // Depot states are read once per depot and then shared out to its clients, not queried per
      // client.
      std::unordered_map<std::string, Map> depot_values;
      read_property_states(db, products_filter, properties_filter, &assignments.depots,
                           [&](const std::string& depot, const std::string& product, const std::string& property,
                               Value values) { set_property_values(depot_values[depot], product, property, std::move(values)); });
      // The type keeps the first pass to clients, so an id that is neither a depot nor a client
      // inherits nothing.
      Map client_filter{{"type", "KelmClient"}};
      if (candidates_filter != nullptr) client_filter.insert_or_assign("id", text_list_value(candidates));
      for (const std::string& client : registry_idents(args.context(), registry, "host_getIdents", std::move(client_filter))) {
        // A client whose depot has no matching states gets no entry here, not even an empty one.
        auto inherited = depot_values.find(assignments.depot_for(client));
        // Each client gets its own copy.
        if (inherited != depot_values.end()) result.add(client, inherited->second);
      }
    }
  }

  // Must come second: it writes into the entry a client got above and replaces only properties
  // that have a stored state. It also adds requested depots, which the first pass leaves out.
  read_property_states(db, products_filter, properties_filter, objects_filter,
                       [&](const std::string& object, const std::string& product, const std::string& property,
                           Value values) { set_property_values(result.add(object, Map{}), product, property, std::move(values)); });
  return result.to_value();
}

}  // namespace

HostPropertyValues::HostPropertyValues(std::string product_id, std::string host_id,
                                       std::optional<std::string> inherited_depot)
    : product_id_(std::move(product_id)), host_id_(std::move(host_id)), inherited_depot_(std::move(inherited_depot)) {}

StringList HostPropertyValues::objects(const std::string& host_id, const std::optional<std::string>& inherited_depot) {
  StringList objects{host_id};
  if (inherited_depot && *inherited_depot != host_id) objects.push_back(*inherited_depot);
  return objects;
}

void HostPropertyValues::add(const std::string& object, const std::string& product, const std::string& property,
                             Value values) {
  // The database compares ids without regard to case; the states belong to the exact ids.
  if (product != product_id_) return;
  // The host is compared first, so if the inherited depot is the host itself its rows count as
  // own. Rows of other objects are dropped.
  if (object == host_id_) {
    own_.emplace_back(property, std::move(values));
  } else if (inherited_depot_ && object == *inherited_depot_) {
    of_depot_.emplace_back(property, std::move(values));
  }
}

// Callable on an rvalue only, because the collected values are moved out and the object is spent
// afterwards.
Map HostPropertyValues::values() && {
  Map properties;
  // The depot's states go in first so that the host's own overwrite them; within one list, a later
  // row for the same property wins.
  for (auto* states : {&of_depot_, &own_}) {
    for (auto& [property, values] : *states) properties.insert_or_assign(property, std::move(values));
  }
  return properties;
}

ObjectTypeDescriptor product_property_type() {
  const ValueRowTables& rows = product_property_value_rows();
  // Objects are read through the join of both tables, while idents need only PRODUCT_PROPERTY.
  return {.prefix = "productProperty",
          .object_param = "productProperty",
          .objects_param = "productProperties",
          .base_class = "ProductProperty",
          .table = value_row_join(rows),
          .write_table = "PRODUCT_PROPERTY",
          .idents_table = "PRODUCT_PROPERTY",
          .aggregates = value_row_aggregates(rows),
          .table_locks = {{"PRODUCT_PROPERTY", "WRITE"}, {"PRODUCT_PROPERTY_VALUE", "WRITE"}},
          .write_object = &write_product_property,
          // States of products or hosts gone meanwhile; those of a deleted property stay.
          .after_delete = {&mysql::remove_orphans_product_property_state},
          .bulk_insert = false,
          .creates = {{"productProperty_createUnicode", "UnicodeProductProperty"},
                      {"productProperty_createBool", "BoolProductProperty"}}};
}

ObjectTypeDescriptor product_property_state_type() {
  // The filter answers true for states to keep, hence the negation. The three open delete
  // parameters take an empty list as matching everything.
  return {.prefix = "productPropertyState",
          .object_param = "productPropertyState",
          .objects_param = "productPropertyStates",
          .base_class = "ProductPropertyState",
          .table = "PRODUCT_PROPERTY_STATE",
          .multi_write_filter = [](const BaseObject& state) { return !has_null_property_values(state); },
          .multi_write_dropped_warning = "Removed {} [null] values from productPropertyStates",
          .delete_open_params = {"productId", "propertyId", "objectId"},
          .creates = {{"productPropertyState_create", "ProductPropertyState"}}};
}

void register_product_property_methods(BackendProtocol& backend, MethodRegistry& registry) {
  register_object_family(backend, registry, product_property_type());
  register_property_create(backend, registry);
}

void register_product_property_state_methods(BackendProtocol& backend, MethodRegistry& registry) {
  register_object_family(backend, registry, product_property_state_type());

  // Checked under its own name (the values often hold passwords); the states are then read
  // without entries, a client's session limited to its own id.
  MethodSpec values{.name = "productPropertyState_getValues",
                    .params = {{"product_ids", Value(), "list[str] | str | None"},
                               {"property_ids", Value(), "list[str] | str | None"},
                               {"object_ids", Value(), "list[str] | str | None"},
                               {"with_defaults", Value(true), "bool"}}};
  // The handler keeps a reference to the backend, which therefore has to outlive the registered
  // method.
  values.handler = [&backend](BoundArgs& args) { return ObjectValue(get_property_values(backend, args)); };
  registry.add(std::move(values));
}

// constinit guarantees initialization at compile time, so other static objects can use these
// groups without depending on initialization order.
constinit const MethodGroup kProductPropertyGroup{.name = "RPCProductPropertyMixin", .register_methods = &register_product_property_methods};
constinit const MethodGroup kProductPropertyStateGroup{.name = "RPCProductPropertyStateMixin", .register_methods = &register_product_property_state_methods};

}  // namespace vozarerid::backend::rpc
