#include "server/backend/objects/configs/config_states.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/objects/object_registry.hpp"
#include "common/objects/transport.hpp"
#include "common/types/force.hpp"
#include "common/types/json.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/framework/state_inheritance.hpp"
#include "server/backend/mysql/connection.hpp"

namespace vozarerid::backend::rpc {

namespace {

using kelm::objects::BaseObject;
using kelm::objects::ObjectList;
using kelm::types::StringList;

kelm::logging::KELMLogger& config_state_log() {
  return kelm::logging::get_logger("vozarerid.backend.config_state");
}

bool is_null_values(const BaseObject& state) {
  if (!state.hasField("values")) return false;
  const Value& values = state.get("values");
  return values.is_list() && values.as_list().size() == 1 && values.as_list().front().is_null();
}

ChangeHookCall write_hooks(WriteOperation, const ObjectList& states) {
  if (states.empty()) return nullptr;
  return [states](ChangeHooks& hooks) {
    hooks.kelmpxeconfd_config_states_updated(states);
    hooks.dhcpd_control_config_states_updated(states);
  };
}

ChangeHookCall delete_hooks(const List& idents) {
  if (idents.empty()) return nullptr;
  ObjectList states;
  const auto& cls = kelm::objects::get_object_type("ConfigState");
  for (const Value& ident : idents) states.push_back(std::make_shared<BaseObject>(cls.fromHash(ident.as_map())));
  return [states = std::move(states)](ChangeHooks& hooks) { hooks.kelmpxeconfd_config_states_deleted(states); };
}

// ---- effective values ----

// Config states read without access restriction: rows of (configId, objectId, values).
template <typename OnRow>
void read_states(mysql::MySQLConnection& db, const StringList* config_ids, const StringList* object_ids,
                 OnRow&& on_row) {
  std::string sql = "SELECT `configId`, `objectId`, `values` FROM `CONFIG_STATE`";
  Map params;
  std::string_view joiner = " WHERE ";
  if (config_ids != nullptr) {
    sql += fmt::format("{}`configId` IN :config_ids", joiner);
    params.insert_or_assign("config_ids", text_list_value(*config_ids));
    joiner = " AND ";
  }
  if (object_ids != nullptr) {
    sql += fmt::format("{}`objectId` IN :object_ids", joiner);
    params.insert_or_assign("object_ids", text_list_value(*object_ids));
  }
  auto scope = db.session();
  scope->query_each(sql, params, [&](const Map& row) {
    on_row(row.find("configId")->as_string(), row.find("objectId")->as_string(), *row.find("values"));
  });
  scope.close();
}

Value get_values(const acl::CallContext& context, BackendProtocol& backend, const Value& config_ids_arg, const Value& object_ids_arg,
                 const Value& with_defaults_arg) {
  const StringList config_ids =
      config_ids_arg.is_null() ? StringList{} : kelm::types::forceUnicodeLowerList(config_ids_arg);
  StringList object_ids = object_ids_arg.is_null() ? StringList{} : kelm::types::forceObjectIdList(object_ids_arg);
  const bool with_defaults = with_defaults_arg.is_null() || kelm::types::forceBool(with_defaults_arg);
  // A client sees its own values only, whatever it asked for.
  if (auto client_id = backend.get_client_id(context)) object_ids = {*client_id};

  const StringList* configs_filter = config_ids.empty() ? nullptr : &config_ids;
  const StringList* objects_filter = object_ids.empty() ? nullptr : &object_ids;
  const MethodRegistry& registry = backend.registry();
  mysql::MySQLConnection& db = backend.mysql();
  StateValueTable result;

  if (with_defaults) {
    const StringList candidates = ids_of_no_depot(context, registry, object_ids);
    // On the configuration server, whose methods these are, the server's own id is its host id.
    const std::string configserver_id = backend.depot_id();

    Map defaults;
    Map config_filter;
    if (configs_filter != nullptr) config_filter.insert_or_assign("id", text_list_value(config_ids));
    List attributes{Value("id"), Value("defaultValues")};
    for (const auto& config :
         registry.call(context, "config_getObjects", List{Value(std::move(attributes))}, std::move(config_filter)).objects()) {
      const Value& values = config->get("defaultValues");
      defaults.insert_or_assign(config->get("id").as_string(), values.is_list() ? values : Value(List{}));
    }

    Map host_filter;
    if (objects_filter != nullptr) host_filter.insert_or_assign("id", text_list_value(object_ids));
    for (const std::string& id : registry_idents(context, registry, "host_getIdents", std::move(host_filter))) result.add(id, defaults);

    if (object_ids.empty() || !candidates.empty()) {
      const StringList* candidates_filter = candidates.empty() ? nullptr : &candidates;
      const DepotAssignments assignments = read_depot_assignments(db, candidates_filter, configserver_id);

      std::unordered_map<std::string, Map> depot_values;
      read_states(db, configs_filter, &assignments.depots,
                  [&](const std::string& config_id, const std::string& object_id, const Value& values_text) {
                    depot_values[object_id].insert_or_assign(config_id, decode_state_values(values_text));
                  });

      Map client_filter{{"type", "KelmClient"}};
      if (candidates_filter != nullptr) client_filter.insert_or_assign("id", text_list_value(candidates));
      for (const std::string& client : registry_idents(context, registry, "host_getIdents", std::move(client_filter))) {
        Map* entry = result.find(client);
        if (entry == nullptr) continue;
        auto inherited = depot_values.find(assignments.depot_for(client));
        if (inherited == depot_values.end()) continue;
        for (const auto& [config_id, values] : inherited->second) entry->insert_or_assign(config_id, values);
      }
    }
  }

  read_states(db, configs_filter, objects_filter,
              [&](const std::string& config_id, const std::string& object_id, const Value& values_text) {
                // With defaults only the prepared hosts get values; states of objects that are no
                // host the caller may read are left out.
                Map* entry = with_defaults ? result.find(object_id) : &result.add(object_id, Map{});
                if (entry != nullptr) entry->insert_or_assign(config_id, decode_state_values(values_text));
              });
  return result.to_value();
}

// ---- depot assignment ----

StringList host_ids_of(const Value& value) {
  return value.is_null() ? StringList{} : kelm::types::forceHostIdList(value);
}

// "|<product id>;<product version>;<package version>" of each product, sorted by product id, per
// depot in the order the depots first appear.
std::vector<std::pair<std::string, std::string>> product_signatures(mysql::MySQLConnection& db,
                                                                    const StringList& product_ids) {
  std::string sql =
      "SELECT `depotId`, `productId`, `productVersion`, `packageVersion` FROM `PRODUCT_ON_DEPOT`";
  Map params;
  if (!product_ids.empty()) {
    sql += " WHERE `productId` IN :product_ids";
    params.insert_or_assign("product_ids", text_list_value(product_ids));
  }
  sql += " ORDER BY `depotId`, `productId`";
  std::vector<std::pair<std::string, std::string>> signatures;
  std::unordered_map<std::string, std::size_t> index;
  auto scope = db.session();
  scope->query_each(sql, params, [&](const Map& row) {
    const std::string depot = kelm::types::to_text(*row.find("depotId"));
    auto [it, inserted] = index.try_emplace(depot, signatures.size());
    if (inserted) signatures.emplace_back(depot, std::string());
    signatures[it->second].second +=
        fmt::format("|{};{};{}", kelm::types::to_text(*row.find("productId")),
                    kelm::types::to_text(*row.find("productVersion")), kelm::types::to_text(*row.find("packageVersion")));
  });
  scope.close();
  return signatures;
}

Value get_client_to_depotserver(BackendProtocol& backend, const BoundArgs& args) {
  const StringList depot_ids = host_ids_of(args[0]);
  const StringList client_ids = host_ids_of(args[1]);
  const bool master_only = args[2].is_null() || kelm::types::forceBool(args[2]);
  const StringList product_ids =
      args[3].is_null() ? StringList{} : kelm::types::forceProductIdList(args[3]);
  const MethodRegistry& registry = backend.registry();

  const StringList configservers = registry_idents(args.context(), registry, "host_getIdents", Map{{"type", "KelmConfigserver"}});
  if (configservers.empty()) throw kelm::exceptions::BackendMissingDataError("Config server not found in backend");
  const std::string& configserver = configservers.front();

  Map depot_filter{{"type", "KelmDepotserver"}};
  if (!depot_ids.empty()) depot_filter.insert_or_assign("id", text_list_value(depot_ids));
  const StringList depots = registry_idents(args.context(), registry, "host_getIdents", std::move(depot_filter));
  if (depots.empty()) return Value(List{});
  Map client_filter{{"type", "KelmClient"}};
  if (!client_ids.empty()) client_filter.insert_or_assign("id", text_list_value(client_ids));
  const StringList clients = registry_idents(args.context(), registry, "host_getIdents", std::move(client_filter));
  if (clients.empty()) return Value(List{});

  const std::unordered_set<std::string> depot_set(depots.begin(), depots.end());
  std::unordered_set<std::string> unassigned(clients.begin(), clients.end());
  std::vector<std::string> used;
  auto use = [&](const std::string& depot) {
    if (std::find(used.begin(), used.end(), depot) == used.end()) used.push_back(depot);
  };
  List entries;
  const Value values = kelm::objects::to_value(registry.call(args.context(), 
      "configState_getValues", List{Value(List{Value(std::string(kDepotIdConfig))}), text_list_value(clients), Value(true)}));
  for (const auto& [client, configs] : values.as_map()) {
    const Value* assigned = configs.is_map() ? configs.as_map().find(kDepotIdConfig) : nullptr;
    const Value* first =
        assigned != nullptr && assigned->is_list() && !assigned->as_list().empty() ? &assigned->as_list().front()
                                                                                  : nullptr;
    if (first == nullptr || first->is_null() || kelm::types::to_text(*first).empty()) {
      config_state_log().error("No depot server configured for client {}", client);
      continue;
    }
    unassigned.erase(client);
    const std::string depot = kelm::types::to_text(*first);
    if (!depot_set.contains(depot)) continue;
    use(depot);
    entries.emplace_back(Map{{"depotId", depot}, {"clientId", client}, {"alternativeDepotIds", List{}}});
  }
  if (!unassigned.empty() && depot_set.contains(configserver)) {
    use(configserver);
    for (const std::string& client : clients) {
      if (!unassigned.contains(client)) continue;
      entries.emplace_back(Map{{"depotId", configserver}, {"clientId", client}, {"alternativeDepotIds", List{}}});
    }
  }
  if (master_only) return Value(std::move(entries));

  const auto signatures = product_signatures(backend.mysql(), product_ids);
  std::map<std::string, List, std::less<>> alternatives;
  for (const std::string& depot : used) {
    const auto own = std::find_if(signatures.begin(), signatures.end(), [&](const auto& s) { return s.first == depot; });
    List others;
    if (own != signatures.end()) {
      for (const auto& [other, signature] : signatures) {
        if (other != depot && signature == own->second) others.emplace_back(other);
      }
    }
    alternatives.emplace(depot, std::move(others));
  }
  for (Value& entry : entries) {
    Map& map = entry.as_map();
    map.insert_or_assign("alternativeDepotIds", alternatives.at(map.find("depotId")->as_string()));
  }
  return Value(std::move(entries));
}

}  // namespace

ObjectTypeDescriptor config_state_type() {
  return {.prefix = "configState",
          .object_param = "configState",
          .objects_param = "configStates",
          .base_class = "ConfigState",
          .table = "CONFIG_STATE",
          .multi_write_filter = [](const BaseObject& state) { return !is_null_values(state); },
          .multi_write_dropped_warning = "Removed {} [null] values from configStates",
          .events = true,
          .write_hooks = &write_hooks,
          .delete_hooks = &delete_hooks,
          .creates = {{"configState_create", "ConfigState"}}};
}

void register_config_state_methods(BackendProtocol& backend, MethodRegistry& registry) {
  register_object_family(backend, registry, config_state_type());

  // Checked under its own name; the states themselves are read without entries.
  MethodSpec values{.name = "configState_getValues",
                    .params = {{"config_ids", Value(), "list[str] | str | None"},
                               {"object_ids", Value(), "list[str] | str | None"},
                               {"with_defaults", Value(true), "bool"}}};
  values.handler = [&backend](BoundArgs& args) { return ObjectValue(get_values(args.context(), backend, args[0], args[1], args[2])); };
  registry.add(std::move(values));

  MethodSpec assignment{.name = "configState_getClientToDepotserver",
                        .params = {{"depotIds", Value(), "list[str] | None"},
                                   {"clientIds", Value(), "list[str] | None"},
                                   {"masterOnly", Value(true), "bool"},
                                   {"productIds", Value(), "list[str] | None"}}};
  assignment.handler = [&backend](BoundArgs& args) { return ObjectValue(get_client_to_depotserver(backend, args)); };
  registry.add(std::move(assignment));
}

constinit const MethodGroup kConfigStateGroup{.name = "RPCConfigStateMixin", .register_methods = &register_config_state_methods};

}  // namespace vozarerid::backend::rpc
