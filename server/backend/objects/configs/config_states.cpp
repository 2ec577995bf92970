#include "server/backend/objects/configs/config_states.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/objects/object_registry.hpp"
#include "common/objects/shared_value_map.hpp"
#include "common/objects/transport.hpp"
#include "common/types/force.hpp"
#include "common/types/json.hpp"
#include "common/utils/text.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/framework/state_inheritance.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/queries.hpp"
#include "server/backend/mysql/statement.hpp"
#include "server/backend/objects/configs/configs.hpp"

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
  return [states](ChangeHooks& hooks, BackendProtocol& backend) {
    hooks.kelmpxeconfd_config_states_updated(backend, states);
    hooks.dhcpd_control_config_states_updated(backend, states);
  };
}

ChangeHookCall delete_hooks(const List& idents) {
  if (idents.empty()) return nullptr;
  ObjectList states;
  const auto& cls = kelm::objects::get_object_type("ConfigState");
  for (const Value& ident : idents) states.push_back(std::make_shared<BaseObject>(cls.fromHash(ident.as_map())));
  return [states = std::move(states)](ChangeHooks& hooks, BackendProtocol& backend) {
    hooks.kelmpxeconfd_config_states_deleted(backend, states);
  };
}

// ---- effective values ----

// The condition on `column` (`configId`) for config ids that may hold "*" wildcards: exact ids
// by IN, the others by LIKE, all bound.
std::string config_id_condition(const StringList& config_ids, Map& params, std::string_view column = "`configId`") {
  StringList exact;
  std::vector<std::string> alternatives;
  for (const std::string& id : config_ids) {
    if (id.find('*') == std::string::npos) {
      exact.push_back(id);
      continue;
    }
    const std::string name = fmt::format("config_pattern_{}", alternatives.size());
    alternatives.push_back(fmt::format("{} LIKE :{}", column, name));
    params.insert_or_assign(name, mysql::query::like_pattern(id));
  }
  if (!exact.empty() || alternatives.empty()) {
    alternatives.insert(alternatives.begin(), fmt::format("{} IN :config_ids", column));
    params.insert_or_assign("config_ids", text_list_value(exact));
  }
  return fmt::format("({})", fmt::join(alternatives, " OR "));
}

