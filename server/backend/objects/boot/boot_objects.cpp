#include "server/backend/objects/boot/boot_objects.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "common/objects/object_class.hpp"
#include "common/objects/object_registry.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/queries.hpp"
#include "server/backend/mysql/session.hpp"
#include "server/backend/mysql/statement.hpp"
#include "server/backend/framework/state_inheritance.hpp"

namespace vozarerid::backend::boot {
namespace {

using kelm::objects::ObjectPtr;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// The action requests that make a netboot product's action pending.
constexpr std::string_view kPendingActionRequests[] = {"setup", "uninstall", "update", "always", "once", "custom"};

// The column of the action's product id in the joined read.
constexpr std::string_view kActionKey = "1.productId";

// The four objects of the joined read, in the order of their columns.
enum Part : std::size_t { kDepot, kAction, kProductOnDepot, kProduct, kParts };
constexpr std::array<std::string_view, kParts> kTables = {"HOST", "PRODUCT_ON_CLIENT", "PRODUCT_ON_DEPOT", "PRODUCT"};
constexpr std::array<std::string_view, kParts> kClasses = {"Host", "ProductOnClient", "ProductOnDepot", "Product"};

// The statement of the joined read for one table map, with each part's attributes and the
// column aliases they come under.
struct JoinedRead {
  std::weak_ptr<const mysql::TableMap> tables;
  std::string sql;
  std::array<std::vector<std::pair<std::string, std::string>>, kParts> columns;
};

JoinedRead make_joined_read(const std::shared_ptr<const mysql::TableMap>& tables) {
  JoinedRead read;
  read.tables = tables;
  std::string select;
  for (std::size_t part = 0; part < kParts; ++part) {
    const std::string table(kTables[part]);
    // Every column under its attribute name, as the family reads without access entries see them.
    for (const auto& [attribute, column] : mysql::query::get_columns(*tables, std::span(&table, 1), {})) {
      if (!column.select) continue;
      std::string alias = fmt::format("{}.{}", part, attribute);
      if (!select.empty()) select += ", ";
      select += fmt::format("{} AS {}", *column.select, mysql::quote_identifier(alias));
      read.columns[part].emplace_back(attribute, std::move(alias));
    }
  }
  // The depot decides whether there is a row at all; the product on the depot must be of the
  // depot, and the product of the versions the depot holds. Rows come one per pending action and
  // property state, in no order: an ORDER BY over the joined tables would cost the server a
  // temporary table and a sort on every boot, where the few rows are ordered here.
  read.sql = fmt::format(
      "SELECT {} FROM `HOST` "
      "LEFT JOIN `PRODUCT_ON_CLIENT` ON `PRODUCT_ON_CLIENT`.`clientId` = :client "
      "AND `PRODUCT_ON_CLIENT`.`productType` = 'NetbootProduct' AND `PRODUCT_ON_CLIENT`.`actionRequest` IN :requests "
      "LEFT JOIN `PRODUCT_ON_DEPOT` ON `PRODUCT_ON_DEPOT`.`productId` = `PRODUCT_ON_CLIENT`.`productId` "
      "AND `PRODUCT_ON_DEPOT`.`productType` = 'NetbootProduct' AND `PRODUCT_ON_DEPOT`.`depotId` = `HOST`.`hostId` "
      "LEFT JOIN `PRODUCT` ON `PRODUCT`.`productId` = `PRODUCT_ON_CLIENT`.`productId` "
      "AND `PRODUCT`.`type` = 'NetbootProduct' AND `PRODUCT`.`productVersion` = `PRODUCT_ON_DEPOT`.`productVersion` "
      "AND `PRODUCT`.`packageVersion` = `PRODUCT_ON_DEPOT`.`packageVersion` "
      "LEFT JOIN `PRODUCT_PROPERTY_STATE` ON `PRODUCT_PROPERTY_STATE`.`productId` = `PRODUCT_ON_CLIENT`.`productId` "
      "AND `PRODUCT_PROPERTY_STATE`.`objectId` IN :property_objects "
      "WHERE `HOST`.`hostId` = :depot AND `HOST`.`type` IN ('KelmDepotserver', 'KelmConfigserver')",
      fmt::format("{}, {}", select,
                  "`PRODUCT_PROPERTY_STATE`.`objectId` AS `state.objectId`, "
                  "`PRODUCT_PROPERTY_STATE`.`productId` AS `state.productId`, "
                  "`PRODUCT_PROPERTY_STATE`.`propertyId` AS `state.propertyId`, "
                  "`PRODUCT_PROPERTY_STATE`.`values` AS `state.values`"));
  return read;
}

// The statement for the current table map, made again only when the map was read again.
const JoinedRead& joined_read(const std::shared_ptr<const mysql::TableMap>& tables) {
  thread_local JoinedRead read;
  if (read.tables.lock() != tables) read = make_joined_read(tables);
  return read;
}

}  // namespace

BootObjects read_boot_objects(rpc::BackendProtocol& backend, const std::string& depot_id,
                              const std::optional<std::string>& client_id,
                              const kelm::types::StringList& property_objects) {
  mysql::MySQLConnection& db = backend.mysql();
  const std::shared_ptr<const mysql::TableMap> tables = db.tables();
  const JoinedRead& read = joined_read(tables);
  const Map params{{"depot", depot_id},
                   {"client", client_id ? Value(*client_id) : Value()},
                   {"requests", List(std::begin(kPendingActionRequests), std::end(kPendingActionRequests))},
                   {"property_objects", rpc::text_list_value(property_objects)}};
  // The row of the first action by product id (every row when there is none), and the property
  // states of each action.
  std::optional<Map> first;
  std::vector<std::pair<Value, BootObjects::PropertyState>> states;
  auto scope = db.session();
  scope->query_each(read.sql, params, [&](const Map& row) {
    const Value& action = *row.find(kActionKey);
    if (!first || (action.is_string() && action.as_string() < first->find(kActionKey)->as_string())) first = row;
    const Value& object = *row.find("state.objectId");
    if (!object.is_string()) return;
    states.emplace_back(action, BootObjects::PropertyState{object.as_string(), row.find("state.productId")->as_string(),
                                                           row.find("state.propertyId")->as_string(),
                                                           rpc::decode_state_values(*row.find("state.values"))});
  });
  scope.close();

  BootObjects objects;
  if (!first) return objects;
  std::array<ObjectPtr, kParts> parts;
  for (std::size_t part = 0; part < kParts; ++part) {
    Map fields;
    fields.reserve(read.columns[part].size());
    bool present = false;
    for (const auto& [attribute, alias] : read.columns[part]) {
      const Value* value = first->find(alias);
      if (value == nullptr) continue;
      // A row of a joined table has its key columns set; a part left out by its join has none.
      present = present || !value->is_null();
      fields.insert_or_assign(attribute, *value);
    }
    if (!present) continue;
    kelm::objects::RowReader reader(kelm::objects::get_object_type(kClasses[part]));
    parts[part] = std::make_shared<kelm::objects::BaseObject>(reader.read(fields));
  }
  objects.depot = std::move(parts[kDepot]);
  objects.action = std::move(parts[kAction]);
  objects.product_on_depot = std::move(parts[kProductOnDepot]);
  objects.product = std::move(parts[kProduct]);
  // The first action's states in the order of their table's key.
  for (auto& [action, state] : states) {
    if (action == *first->find(kActionKey)) objects.property_states.push_back(std::move(state));
  }
  std::sort(objects.property_states.begin(), objects.property_states.end(), [](const auto& a, const auto& b) {
    return std::tie(a.property, a.object) < std::tie(b.property, b.object);
  });
  return objects;
}

}  // namespace vozarerid::backend::boot
