/*
 * Serves the client list and the bulk writes of clients, joining host objects with feature flags,
 * message bus connections and inventory data. For a read, get_clients fetches the hosts, fills one
 * record each with defaults and lets the later steps overwrite fields through a shared
 * id-to-record index. For a write, each input map is parsed into a KelmClientExtendedUpdate, then
 * the hosts are written, then the config states behind the flags. Both directions use the same
 * flag table, so a flag reads back by the rule it was written with.
 */
#include "server/backend/objects/hosts/host_clients.hpp"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/objects/transport.hpp"
#include "common/types/force.hpp"
#include "common/utils/text.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/redis/redis_access.hpp"

namespace vozarerid::backend::rpc {

namespace {

using kelm::types::StringList;

// The host fields of a listed client and of the bulk writes' records, `id` first.
constexpr std::string_view kClientHostFields[] = {
    "id",        "kelmHostKey",     "description", "notes",    "hardwareAddress", "ipAddress",
    "inventoryNumber", "oneTimePassword", "created", "lastSeen", "systemUUID"};

// One config that carries a feature flag: the flag is set when the config's value is
// [value_when_set], and writing the flag writes [flag == value_when_set].
struct FlagConfig {
  std::string_view config_id;
  // For a config with false here the meaning is inverted: setting the flag writes [false],
  // clearing it writes [true].
  bool value_when_set;
};

struct FeatureFlag {
  std::string_view name;
  // A view only, so the config array it points to must have static lifetime, as the constexpr
  // arrays below do.
  std::span<const FlagConfig> configs;
};

constexpr FlagConfig kMonitoringConfigs[] = {{"kelm.check.enabled", true}};
// All three must match for the flag to read as set: [false], [false] and [true]. Clearing the flag
// writes the opposite of each: [true], [true] and [false].
constexpr FlagConfig kWanVpnConfigs[] = {{"kelmclientd.event_gui_startup.active", false},
                                         {"kelmclientd.event_gui_startup{user_logged_in}.active", false},
                                         {"kelmclientd.event_timer.active", true}};
constexpr FlagConfig kSmartCacheConfigs[] = {{"clientconfig.smart_cache", true}};
constexpr FlagConfig kInstallOnShutdownConfigs[] = {{"kelmclientd.event_on_shutdown.active", true}};

// The writable flags, in the order of their fields; "smart_cache" and "wan_vpn" exclude each
// other, "smart_cache" winning.
constexpr FeatureFlag kFeatureFlags[] = {{"monitoring", kMonitoringConfigs},
                                         {"wan_vpn", kWanVpnConfigs},
                                         {"smart_cache", kSmartCacheConfigs},
                                         {"install_on_shutdown", kInstallOnShutdownConfigs}};

// Read only: set when the first value of this config is a non-empty text.
constexpr std::string_view kUefiBootConfig = "clientconfig.uefinetbootlabel";

// Chassis types (lower case, without blanks and hyphens) and the device kind they stand for.
constexpr std::pair<std::string_view, std::string_view> kChassisDeviceTypes[] = {
    {"desktop", "desktop"},   {"mini", "desktop"},  {"minipc", "desktop"},        {"tower", "desktop"},
    {"minitower", "desktop"}, {"notebook", "notebook"}, {"laptop", "notebook"}, {"convertible", "convertible"},
    {"server", "server"},     {"rackmount", "server"}};

// The backend's own Redis access; an error in a process without one.
const redis::RedisAccess& redis_of(const BackendProtocol& backend) {
  const auto& redis = backend.group_services().redis;
  if (!redis) throw std::runtime_error("The Redis access is not available in this process");
  return *redis;
}

bool contains_text(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string lower_or_empty(const std::optional<std::string>& text) {
  return text ? kelm::utils::to_lower(*text) : std::string();
}

// SQL NULL and a missing column both come back as no value; other types are turned into text.
std::optional<std::string> text_or_none(const Value* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  return kelm::types::to_text(*value);
}

// The config's effective value is exactly [flag].
bool has_flag_value(const Map& values, std::string_view config_id, bool flag) {
  const Value* value = values.find(config_id);
  // A missing config, several values or a value that is not a boolean count as no match, for true
  // as well as for false.
  if (value == nullptr || !value->is_list() || value->as_list().size() != 1) return false;
  const Value& first = value->as_list().front();
  return first.is_bool() && first.as_bool() == flag;
}

bool has_label(const Map& values) {
  const Value* value = values.find(kUefiBootConfig);
  if (value == nullptr || !value->is_list() || value->as_list().empty()) return false;
  const Value& first = value->as_list().front();
  return first.is_string() && !first.as_string().empty();
}

Value client_ids_value(const StringList& ids) { return Value(List(ids.begin(), ids.end())); }

// Gives each record the full set of keys up front. A client without inventory rows, config values
// or a connection thus still shows null or false instead of lacking the field.
Map listed_client(const kelm::objects::BaseObject& client) {
  Map record;
  for (std::string_view field : kClientHostFields) {
    record.insert_or_assign(std::string(field), client.hasField(field) ? client.get(field) : Value());
  }
  for (const char* field : {"device_type", "device_vendor", "device_model", "operating_system_type",
                            "operating_system_architecture", "operating_system"}) {
    record.insert_or_assign(field, Value());
  }
  record.insert_or_assign("connected", false);
  for (const FeatureFlag& flag : kFeatureFlags) record.insert_or_assign(std::string(flag.name), false);
  record.insert_or_assign("uefi_boot", false);
  return record;
}

// Overwrites the flag defaults of the records. The values are fetched with the caller's context
// and for all clients in one call, not client by client.
void add_flags(const acl::CallContext& context, const BackendProtocol& backend, const StringList& ids, std::unordered_map<std::string, Map*>& records) {
  List config_ids;
  for (const FeatureFlag& flag : kFeatureFlags) {
    for (const FlagConfig& config : flag.configs) config_ids.emplace_back(std::string(config.config_id));
  }
  config_ids.emplace_back(std::string(kUefiBootConfig));
  const Value answer = kelm::objects::to_value(backend.registry().call(context, 
      "configState_getValues", List{Value(std::move(config_ids)), client_ids_value(ids), Value(true)}));
  // Without a usable answer the records keep their defaults, with each flag false.
  if (!answer.is_map()) return;
  for (const auto& [client_id, values_value] : answer.as_map()) {
    auto record = records.find(client_id);
    if (record == records.end() || !values_value.is_map()) continue;
    const Map& values = values_value.as_map();
    for (const FeatureFlag& flag : kFeatureFlags) {
      // One deviating config is enough to report the flag as not set.
      const bool set = std::all_of(flag.configs.begin(), flag.configs.end(), [&](const FlagConfig& config) {
        return has_flag_value(values, config.config_id, config.value_when_set);
      });
      record->second->insert_or_assign(std::string(flag.name), set);
    }
    // Applied after the loop because "wan_vpn" is evaluated before "smart_cache". The lookup
    // cannot fail, as the loop has just written that key.
    if (record->second->find("smart_cache")->as_bool()) record->second->insert_or_assign("wan_vpn", false);
    record->second->insert_or_assign("uefi_boot", has_label(values));
  }
}

// Device and operating system from the inventory tables; no entries apply (the clients are those
// the caller may read already).
void add_inventory(const BackendProtocol& backend, const StringList& ids,
                   std::unordered_map<std::string, Map*>& records) {
  // Shared by both queries below. The list is not empty here, since get_clients returns early when
  // it finds no clients.
  const Map params{{"ids", client_ids_value(ids)}};
  auto scope = backend.mysql().session();
  // The chassis tables are joined with LEFT JOIN so that a computer without a chassis row still
  // delivers vendor and model; its chassis type is then NULL and classify_device falls back on
  // those two. If a client has several rows, the last one read stays.
  scope->query_each(
      "SELECT cs.`hostId` AS `hostId`, dcs.`vendor` AS `vendor`, dcs.`model` AS `model`, "
      "dch.`chassisType` AS `chassisType` "
      "FROM `HARDWARE_CONFIG_COMPUTER_SYSTEM` AS cs "
      "JOIN `HARDWARE_DEVICE_COMPUTER_SYSTEM` AS dcs ON dcs.`hardware_id` = cs.`hardware_id` "
      "LEFT JOIN `HARDWARE_CONFIG_CHASSIS` AS ch ON ch.`hostId` = cs.`hostId` "
      "LEFT JOIN `HARDWARE_DEVICE_CHASSIS` AS dch ON dch.`hardware_id` = ch.`hardware_id` "
      "WHERE cs.`hostId` IN :ids",
      params, [&](const Map& row) {
        auto record = records.find(row.find("hostId")->as_string());
        if (record == records.end()) return;
        const auto vendor = text_or_none(row.find("vendor"));
        const auto model = text_or_none(row.find("model"));
        Map& client = *record->second;
        client.insert_or_assign("device_vendor", vendor ? Value(*vendor) : Value());
        client.insert_or_assign("device_model", model ? Value(*model) : Value());
        client.insert_or_assign("device_type", classify_device(text_or_none(row.find("chassisType")), vendor, model));
      });
  scope->query_each(
      "SELECT sc.`clientId` AS `clientId`, s.`name` AS `name`, s.`subVersion` AS `subVersion`, "
      "s.`architecture` AS `architecture` "
      "FROM `SOFTWARE_CONFIG` AS sc JOIN `SOFTWARE` AS s ON s.`software_id` = sc.`software_id` "
      "WHERE s.`isOperatingSystem` = 1 AND sc.`clientId` IN :ids",
      params, [&](const Map& row) {
        auto record = records.find(row.find("clientId")->as_string());
        if (record == records.end()) return;
        Map& client = *record->second;
        const auto architecture = text_or_none(row.find("architecture"));
        client.insert_or_assign("operating_system", *row.find("name"));
        // A NULL sub-version is passed as an empty text and therefore classified as "windows". A
        // client without an operating system row never gets here and keeps null.
        client.insert_or_assign("operating_system_type",
                                classify_operating_system(text_or_none(row.find("subVersion")).value_or("")));
        // An empty architecture is reported as null, the same as a missing one.
        client.insert_or_assign("operating_system_architecture",
                                architecture && !architecture->empty() ? Value(*architecture) : Value());
      });
  scope.close();
}

List get_clients(const acl::CallContext& context, const BackendProtocol& backend, const Value& attributes, const Value& filter_argument) {
  Map filter;
  if (filter_argument.is_map()) {
    filter = filter_argument.as_map();
  } else if (!filter_argument.is_null()) {
    throw kelm::exceptions::ValueError(fmt::format("Invalid filter: {}", kelm::types::repr(filter_argument)));
  }
  // Set after the caller's filter was copied, so a "type" given there is overridden and only
  // clients are listed.
  filter.insert_or_assign("type", "KelmClient");
  const kelm::objects::ObjectList clients =
      backend.registry().call(context, "host_getObjects", List{attributes}, std::move(filter)).objects();
  // The steps below rely on a non-empty id list; connected_host_ids, for one, would have nothing
  // to look up.
  if (clients.empty()) return {};

  std::vector<Map> records;
  records.reserve(clients.size());
  StringList ids;
  for (const auto& client : clients) {
    records.push_back(listed_client(*client));
    ids.push_back(kelm::types::to_text(client->get("id")));
  }
  // The index holds pointers into `records`, so it is built only after the last push_back. The
  // vector must not grow or be reordered while the index is in use.
  std::unordered_map<std::string, Map*> by_id;
  for (std::size_t i = 0; i < ids.size(); ++i) by_id.emplace(ids[i], &records[i]);

  // The answer may also hold ids connected as depots; ids that are not in the index are skipped.
  for (const std::string& id : connected_host_ids(redis_of(backend), ids)) {
    if (auto record = by_id.find(id); record != by_id.end()) record->second->insert_or_assign("connected", true);
  }
  add_flags(context, backend, ids, by_id);
  add_inventory(backend, ids, by_id);

  List result;
  result.reserve(records.size());
  // Moves the maps out, which leaves the index pointing at emptied records, so this has to stay
  // the last step.
  for (Map& record : records) result.emplace_back(std::move(record));
  return result;
}

// `args` is taken by value so that the coroutine frame owns it across the suspensions; a reference
// could dangle after the first co_await.
boost::asio::awaitable<ObjectValue> get_messagebus_connected_ids(const BackendProtocol& backend, BoundArgs args) {
  StringList ids;
  if (!args[0].is_null()) {
    ids = kelm::types::forceHostIdList(args[0]);
    // An empty list asks for none; the lookup would take it for all.
    if (ids.empty()) co_return ObjectValue(Value(List{}));
  }
  const messagebus::Transport bus{redis_of(backend)};
  // Depots and clients are registered under different user types, so two lookups are needed. With
  // a null argument `ids` is still empty here and stands for all.
  StringList connected = co_await bus.get_websocket_connected_users(ids, "depot");
  const StringList clients = co_await bus.get_websocket_connected_users(ids, "client");
  connected.insert(connected.end(), clients.begin(), clients.end());
  co_return ObjectValue(client_ids_value(connected));
}

void update_or_create_clients(const acl::CallContext& context, const BackendProtocol& backend, const Value& clients, std::string_view operation) {
  // A single record is accepted as well and treated as a list of one.
  const List elements = clients.is_list() ? clients.as_list() : List{clients};
  std::vector<KelmClientExtendedUpdate> records;
  for (const Value& element : elements) {
    if (!element.is_map()) {
      throw kelm::exceptions::ValueError(fmt::format("Invalid client: {}", kelm::types::repr(element)));
    }
    // All records are parsed before the first write, so one bad record rejects the whole request
    // with nothing changed.
    records.push_back(KelmClientExtendedUpdate::from_map(element.as_map()));
  }
  if (records.empty()) return;
  List hosts;
  for (const auto& record : records) hosts.emplace_back(record.to_kelm_client());
  // The hosts go first, in one bulk call, since the config states below name them as their
  // objects. If this call throws, no config state is written.
  backend.registry().call(context, operation == "create" ? "host_createObjects" : "host_updateObjects",
                          List{Value(std::move(hosts))});

  List states;
  for (const auto& record : records) {
    // A copy, because the exclusion rule below may change flags that the record left open.
    auto flags = record.flags;
    // Dereferences the search result unchecked, so `name` must be in kFeatureFlags; from_map
    // creates an entry for each flag of that table.
    auto flag = [&](std::string_view name) -> std::optional<bool>& {
      return std::find_if(flags.begin(), flags.end(), [&](const auto& entry) { return entry.first == name; })->second;
    };
    // A flag that was not given compares unequal to true, so only an explicit true triggers the
    // rule. The other flag is then forced to false and written too, even if the record did not
    // mention it. Testing "smart_cache" first makes it win when both are true.
    if (flag("smart_cache") == true) {
      flag("wan_vpn") = false;
    } else if (flag("wan_vpn") == true) {
      flag("smart_cache") = false;
    }
    for (const FeatureFlag& feature : kFeatureFlags) {
      const std::optional<bool> value = flag(feature.name);
      // A flag that was not given writes nothing and leaves its configs as they are.
      if (!value) continue;
      for (const FlagConfig& config : feature.configs) {
        // With "wan_vpn" true, the two startup configs get true == false, so [false], and the
        // timer config gets [true].
        states.emplace_back(Map{{"type", "ConfigState"},
                                {"configId", std::string(config.config_id)},
                                {"objectId", record.host.find("id")->as_string()},
                                {"values", List{Value(*value == config.value_when_set)}}});
      }
    }
  }
  if (!states.empty()) backend.registry().call(context, "configState_createObjects", List{Value(std::move(states))});
}

// Both bulk writes differ only in names and operation. The handler keeps `operation` as a view and
// `backend` as a reference, so the text must be static, as the literals passed below are, and the
// backend must outlive the registry entry.
MethodSpec bulk_write_spec(const BackendProtocol& backend, std::string name, std::string param,
                           std::string_view operation) {
  MethodSpec spec{.name = std::move(name), .params = {{std::move(param)}}};
  // No check under this method's own name; the nested calls run with the caller's context instead.
  spec.check_acl = false;
  spec.handler = [&backend, operation](BoundArgs& args) -> ObjectValue {
    update_or_create_clients(args.context(), backend, args[0], operation);
    return {};
  };
  return spec;
}

}  // namespace

std::string classify_device(const std::optional<std::string>& chassis_type, const std::optional<std::string>& vendor,
                            const std::optional<std::string>& model) {
  std::string chassis = lower_or_empty(chassis_type);
  // Makes spellings comparable with the table: "Mini Tower" and "mini-tower" both become
  // "minitower", a desktop.
  std::erase_if(chassis, [](char c) { return c == ' ' || c == '-'; });
  // Vendor and model are consulted only when the chassis says nothing. With an empty chassis and
  // the vendor "QEMU" the result is "virtual_machine"; with a chassis of "Desktop" the same vendor
  // still gives "desktop".
  if (chassis.empty() || chassis == "other") {
    const std::string lower_model = lower_or_empty(model);
    const std::string lower_vendor = lower_or_empty(vendor);
    if (contains_text(lower_model, "virtual") || lower_model == "bochs" || contains_text(lower_vendor, "virtual") ||
        lower_vendor == "qemu") {
      return "virtual_machine";
    }
    return "other";
  }
  for (const auto& [type, device] : kChassisDeviceTypes) {
    if (type == chassis) return std::string(device);
  }
  // A chassis type that is not in the table is not an error.
  return "other";
}

// Only the two exact prefixes are told apart; everything else, an empty text included, is
// "windows".
std::string classify_operating_system(std::string_view sub_version) {
  if (sub_version == "lin:") return "linux";
  if (sub_version == "mac:") return "macos";
  return "windows";
}

// An absent list asks for all connected hosts, an empty one for none. The bus lookup takes an
// empty list for all, so the empty case has to return before the two are merged into `ids`. Depots
// come first in the result, then clients.
std::vector<std::string> connected_host_ids(const redis::RedisAccess& redis,
                                            const std::optional<std::vector<std::string>>& host_ids) {
  if (host_ids && host_ids->empty()) return {};
  const StringList ids = host_ids.value_or(StringList{});
  const messagebus::Transport bus{redis};
  StringList connected = bus.sync_get_websocket_connected_users(ids, "depot");
  const StringList clients = bus.sync_get_websocket_connected_users(ids, "client");
  connected.insert(connected.end(), clients.begin(), clients.end());
  return connected;
}

KelmClientExtendedUpdate KelmClientExtendedUpdate::from_map(const Map& map) {
  KelmClientExtendedUpdate record;
  // Each known flag gets an entry without a value, so a flag that was not given stays distinct
  // from one given as false.
  for (const FeatureFlag& flag : kFeatureFlags) record.flags.emplace_back(flag.name, std::nullopt);
  for (const auto& [key, value] : map) {
    if (std::find(std::begin(kClientHostFields), std::end(kClientHostFields), key) != std::end(kClientHostFields)) {
      // A null id is stored as it is, since forceHostId is meant for real ids; the check after the
      // loop then rejects it.
      record.host.insert_or_assign(key, key == "id" && !value.is_null() ? Value(kelm::types::forceHostId(value)) : value);
      continue;
    }
    auto flag = std::find_if(record.flags.begin(), record.flags.end(), [&](const auto& f) { return f.first == key; });
    // Fields that host_getClients only reports, such as "connected" or "uefi_boot", end up here
    // too, and so does "type".
    if (flag == record.flags.end()) {
      throw kelm::exceptions::ValueError(fmt::format("Invalid attribute '{}' of a client record", key));
    }
    // Null means the same as leaving the flag out.
    if (!value.is_null()) flag->second = kelm::types::forceBool(value);
  }
  const Value* id = record.host.find("id");
  if (id == nullptr || id->is_null()) throw kelm::exceptions::ValueError("A client record needs an id");
  return record;
}

// Contains only the host fields that were given, so an update does not mention the others. The
// flags are left out because they are stored as config states.
Map KelmClientExtendedUpdate::to_kelm_client() const {
  Map client{{"type", "KelmClient"}};
  for (const auto& [key, value] : host) client.insert_or_assign(key, value);
  return client;
}

void register_host_client_methods(BackendProtocol& backend, MethodRegistry& registry) {
  MethodSpec clients{.name = "host_getClients",
                     .params = {{"attributes", Value(), "list[str] | None"}, {"filter", Value(), "dict | None"}}};
  // get_clients passes the caller's context on to host_getObjects, and the connection and
  // inventory steps see only the ids returned by it.
  clients.check_acl = false;
  clients.handler = [&backend](BoundArgs& args) { return ObjectValue(Value(get_clients(args.context(), backend, args[0], args[1]))); };
  registry.add(std::move(clients));

  // Checked under its own name: the list tells which hosts are online.
  MethodSpec connected{.name = "host_getMessagebusConnectedIds", .params = {{"hostIds", Value(), "list[str] | None"}}};
  // The lambda is no coroutine itself: it moves the arguments into the frame of
  // get_messagebus_connected_ids, which does not depend on the lambda's captures staying alive.
  connected.async_handler = [&backend](BoundArgs args) { return get_messagebus_connected_ids(backend, std::move(args)); };
  registry.add(std::move(connected));

  // The parameter is called "hosts" here and "clients" below, which matters to callers that pass
  // it by name.
  registry.add(bulk_write_spec(backend, "host_createClients", "hosts", "create"));
  registry.add(bulk_write_spec(backend, "host_updateClients", "clients", "update"));
}

}  // namespace vozarerid::backend::rpc