// Config states read without access restriction: rows of (configId, objectId, values).
template <typename OnRow>
void read_states(mysql::MySQLConnection& db, const StringList* config_ids, const StringList* object_ids,
                 OnRow&& on_row) {
  std::string sql = "SELECT `configId`, `objectId`, `values` FROM `CONFIG_STATE`";
  Map params;
  std::string_view joiner = " WHERE ";
  if (config_ids != nullptr) {
    sql += fmt::format("{}{}", joiner, config_id_condition(*config_ids, params));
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

// The effective values while they are computed. Config ids, value lists and hosts are numbered
// once per call: most states of many hosts share a few value texts, which are decoded once, and an
// entry is a short list of (config, values) numbers until the answer is built.
class ValueTable {
 public:
  using Config = std::uint32_t;
  using Values = std::uint32_t;
  using Entry = std::vector<std::pair<Config, Values>>;

  ValueTable() { values_.emplace_back(List{}); }

  Config config(const std::string& id) {
    // The states arrive ordered by config: most rows name the config of the row before.
    if (last_config_ != nullptr && *last_config_name_ == id) return *last_config_;
    const auto [it, added] = config_index_.try_emplace(id, static_cast<Config>(config_names_.size()));
    if (added) config_names_.push_back(&it->first);
    last_config_name_ = &it->first;
    last_config_ = &it->second;
    return it->second;
  }

  // The values of a stored state (the JSON text of a list).
  Values values(const Value& text) {
    if (!text.is_string()) return kEmpty;
    const std::string& json = text.as_string();
    if (last_text_ != nullptr && *last_text_ == json) return last_values_;
    if (const auto known = decoded_.find(json); known != decoded_.end()) return remember(known);
    Value decoded = decode_state_values(text);
    const Values index = static_cast<Values>(values_.size());
    // Undecodable texts are decoded (and their warning logged) each time they are met.
    if (decoded.as_list().empty() && json != "[]") return store(std::move(decoded));
    values_.push_back(std::move(decoded));
    return remember(decoded_.emplace(json, index).first);
  }
  Values store(Value values) {
    values_.push_back(std::move(values));
    return static_cast<Values>(values_.size() - 1);
  }
  const List& list(Values values) const { return values_[values].as_list(); }
  const std::string& config_name(Config config) const { return *config_names_[config]; }

  // Sets the config's values in an entry as Map::insert_or_assign does: in place when present,
  // else appended. The first `fixed` pairs of the entry hold the configs 0 .. fixed - 1 in order.
  static void assign(Entry& entry, std::size_t fixed, Config config, Values values) {
    if (config < fixed) {
      entry[config].second = values;
      return;
    }
    for (std::size_t i = fixed; i < entry.size(); ++i) {
      if (entry[i].first == config) {
        entry[i].second = values;
        return;
      }
    }
    entry.emplace_back(config, values);
  }

  // Hands the config ids and value lists over to `map`, under the same numbers.
  void move_into(kelm::objects::SharedValueMap& map) {
    for (const std::string* name : config_names_) map.add_key(*name);
    for (Value& values : values_) map.add_value(std::move(values));
  }

 private:
  static constexpr Values kEmpty = 0;

  Values remember(std::unordered_map<std::string, Values>::const_iterator known) {
    last_text_ = &known->first;
    last_values_ = known->second;
    return last_values_;
  }

  std::unordered_map<std::string, Config> config_index_;
  std::vector<const std::string*> config_names_;
  std::vector<Value> values_;
  std::unordered_map<std::string, Values> decoded_;
  const std::string* last_config_name_ = nullptr;
  const Config* last_config_ = nullptr;
  const std::string* last_text_ = nullptr;
  Values last_values_ = kEmpty;
};

// Hosts of the answer in the order they were added, each with its entry.
class HostEntries {
 public:
  ValueTable::Entry* find(const std::string& id) {
    const auto it = index_.find(id);
    return it == index_.end() ? nullptr : &entries_[it->second];
  }
  ValueTable::Entry& add(const std::string& id, const ValueTable::Entry& initial) {
    const auto [it, added] = index_.try_emplace(id, entries_.size());
    if (added) {
      order_.push_back(&it->first);
      entries_.push_back(initial);
    }
    return entries_[it->second];
  }
  void reserve(std::size_t hosts) {
    index_.reserve(hosts);
    order_.reserve(hosts);
    entries_.reserve(hosts);
  }
  // The answer, taking the table's lists and the entries. A caller that encodes results itself
  // gets each list once, shared by the entries; the others get the plain map of maps.
  ObjectValue answer(ValueTable& table, bool shared) {
    auto map = std::make_shared<kelm::objects::SharedValueMap>();
    table.move_into(*map);
    map->reserve_entries(order_.size());
    for (std::size_t i = 0; i < order_.size(); ++i) map->add_entry(*order_[i], std::move(entries_[i]));
    if (shared) return ObjectValue(kelm::objects::ObjectSourcePtr(std::move(map)));
    return ObjectValue(map->to_value());
  }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<const std::string*> order_;
  std::vector<ValueTable::Entry> entries_;
};

// The hosts that `host_getObjects(["id", "type"])` answers for the caller, in its order, each with
// whether it is a client: one read of the two columns under the caller's entries, where the
// object read would build every host with all its columns.
struct HostRow {
  std::string id;
  bool client = false;
};
std::vector<HostRow> read_host_types(const acl::CallContext& context, const BackendProtocol& backend) {
  mysql::MySQLConnection& db = backend.mysql();
  mysql::query::SelectOptions options;
  options.ace = backend.get_ace(context, "host_getObjects");
  options.attributes = std::vector<std::string>{"id", "type"};
  const mysql::query::SelectQuery query = mysql::query::select_query(
      *db.tables(), "HOST", kelm::objects::get_object_type("Host"), mysql::query::ReturnType::dict, options);
  std::vector<HostRow> hosts;
  auto scope = db.session();
  scope->query_each(query.sql, query.params, [&](const Map& row) {
    const Value* type = row.find("type");
    hosts.push_back({kelm::types::to_text(*row.find("id")), type != nullptr && type->is_string() &&
                                                                  type->as_string() == "KelmClient"});
  });
  scope.close();
  return hosts;
}

// The states of all objects, read once for a call that asks for every host: the same rows give
// the depot assignments, the depots' states and the hosts' own states. Each row also says whether
// it is a state of the depot config, as the database compares config ids.
struct StateRow {
  std::uint32_t object;
  ValueTable::Config config;
  ValueTable::Values values;
  bool assigns;
};
struct AllStates {
  std::unordered_map<std::string, std::uint32_t> object_index;
  std::vector<const std::string*> objects;
  std::vector<StateRow> rows;

  std::uint32_t object(const std::string& id) {
    const auto [it, added] = object_index.try_emplace(id, static_cast<std::uint32_t>(objects.size()));
    if (added) objects.push_back(&it->first);
    return it->second;
  }
};
AllStates read_all_states(mysql::MySQLConnection& db, const StringList* config_ids, std::size_t hosts,
                          ValueTable& table) {
  std::string sql =
      "SELECT `configId`, `objectId`, `values`, `configId` = :depot_config AS `assigns` FROM `CONFIG_STATE`";
  Map params{{"depot_config", std::string(kDepotIdConfig)}};
  if (config_ids != nullptr) {
    sql += " WHERE " + config_id_condition(*config_ids, params);
  }
  AllStates states;
  states.object_index.reserve(hosts);
  states.objects.reserve(hosts);
  const std::string* last_object = nullptr;
  std::uint32_t last_index = 0;
  auto scope = db.session();
  scope->query_each(sql, params, [&](const Map& row) {
    const std::string& object_id = row.find("objectId")->as_string();
    if (last_object == nullptr || *last_object != object_id) {
      last_index = states.object(object_id);
      last_object = states.objects[last_index];
    }
    const Value& assigns = *row.find("assigns");
    states.rows.push_back({last_index, table.config(row.find("configId")->as_string()),
                           table.values(*row.find("values")), assigns.is_int() && assigns.as_int() != 0});
  });
  scope.close();
  return states;
}

// The depot a state of the depot config names: the first of its values, unless that is empty.
const std::string* assigned_depot(const List& values, std::string& text) {
  if (values.empty()) return nullptr;
  text = values.front().is_null() ? std::string() : kelm::types::to_text(values.front());
  return text.empty() ? nullptr : &text;
}

// The effective values of `hosts` from the states of one read, which holds at least the states of
// the hosts, of the configuration server and of the depots the hosts' own depot configs name:
// each host starts with `defaults`; a client takes the states of the depot its own depot config
// names, else of the configuration server's; then each host its own states. States of objects
// that are no host of `hosts` give no entry.
void inherit_states(const AllStates& states, const ValueTable& table, const std::vector<HostRow>& hosts,
                    const ValueTable::Entry& defaults, const std::string& configserver_id, HostEntries& result) {
  const std::size_t fixed = defaults.size();
  result.reserve(hosts.size());
  for (const HostRow& host : hosts) result.add(host.id, defaults);
  // The depot of each object with an assignment; the configuration server for the others.
  std::vector<std::string> depot_of(states.objects.size());
  std::unordered_set<std::string> depots{configserver_id};
  std::string text;
  for (const StateRow& row : states.rows) {
    if (!row.assigns) continue;
    if (const std::string* depot = assigned_depot(table.list(row.values), text)) {
      depot_of[row.object] = *depot;
      depots.insert(*depot);
    }
  }
  std::unordered_map<std::string, ValueTable::Entry> depot_values;
  for (const StateRow& row : states.rows) {
    const std::string& object_id = *states.objects[row.object];
    if (depots.contains(object_id)) ValueTable::assign(depot_values[object_id], 0, row.config, row.values);
  }
  for (const HostRow& host : hosts) {
    if (!host.client) continue;
    const auto known = states.object_index.find(host.id);
    const std::string& depot = known == states.object_index.end() || depot_of[known->second].empty()
                                   ? configserver_id
                                   : depot_of[known->second];
    auto inherited = depot_values.find(depot);
    if (inherited == depot_values.end()) continue;
    ValueTable::Entry& entry = *result.find(host.id);
    for (const auto& [config, values] : inherited->second) ValueTable::assign(entry, fixed, config, values);
  }
  for (const StateRow& row : states.rows) {
    if (ValueTable::Entry* entry = result.find(*states.objects[row.object])) {
      ValueTable::assign(*entry, fixed, row.config, row.values);
    }
  }
}

ObjectValue get_values(const acl::CallContext& context, BackendProtocol& backend, const Value& config_ids_arg, const Value& object_ids_arg,
                 const Value& with_defaults_arg) {
  const StringList config_ids =
      config_ids_arg.is_null() ? StringList{} : kelm::types::forceUnicodeLowerList(config_ids_arg);
  StringList object_ids = object_ids_arg.is_null() ? StringList{} : kelm::types::forceObjectIdList(object_ids_arg);
  const bool with_defaults = with_defaults_arg.is_null() || kelm::types::forceBool(with_defaults_arg);
  // A client sees its own values only, whatever it asked for.
  if (auto client_id = backend.get_client_id(context)) object_ids = {*client_id};

  const StringList* configs_filter = config_ids.empty() ? nullptr : &config_ids;
  const StringList* objects_filter = object_ids.empty() ? nullptr : &object_ids;
  mysql::MySQLConnection& db = backend.mysql();
  ValueTable table;
  HostEntries result;
  // With defaults every entry starts with the default configs, numbered 0 .. fixed - 1 in order.
  std::size_t fixed = 0;
  // Every host asked for, and the depot config among the configs (or all configs): one read of the
  // states serves the assignments, the depots' states and the hosts' own states, since its rows
  // are exactly those of the three reads.
  const bool one_read =
      with_defaults && objects_filter == nullptr &&
      (configs_filter == nullptr || std::find(config_ids.begin(), config_ids.end(), kDepotIdConfig) != config_ids.end());

  if (with_defaults) {
    const StringList candidates = ids_of_no_depot(context, backend, object_ids);
    // On the configuration server, whose methods these are, the server's own id is its host id.
    const std::string configserver_id = backend.depot_id();

    ValueTable::Entry defaults;
    Map config_filter;
    if (configs_filter != nullptr) config_filter.insert_or_assign("id", text_list_value(config_ids));
    static const ObjectTypeDescriptor configs = config_type();
    const std::optional<std::vector<std::string>> attributes{{"id", "defaultValues"}};
    for (const auto& config :
         read_family_objects(backend, configs, backend.get_ace(context, "config_getObjects"), attributes, config_filter)) {
      const Value& values = config->get("defaultValues");
      ValueTable::assign(defaults, defaults.size(), table.config(config->get("id").as_string()),
                         values.is_list() ? table.store(values) : table.store(Value(List{})));
    }
    fixed = defaults.size();

    if (one_read) {
      const std::vector<HostRow> hosts = read_host_types(context, backend);
      const AllStates states = read_all_states(db, configs_filter, hosts.size(), table);
      inherit_states(states, table, hosts, defaults, configserver_id, result);
      return result.answer(table, context.pulls_results());
    } else {
      Map host_filter;
      if (objects_filter != nullptr) host_filter.insert_or_assign("id", text_list_value(object_ids));
      const StringList hosts = host_idents(context, backend, host_filter);
      result.reserve(hosts.size());
      for (const std::string& id : hosts) result.add(id, defaults);
    }

    if (!one_read && (object_ids.empty() || !candidates.empty())) {
      const StringList* candidates_filter = candidates.empty() ? nullptr : &candidates;
      const DepotAssignments assignments = read_depot_assignments(db, candidates_filter, configserver_id);

      std::unordered_map<std::string, ValueTable::Entry> depot_values;
      read_states(db, configs_filter, &assignments.depots,
                  [&](const std::string& config_id, const std::string& object_id, const Value& values_text) {
                    ValueTable::assign(depot_values[object_id], 0, table.config(config_id), table.values(values_text));
                  });

      Map client_filter{{"type", "KelmClient"}};
      if (candidates_filter != nullptr) client_filter.insert_or_assign("id", text_list_value(candidates));
      for (const std::string& client : host_idents(context, backend, client_filter)) {
        ValueTable::Entry* entry = result.find(client);
        if (entry == nullptr) continue;
        auto inherited = depot_values.find(assignments.depot_for(client));
        if (inherited == depot_values.end()) continue;
        for (const auto& [config, values] : inherited->second) ValueTable::assign(*entry, fixed, config, values);
      }
    }
  }

  read_states(db, configs_filter, objects_filter,
              [&](const std::string& config_id, const std::string& object_id, const Value& values_text) {
                // With defaults only the prepared hosts get values; states of objects that are no
                // host the caller may read are left out.
                ValueTable::Entry* entry = with_defaults ? result.find(object_id) : &result.add(object_id, {});
                if (entry != nullptr) ValueTable::assign(*entry, fixed, table.config(config_id), table.values(values_text));
              });
  return result.answer(table, context.pulls_results());
}

// ---- the values of one host ----

// The types of the depots (configuration servers among them), as they stand in the host table.
constexpr std::string_view kDepotHostTypes = "'KelmConfigserver', 'KelmDepotserver'";

// A config's id and default values as the configs' own read gives them: the value rows (`folded`,
// joined by the record separator) typed by the config's class.
struct TypedDefaults {
  std::string id;
  Value values;
};
const TypedDefaults& typed_defaults(kelm::objects::RowReader& reader, const std::string& config_id, const Value& type,
                                    const Value& folded) {
  // Every boot reads the same configs with the same defaults, and a config object made only to
  // type them was most of the read's own work: kept by all that decides them, per thread, the
  // few configs of a server each once for every text it had.
  thread_local std::unordered_map<std::string, TypedDefaults> known;
  const std::string_view type_text = type.is_string() ? std::string_view(type.as_string()) : std::string_view();
  const std::string_view folded_text = folded.is_string() ? std::string_view(folded.as_string()) : "\x1e";
  std::string key;
  key.reserve(config_id.size() + type_text.size() + folded_text.size() + 2);
  key.append(config_id).append(1, '\x1f').append(type_text).append(1, '\x1f').append(folded_text);
  if (const auto found = known.find(key); found != known.end()) return found->second;
  List texts;
  if (folded.is_string()) {
    for (std::string& part : kelm::utils::split(folded.as_string(), mysql::MySQLConnection::record_separator)) {
      texts.emplace_back(std::move(part));
    }
  }
  const kelm::objects::BaseObject config =
      reader.read(Map{{"id", config_id}, {"type", type}, {"defaultValues", std::move(texts)}});
  const Value& values = config.get("defaultValues");
  constexpr std::size_t kKnownLimit = 4096;
  if (known.size() >= kKnownLimit) known.clear();
  return known.insert_or_assign(std::move(key), TypedDefaults{config.get("id").as_string(),
                                                              values.is_list() ? values : Value(List{})})
      .first->second;
}

// The prefix of the client's columns in the statement of a client's values.
constexpr std::string_view kClientColumn = "client.";

// The statement of HostConfigValues for `config_ids`, with its parameters but the objects and the
// client's key. Every boot asks for the same configs: the text is made again only when they, the
// client's key column or the table map change, per thread, and a read holds its own reference
// while it runs.
struct HostValuesStatement {
  StringList config_ids;
  std::string client_field;
  std::weak_ptr<const mysql::TableMap> tables;
  std::string sql;
  Map params;
  // The attributes of the client's row and the columns they come under.
  std::vector<std::pair<std::string, std::string>> client_columns;
};
// `client_field`: the attribute that finds the client (":client_key"), whose row and states the
// statement reads beside those of ":objects"; empty for the states of ":objects" alone.
std::shared_ptr<const HostValuesStatement> host_values_statement(const StringList& config_ids,
                                                                 std::string_view client_field,
                                                                 const std::shared_ptr<const mysql::TableMap>& tables) {
  thread_local std::shared_ptr<const HostValuesStatement> statement;
  if (statement && statement->config_ids == config_ids && statement->client_field == client_field &&
      (client_field.empty() || statement->tables.lock() == tables)) {
    return statement;
  }
  static const ObjectTypeDescriptor configs = config_type();
  const DefaultValueRow default_value = default_value_row(config_value_rows());
  auto made = std::make_shared<HostValuesStatement>();
  made->config_ids = config_ids;
  made->client_field = std::string(client_field);
  made->tables = tables;
  Map& params = made->params;
  params.insert_or_assign("depot_config", std::string(kDepotIdConfig));
  // Every part but the client's own row has NULL in the client's columns.
  std::string client_names;
  std::string client_nulls;
  std::string client_values;
  std::string client_states;
  std::string client_row;
  if (!client_field.empty()) {
    const std::string table = "HOST";
    const mysql::query::ColumnMap columns = mysql::query::get_columns(*tables, std::span(&table, 1), {});
    const mysql::query::ColumnInfo* key = mysql::query::find_column(columns, client_field);
    if (key == nullptr) throw std::logic_error(fmt::format("No host attribute {}", client_field));
    for (const auto& [attribute, column] : columns) {
      if (!column.select) continue;
      std::string alias = fmt::format("{}{}", kClientColumn, attribute);
      client_names += fmt::format(", NULL AS {}", mysql::quote_identifier(alias));
      client_nulls += ", NULL";
      client_values += fmt::format(", {}", *column.select);
      made->client_columns.emplace_back(attribute, std::move(alias));
    }
    // The first client of the key by id, as the client's states and its row name it.
    const std::string client = fmt::format(
        "SELECT `HOST`.`hostId` FROM `HOST` WHERE {} = :client_key AND `HOST`.`type` = 'KelmClient' "
        "ORDER BY `HOST`.`hostId` LIMIT 1",
        key->qualified());
    client_states = fmt::format(
        "UNION ALL SELECT 1, `CONFIG_STATE`.`configId`, `CONFIG_STATE`.`objectId`, NULL, `CONFIG_STATE`.`values`, "
        "`CONFIG_STATE`.`configId` = :depot_config, WEIGHT_STRING(`CONFIG_STATE`.`configId`), "
        "WEIGHT_STRING(`CONFIG_STATE`.`objectId`){} FROM ({}) AS `client` JOIN `CONFIG_STATE` ON "
        "`CONFIG_STATE`.`objectId` = `client`.`hostId` WHERE `client`.`hostId` NOT IN :objects AND {} ",
        client_nulls, client, config_id_condition(config_ids, params, "`CONFIG_STATE`.`configId`"));
    client_row = fmt::format(
        "UNION ALL (SELECT 3, NULL, NULL, NULL, NULL, 0, NULL, NULL{} FROM `HOST` WHERE {} = :client_key "
        "AND `HOST`.`type` = 'KelmClient' ORDER BY `HOST`.`hostId` LIMIT 1)",
        client_values, key->qualified());
  }
  made->sql = fmt::format(
      "SELECT 0 AS `kind`, `CONFIG`.`configId` AS `configId`, NULL AS `objectId`, `CONFIG`.`type` AS `type`, "
      "{0} AS `values`, 0 AS `assigns`, WEIGHT_STRING(`CONFIG`.`configId`) AS `configOrder`, {10} AS `objectOrder`{6} "
      "FROM {1} WHERE {2} "
      "UNION ALL SELECT 1, `configId`, `objectId`, NULL, `values`, `configId` = :depot_config, "
      "WEIGHT_STRING(`configId`), WEIGHT_STRING(`objectId`){7} FROM `CONFIG_STATE` "
      "WHERE {3} AND `objectId` IN :objects {8}"
      "UNION ALL SELECT 1, `CONFIG_STATE`.`configId`, `CONFIG_STATE`.`objectId`, NULL, `CONFIG_STATE`.`values`, "
      "`CONFIG_STATE`.`configId` = :depot_config, WEIGHT_STRING(`CONFIG_STATE`.`configId`), "
      "WEIGHT_STRING(`CONFIG_STATE`.`objectId`){7} FROM `HOST` JOIN `CONFIG_STATE` ON `CONFIG_STATE`.`objectId` = "
      "`HOST`.`hostId` WHERE `HOST`.`type` IN ({4}) AND `HOST`.`hostId` NOT IN :objects AND {5} "
      "UNION ALL SELECT 2, NULL, `hostId`, NULL, NULL, 0, NULL, NULL{7} FROM `HOST` WHERE `type` IN ({4}){9}",
      default_value.value, configs.table, config_id_condition(config_ids, params, "`CONFIG`.`configId`"),
      config_id_condition(config_ids, params), kDepotHostTypes,
      config_id_condition(config_ids, params, "`CONFIG_STATE`.`configId`"), client_names, client_nulls, client_states,
      client_row.empty() ? std::string() : " " + client_row, default_value.order);
  statement = std::move(made);
  return statement;
}

}  // namespace

struct HostConfigValues::Rows {
  std::string host_id;
  std::string configserver_id;
  ValueTable table;
  ValueTable::Entry defaults;
  AllStates states;
  // The depots and configuration servers among the hosts.
  std::unordered_set<std::string> depots;
  std::string inherited_depot;
  Map values;
  kelm::objects::ObjectPtr client;

  // The state rows of one host as get_values builds them, as a map.
  Map entry_of(const std::string& id, bool is_client) const {
    HostEntries entries;
    inherit_states(states, table, {HostRow{id, is_client}}, defaults, configserver_id, entries);
    Map entry_values;
    if (const ValueTable::Entry* entry = entries.find(id)) {
      entry_values.reserve(entry->size());
      for (const auto& [config, list] : *entry) {
        entry_values.insert_or_assign(table.config_name(config), table.list(list));
      }
    }
    return entry_values;
  }
};

HostConfigValues::HostConfigValues() : rows_(std::make_unique<Rows>()) {}

HostConfigValues::HostConfigValues(BackendProtocol& backend, StringList config_ids, const std::string& host_id,
                                   bool client)
    : rows_(std::make_unique<Rows>()) {
  read(backend, std::move(config_ids), host_id, {}, client);
}

std::optional<HostConfigValues> HostConfigValues::of_client(BackendProtocol& backend, StringList config_ids,
                                                            std::string_view field, const std::string& value) {
  HostConfigValues values;
  values.read(backend, std::move(config_ids), value, field, true);
  if (!values.rows_->client) return std::nullopt;
  return values;
}

void HostConfigValues::read(BackendProtocol& backend, StringList config_ids, const std::string& key,
                            std::string_view client_field, bool client) {
  Rows& rows = *rows_;
  rows.host_id = client_field.empty() ? key : std::string();
  // On the configuration server, whose methods these are, the server's own id is its host id.
  rows.configserver_id = backend.depot_id();
  if (std::find(config_ids.begin(), config_ids.end(), kDepotIdConfig) == config_ids.end()) {
    config_ids.emplace_back(kDepotIdConfig);
  }
  // The configs' default values (kind 0, a row per value), the states of the host, of the
  // configuration server and of every depot (kind 1), the ids of the depots (kind 2) and, for a
  // client found by a key, its row (kind 3). Each part is read through an index, the states by
  // their objects (all states of a config would be every client's); the union is neither sorted
  // nor grouped by the server, which would take a temporary table or a grouping on every call:
  // each row brings the collation weights of its ids (of a default value: its place among the
  // config's values), and the rows are put in order and a config's default values folded here.
  mysql::MySQLConnection& db = backend.mysql();
  const std::shared_ptr<const HostValuesStatement> statement =
      host_values_statement(config_ids, client_field, client_field.empty() ? nullptr : db.tables());
  Map params = statement->params;
  if (client_field.empty()) {
    params.insert_or_assign("objects", text_list_value({key, rows.configserver_id}));
  } else {
    params.insert_or_assign("objects", text_list_value({rows.configserver_id}));
    params.insert_or_assign("client_key", key);
  }
  struct ValueRow {
    std::int64_t kind;
    std::string config_order;
    std::string object_order;
    std::string config_id;
    std::string object_id;
    Value type;
    Value values;
    bool assigns;
  };
  const auto weight = [](const Value& value) {
    return value.is_bytes() ? value.as_bytes().data : value.is_string() ? value.as_string() : std::string();
  };
  std::vector<ValueRow> ordered;
  auto scope = db.session();
  scope->query_each(statement->sql, params, [&](const Map& row) {
    const Value& kind = *row.find("kind");
    const std::int64_t which = kind.is_int() ? kind.as_int() : 0;
    if (which == 2) {
      rows.depots.insert(kelm::types::to_text(*row.find("objectId")));
      return;
    }
    if (which == 3) {
      // As the host reads build it: every column under its attribute name.
      Map fields;
      fields.reserve(statement->client_columns.size());
      for (const auto& [attribute, alias] : statement->client_columns) {
        if (const Value* value = row.find(alias)) fields.insert_or_assign(attribute, *value);
      }
      kelm::objects::RowReader reader(kelm::objects::get_object_type("Host"));
      rows.client = std::make_shared<kelm::objects::BaseObject>(reader.read(fields));
      return;
    }
    const Value& object = *row.find("objectId");
    const Value& assigns = *row.find("assigns");
    ordered.push_back({which, weight(*row.find("configOrder")), weight(*row.find("objectOrder")),
                       row.find("configId")->as_string(), object.is_string() ? object.as_string() : std::string(),
                       *row.find("type"), *row.find("values"), assigns.is_int() && assigns.as_int() != 0});
  });
  scope.close();
  if (!client_field.empty()) {
    if (!rows.client) return;
    rows.host_id = kelm::types::to_text(rows.client->get("id"));
  }
  // As ORDER BY `kind`, `configId`, `objectId` orders them: ids that the collation holds equal
  // cannot both be keys, so the order is total.
  std::sort(ordered.begin(), ordered.end(), [](const ValueRow& a, const ValueRow& b) {
    return std::tie(a.kind, a.config_order, a.object_order) < std::tie(b.kind, b.config_order, b.object_order);
  });
  static const ObjectTypeDescriptor configs = config_type();
  kelm::objects::RowReader config_reader(kelm::objects::get_object_type(configs.base_class));
  std::size_t next = 0;
  while (next < ordered.size() && ordered[next].kind == 0) {
    // A config's default values, folded as the configs' own read folds them; none: null.
    const ValueRow& first = ordered[next];
    std::optional<std::string> folded;
    for (; next < ordered.size() && ordered[next].kind == 0 && ordered[next].config_id == first.config_id; ++next) {
      const Value& value = ordered[next].values;
      if (value.is_null()) continue;
      if (folded) {
        folded->append(mysql::MySQLConnection::record_separator);
      } else {
        folded.emplace();
      }
      folded->append(kelm::types::to_text(value));
    }
    const TypedDefaults& typed =
        typed_defaults(config_reader, first.config_id, first.type, folded ? Value(std::move(*folded)) : Value());
    ValueTable::assign(rows.defaults, rows.defaults.size(), rows.table.config(typed.id), rows.table.store(typed.values));
  }
  for (; next < ordered.size(); ++next) {
    const ValueRow& row = ordered[next];
    rows.states.rows.push_back({rows.states.object(row.object_id), rows.table.config(row.config_id),
                                rows.table.values(row.values), row.assigns});
  }

  const std::string& host_id = rows.host_id;
  rows.inherited_depot = rows.configserver_id;
  if (client) {
    std::string text;
    for (const StateRow& row : rows.states.rows) {
      if (!row.assigns || *rows.states.objects[row.object] != host_id) continue;
      if (const std::string* depot = assigned_depot(rows.table.list(row.values), text)) rows.inherited_depot = *depot;
    }
  }
  // A depot config may name a host that is no depot: its states were not among those read.
  if (rows.inherited_depot != rows.configserver_id && !rows.depots.contains(rows.inherited_depot)) {
    const StringList objects{rows.inherited_depot};
    read_states(db, &config_ids, &objects,
                [&](const std::string& config_id, const std::string& object_id, const Value& values_text) {
                  rows.states.rows.push_back({rows.states.object(object_id), rows.table.config(config_id),
                                              rows.table.values(values_text), false});
                });
  }
  rows.values = rows.entry_of(host_id, client);
}

HostConfigValues::~HostConfigValues() = default;
HostConfigValues::HostConfigValues(HostConfigValues&&) noexcept = default;
HostConfigValues& HostConfigValues::operator=(HostConfigValues&&) noexcept = default;

const Map& HostConfigValues::values() const { return rows_->values; }

Map HostConfigValues::own_values() const {
  Map values;
  for (const StateRow& row : rows_->states.rows) {
    if (*rows_->states.objects[row.object] != rows_->host_id) continue;
    values.insert_or_assign(rows_->table.config_name(row.config), rows_->table.list(row.values));
  }
  return values;
}

Map HostConfigValues::depot_values(const std::string& depot_id) const { return rows_->entry_of(depot_id, false); }

const std::string& HostConfigValues::inherited_depot() const { return rows_->inherited_depot; }

const kelm::objects::ObjectPtr& HostConfigValues::client() const { return rows_->client; }

namespace {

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

// The first value of the depot config that configState_getValues gives each of `clients` (all
// clients when `every_client`), in their order; empty where it names no depot. Only the depot
// config matters here, so a client's own state, else the configuration server's, else the
// config's default is read with one query over the states of that config, instead of the
// effective values of every client with their defaults and inheritance.
std::vector<std::pair<std::string, std::string>> effective_depots(const acl::CallContext& context,
                                                                  BackendProtocol& backend, const StringList& clients,
                                                                  bool every_client) {
  // The answer is made of effective values: a caller refused them gets no assignment either.
  backend.registry().access().check_access(context, "configState_getValues");
  StringList asked = clients;
  // A client sees its own values only.
  if (auto client_id = backend.get_client_id(context)) {
    every_client = false;
    asked.clear();
    if (std::find(clients.begin(), clients.end(), *client_id) != clients.end()) asked.push_back(*client_id);
  }
  std::vector<std::pair<std::string, std::string>> depots;
  if (asked.empty()) return depots;

  // The depot that a list of values names: its first value, empty for none.
  auto first_depot = [](const List& values) {
    return values.empty() || values.front().is_null() ? std::string() : kelm::types::to_text(values.front());
  };
  std::optional<std::string> fallback;
  static const ObjectTypeDescriptor configs = config_type();
  const std::optional<std::vector<std::string>> attributes{{"id", "defaultValues"}};
  for (const auto& config : read_family_objects(backend, configs, backend.get_ace(context, "config_getObjects"),
                                                attributes, Map{{"id", List{Value(std::string(kDepotIdConfig))}}})) {
    if (config->get("id").as_string() != kDepotIdConfig) continue;
    const Value& values = config->get("defaultValues");
    fallback = values.is_list() ? first_depot(values.as_list()) : std::string();
  }

  // On the configuration server, whose methods these are, the server's own id is its host id.
  const std::string& configserver_id = backend.depot_id();
  std::string sql = "SELECT `configId`, `objectId`, `values` FROM `CONFIG_STATE` WHERE `configId` = :config";
  Map params{{"config", std::string(kDepotIdConfig)}};
  if (!every_client) {
    StringList objects = asked;
    objects.push_back(configserver_id);
    sql += " AND `objectId` IN :objects";
    params.insert_or_assign("objects", text_list_value(objects));
  }
  // The depot each stored text names (empty: none); most clients share a few texts.
  std::unordered_map<std::string, std::string> depot_of_text;
  auto depot_named = [&](const Value& text) {
    const std::string key = text.is_string() ? text.as_string() : std::string();
    if (text.is_string()) {
      if (const auto known = depot_of_text.find(key); known != depot_of_text.end()) return known->second;
    }
    const Value values = decode_state_values(text);
    const List& list = values.as_list();
    std::string depot = first_depot(list);
    // Undecodable texts are decoded (and their warning logged) each time they are met.
    if (text.is_string() && (!list.empty() || key == "[]")) depot_of_text.emplace(key, depot);
    return depot;
  };
  std::unordered_map<std::string, std::string> own;
  own.reserve(asked.size() + 1);
  auto scope = backend.mysql().session();
  scope->query_each(sql, params, [&](const Map& row) {
    // The database compares ids without regard to case; the values belong to the exact ids.
    if (kelm::types::to_text(*row.find("configId")) != kDepotIdConfig) return;
    own.insert_or_assign(kelm::types::to_text(*row.find("objectId")), depot_named(*row.find("values")));
  });
  scope.close();

  // A client without a state of its own inherits the configuration server's, else the default.
  if (const auto configserver = own.find(configserver_id); configserver != own.end()) fallback = configserver->second;
  depots.reserve(asked.size());
  for (const std::string& client : asked) {
    const auto state = own.find(client);
    depots.emplace_back(client, state != own.end() ? state->second : fallback.value_or(std::string()));
  }
  return depots;
}

Value get_client_to_depotserver(BackendProtocol& backend, const BoundArgs& args) {
  const StringList depot_ids = host_ids_of(args[0]);
  const StringList client_ids = host_ids_of(args[1]);
  const bool master_only = args[2].is_null() || kelm::types::forceBool(args[2]);
  const StringList product_ids =
      args[3].is_null() ? StringList{} : kelm::types::forceProductIdList(args[3]);
  const StringList configservers = host_idents(args.context(), backend, Map{{"type", "KelmConfigserver"}});
  if (configservers.empty()) throw kelm::exceptions::BackendMissingDataError("Config server not found in backend");
  const std::string& configserver = configservers.front();

  Map depot_filter{{"type", "KelmDepotserver"}};
  if (!depot_ids.empty()) depot_filter.insert_or_assign("id", text_list_value(depot_ids));
  const StringList depots = host_idents(args.context(), backend, depot_filter);
  if (depots.empty()) return Value(List{});
  Map client_filter{{"type", "KelmClient"}};
  if (!client_ids.empty()) client_filter.insert_or_assign("id", text_list_value(client_ids));
  const StringList clients = host_idents(args.context(), backend, client_filter);
  if (clients.empty()) return Value(List{});

  const std::unordered_set<std::string> depot_set(depots.begin(), depots.end());
  std::unordered_set<std::string> unassigned(clients.begin(), clients.end());
  std::vector<std::string> used;
  auto use = [&](const std::string& depot) {
    if (std::find(used.begin(), used.end(), depot) == used.end()) used.push_back(depot);
  };
  List entries;
  for (const auto& [client, depot] : effective_depots(args.context(), backend, clients, client_ids.empty())) {
    if (depot.empty()) {
      config_state_log().error("No depot server configured for client {}", client);
      continue;
    }
    unassigned.erase(client);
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
  // Database reads and computation only: the loop may run it in a fiber.
  values.fiber_safe = true;
  values.handler = [&backend](BoundArgs& args) { return get_values(args.context(), backend, args[0], args[1], args[2]); };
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
