/*
 * Works out which depot each client belongs to and gathers the per-object maps of effective state
 * values. The assignments come from one query over the stored depot states, whose JSON texts are
 * decoded here, and a client without a usable one falls back to the configuration server. Helpers
 * narrow object ids down to those that are no depot and list idents, directly from the database or
 * through the registry. The value table keeps its objects in the order they were added until it is
 * turned into one map.
 */
#include "server/backend/framework/state_inheritance.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "common/logging/logger.hpp"
#include "common/objects/object_registry.hpp"
#include "common/objects/transport.hpp"
#include "common/types/json.hpp"
#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/queries.hpp"

namespace vozarerid::backend::rpc {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::StringList;
using kelm::types::Value;

const std::string& DepotAssignments::depot_for(const std::string& client) const {
  const auto assigned = depot_of.find(client);
  return assigned == depot_of.end() ? configserver_id : assigned->second;
}

DepotAssignments read_depot_assignments(mysql::MySQLConnection& db, const StringList* clients,
                                        std::string configserver_id) {
  DepotAssignments result;
  result.configserver_id = std::move(configserver_id);
  std::string sql = "SELECT `objectId`, `values` FROM `CONFIG_STATE` WHERE `configId` = :config";
  Map params{{"config", std::string(kDepotIdConfig)}};
  if (clients != nullptr) {
    sql += " AND `objectId` IN :objects";
    params.insert_or_assign("objects", text_list_value(*clients));
  }
  // Many clients share a depot: each distinct text is decoded once.
  std::unordered_map<std::string, std::string> depot_of_text;
  // Seeded so that the configuration server is listed even when no client has a depot.
  std::unordered_set<std::string> depots{result.configserver_id};
  auto scope = db.session();
  scope->query_each(sql, params, [&](const Map& row) {
    const Value& text = *row.find("values");
    const std::string* depot = nullptr;
    if (text.is_string()) {
      if (const auto known = depot_of_text.find(text.as_string()); known != depot_of_text.end()) depot = &known->second;
    }
    if (depot == nullptr) {
      const Value values = decode_state_values(text);
      const List& list = values.as_list();
      // Empty: no depot (also for a text that fails to decode, logged each time).
      if (list.empty()) return;
      // The text ["depot1"] gives depot1. A first value of null becomes an empty text, remembered
      // like the others, and the client is then left without an assignment.
      std::string first = list.front().is_null() ? std::string() : kelm::types::to_text(list.front());
      // Only a string decodes to a non-empty list, so the text is a string here.
      depot = &depot_of_text.emplace(text.as_string(), std::move(first)).first->second;
    }
    if (depot->empty()) return;
    depots.insert(*depot);
    result.depot_of.insert_or_assign(row.find("objectId")->as_string(), *depot);
  });
  scope.close();
  result.depots.assign(depots.begin(), depots.end());
  std::sort(result.depots.begin(), result.depots.end());
  return result;
}

StringList ids_of_no_depot(const acl::CallContext& context, const BackendProtocol& backend, const StringList& object_ids) {
  StringList candidates;
  if (object_ids.empty()) return candidates;
  const StringList depot_ids = host_idents(context, backend, Map{{"type", "KelmDepotserver"}});
  const std::unordered_set<std::string> depots(depot_ids.begin(), depot_ids.end());
  for (const std::string& id : object_ids) {
    // Order and duplicates of the given ids are kept.
    if (!depots.contains(id)) candidates.push_back(id);
  }
  return candidates;
}

StringList host_idents(const acl::CallContext& context, const BackendProtocol& backend, const Map& filter) {
  const acl::AceList ace = backend.get_ace(context, "host_getObjects");
  const List idents = mysql::query::get_idents(backend.mysql(), "HOST", kelm::objects::get_object_type("Host"), ace,
                                               "str", &filter);
  StringList ids;
  ids.reserve(idents.size());
  for (const Value& id : idents) ids.push_back(kelm::types::to_text(id));
  return ids;
}

Value decode_state_values(const Value& text) {
  if (!text.is_string()) return Value(List{});
  try {
    Value values = kelm::types::json_decode(text.as_string());
    // A bare JSON value is wrapped: the text "depot1" with its quotes reads as a list of one, and
    // null as a list holding null.
    return values.is_list() ? values : Value(List{values});
  } catch (const std::exception& error) {
    kelm::logging::get_logger("vozarerid.backend.state")
        .warning("Failed to decode state values {}: {}", kelm::types::repr(text), error.what());
    // One broken text reads as empty instead of failing the whole query.
    return Value(List{});
  }
}

StringList registry_idents(const acl::CallContext& context, const MethodRegistry& registry, std::string_view method, Map filter) {
  const Value idents = kelm::objects::to_value(registry.call(context, method, {}, std::move(filter)));
  StringList ids;
  // An answer that is no list, such as null, gives no ids.
  if (!idents.is_list()) return ids;
  ids.reserve(idents.as_list().size());
  for (const Value& id : idents.as_list()) ids.push_back(kelm::types::to_text(id));
  return ids;
}

Map* StateValueTable::find(const std::string& id) {
  auto it = entries.find(id);
  return it == entries.end() ? nullptr : &it->second;
}

// Adding an id again returns the map it already has: the initial values are then ignored and the
// id keeps its place. The reference stays valid while further ids are added, since an
// unordered_map does not move its elements.
Map& StateValueTable::add(const std::string& id, const Map& initial) {
  auto [it, inserted] = entries.try_emplace(id, initial);
  if (inserted) order.push_back(id);
  return it->second;
}

// Moves the maps out, so the table is spent afterwards and can be converted only once. Each id is
// in the order once, so no key is appended twice.
Value StateValueTable::to_value() {
  Map result;
  result.reserve(order.size());
  for (const std::string& id : order) result.append_unique(id, Value(std::move(entries.at(id))));
  return Value(std::move(result));
}

Value text_list_value(const StringList& texts) { return Value(List(texts.begin(), texts.end())); }

}  // namespace vozarerid::backend::rpc
