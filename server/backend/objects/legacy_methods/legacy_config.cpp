/*
 * Implements the older API's methods for sessions, logs, general configuration and network
 * configuration on top of the config, config state, host and log methods. General configuration is
 * a flat map of config id to text: read from a client's own values, or from the config defaults
 * when no host or a depot is named. Network configuration is derived from that map and the depot's
 * host record. Setting a single value reads the whole map, changes one entry and writes the whole
 * map back, so the reading and writing functions have to agree on its form.
 */
#include "server/backend/objects/legacy_methods/legacy_config.hpp"

#include <fmt/format.h>

#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/exceptions/errors.hpp"
#include "common/types/force.hpp"

namespace vozarerid::backend::legacy_methods {

namespace {

using kelm::exceptions::BackendBadValueError;
using kelm::exceptions::BackendMissingDataError;
using kelm::exceptions::BackendPermissionDeniedError;

// Calls a method for the caller and turns the answer into a plain value, since the handlers may
// not return objects.
Value run(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, std::string_view method, List params = {},
          Map keywords = {}) {
  return kelm::objects::to_value(call(backend, args, method, std::move(params), std::move(keywords)));
}

// The type of the host with this id; none when there is no such host.
std::optional<std::string> host_type(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, const std::string& id) {
  // Only the id is requested, as the field maps carry the type in any case.
  const std::vector<Map> hosts = call_maps(backend, args, "host_getObjects", List{Value(List{"id"})}, Map{{"id", id}});
  if (hosts.empty()) return std::nullopt;
  return text_or_empty(hosts.front(), "type");
}

// The config server counts as a depot here. For both types the general configuration means the
// defaults, not states of that host.
bool is_depot_type(const std::string& type) { return type == "KelmDepotserver" || type == "KelmConfigserver"; }

// ---- session and interface ----

Value exit_session(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  run(backend, args, "backend_exit");
  return Value();
}

// The positions follow the order of the row's params in legacy_config_methods, so the two have to
// be changed together. The same holds for the other handlers that use args by index.
Value write_log(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  run(backend, args, "log_write", List{args[0], args[1], args[2], args[3]});
  return Value();
}

Value read_log(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  return run(backend, args, "log_read", List{args[0], args[1], args[2]});
}

// A fixed answer, one empty map in a list, given without reading anything.
Value backend_infos(rpc::BackendProtocol&, rpc::BoundArgs&) { return Value(List{Value(Map{})}); }

Value possible_methods(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const Value interface = run(backend, args, "backend_getInterface");
  List methods;
  for (const Value& entry : interface.as_list()) {
    const Map& method = entry.as_map();
    const Value& params = method.at("params");
    // A method with a parameter that starts with "**" takes free keywords, and such methods are
    // left out of the list. Params of ["id", "**filter"] drop the method, params of ["id"] keep
    // it.
    bool keyword_filter = false;
    if (params.is_list()) {
      for (const Value& param : params.as_list()) {
        if (param.is_string() && param.as_string().starts_with("**")) keyword_filter = true;
      }
    }
    if (!keyword_filter) methods.emplace_back(Map{{"name", method.at("name")}, {"params", params}});
  }
  return Value(std::move(methods));
}

Value authenticated(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  return run(backend, args, "accessControl_authenticated");
}

// ---- general configuration ----

Map general_config(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, const Value& object_id_arg) {
  // An empty object id selects the defaults. It stays empty when no host is given and is cleared
  // again below for a depot or config server.
  std::string object_id;
  if (given(object_id_arg)) {
    // The id is brought into its standard form first, because it is compared with the session's
    // client id and used as a key in the answer.
    object_id = kelm::types::forceHostId(object_id_arg);
    // A client session sees its own values only; asking for another host is refused here rather
    // than answered with the session's own values.
    if (const auto client = backend.get_client_id(args.context()); client && *client != object_id) {
      throw BackendPermissionDeniedError(fmt::format("No permission for host '{}'", object_id));
    }
    const std::optional<std::string> type = host_type(backend, args, object_id);
    if (!type) throw BackendMissingDataError(fmt::format("Object '{}' not found in Backend", object_id));
    if (is_depot_type(*type)) object_id.clear();
  }
  Map config;
  if (!object_id.empty()) {
    const Value values = run(backend, args, "configState_getValues", List{Value(), List{object_id}, true});
    // The answer is keyed by object id. If it has no entry for this host, the result is an empty
    // map and not an error.
    const Value* own = values.as_map().find(object_id);
    if (own != nullptr && own->is_map()) {
      // The value lists are flattened to texts: [true] becomes "True" and ["a", "b"] becomes
      // "a,b".
      for (const auto& [id, value] : own->as_map()) config.insert_or_assign(id, value_text(value));
    }
    return config;
  }
  for (const Map& fields : call_maps(backend, args, "config_getObjects", List{Value(List{"id", "defaultValues"})})) {
    config.insert_or_assign(text_or_empty(fields, "id"), value_text(fields.at("defaultValues")));
  }
  return config;
}

Value get_general_config(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  return Value(general_config(backend, args, args[0]));
}

// Reads the complete configuration and picks one key from it. An unknown key gives null, while an
// unknown host still throws as in general_config.
Value general_config_value(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, const Value& key,
                           const Value& object_id) {
  const Map config = general_config(backend, args, object_id);
  const Value* value = config.find(kelm::types::forceString(key));
  return value == nullptr ? Value() : *value;
}

Value get_general_config_value(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  return general_config_value(backend, args, args[0], args[1]);
}

// Upper and lower case are treated alike, so the "True" that value_text writes is recognised and a
// boolean stays one when a map is read and written back. The texts "1" and "0" count as booleans
// too, but a value that is not a text does not.
bool is_bool_word(const Value& value) {
  static const std::set<std::string, std::less<>> kWords{"yes", "no", "on", "off", "1", "0", "true", "false"};
  if (!value.is_string()) return false;
  std::string lower = value.as_string();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return kWords.contains(lower);
}

// Writes a complete map: as defaults when no host or a depot is named, otherwise as states of the
// client. The steps are checking, deleting configs the map lacks, creating configs and last
// creating states; a partial map would thus remove configs.
void set_general_config(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, const Map& config,
                        const Value& object_id_arg) {
  std::string object_id;
  if (given(object_id_arg)) {
    object_id = kelm::types::forceHostId(object_id_arg);
    const std::optional<std::string> type = host_type(backend, args, object_id);
    if (type && is_depot_type(*type)) {
      object_id.clear();
    } else if (type != "KelmClient") {
      throw BackendMissingDataError(fmt::format("Object '{}' not found in Backend", object_id));
    }
  }
  // Checked before anything is deleted, so a refused map leaves the configs as they were.
  for (const auto& [id, value] : config) {
    if (!value.is_string()) throw BackendBadValueError(fmt::format("Value of config '{}' is not a text", id));
  }
  // The ids are read before the deletions and decide below whether a client's entry needs a new
  // config. Deleted ids remain in the set without effect, since they do not occur in the map.
  const Value existing = run(backend, args, "config_getIdents", List{"str"});
  std::set<std::string, std::less<>> existing_ids;
  for (const Value& id : existing.as_list()) {
    existing_ids.insert(id.as_string());
    if (!config.contains(id.as_string())) run(backend, args, "config_delete", List{id});
  }
  List configs;
  List states;
  for (const auto& [id, value] : config) {
    const bool boolean = is_bool_word(value);
    const Value values = boolean ? Value(List{kelm::types::forceBool(value)}) : Value(List{value});
    // Defaults are written for every entry. For a client a config is created only if its id is
    // new: "x" set to "on" gives a BoolConfig with the default [true] and a state [true], but if
    // "x" exists already only the state is written.
    if (object_id.empty() || !existing_ids.contains(id)) {
      if (boolean) {
        configs.emplace_back(Map{{"type", "BoolConfig"}, {"id", id}, {"defaultValues", values}});
      } else {
        configs.emplace_back(Map{{"type", "UnicodeConfig"},
                                 {"id", id},
                                 {"defaultValues", values},
                                 {"possibleValues", values},
                                 {"editable", true},
                                 {"multiValue", false}});
      }
    }
    if (!object_id.empty()) {
      // Each entry becomes a state of the client; it is not compared with the default first.
      states.emplace_back(Map{{"type", "ConfigState"}, {"configId", id}, {"objectId", object_id}, {"values", values}});
    }
  }
  // A state names its config by id, so the configs that are new here are created before the states
  // that refer to them. Empty lists are not sent.
  if (!configs.empty()) run(backend, args, "config_createObjects", List{Value(std::move(configs))});
  if (!states.empty()) run(backend, args, "configState_createObjects", List{Value(std::move(states))});
}

Value set_general_config_method(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  if (!args[0].is_map()) throw BackendBadValueError("The general config must be a map");
  set_general_config(backend, args, args[0].as_map(), args[1]);
  return Value();
}

// The key is put into the full map because set_general_config deletes configs missing from the map
// it gets; passing the single entry would remove the others. The value is not converted, so one
// that is not a text is refused there before anything is deleted.
void set_general_config_value(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, const Value& key,
                              const Value& value, const Value& object_id) {
  Map config = general_config(backend, args, object_id);
  config.insert_or_assign(kelm::types::forceString(key), value);
  set_general_config(backend, args, config, object_id);
}

Value set_general_config_value_method(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  set_general_config_value(backend, args, args[0], args[1], args[2]);
  return Value();
}

Value delete_general_config(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  // Every config state of the object: an empty config id list selects none in configState_delete.
  const Value idents = run(backend, args, "configState_getIdents", List{"dict"},
                           Map{{"objectId", kelm::types::forceObjectId(args[0])}});
  // An object without states is left as it is and the call still succeeds.
  if (!idents.as_list().empty()) run(backend, args, "configState_deleteObjects", List{idents});
  return Value();
}

// ---- network configuration ----

Value set_network_config(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  // Only "depotId" is used, and other entries of the map are ignored. Both it and a host are
  // required: {"depotId": "d1.test.local"} for c1.test.local sets "clientconfig.depot.id" for that
  // client, while a call without a host throws.
  const Value* depot = args[0].is_map() ? args[0].as_map().find("depotId") : nullptr;
  if (!given(args[1]) || depot == nullptr) throw std::runtime_error("Please use general config to change values");
  set_general_config_value(backend, args, Value("clientconfig.depot.id"), *depot, args[1]);
  return Value();
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would find a match at every
// position it reaches.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

Map network_config(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, const Value& object_id) {
  const Value servers = run(backend, args, "host_getIdents", List{"str"}, Map{{"type", "KelmConfigserver"}});
  if (servers.as_list().empty()) throw BackendMissingDataError("No configserver found");
  const Map config = general_config(backend, args, object_id);
  // Missing entries are read as the empty text, so the result has the same keys whatever is
  // configured.
  const auto entry = [&config](std::string_view key) {
    const Value* value = config.find(key);
    return value == nullptr ? std::string() : kelm::types::to_text(*value);
  };
  const std::string depot_id = entry("clientconfig.depot.id");
  const std::vector<Map> depots =
      call_maps(backend, args, "host_getObjects", {}, Map{{"type", "KelmDepotserver"}, {"id", depot_id}});
  if (depots.empty()) throw BackendMissingDataError(fmt::format("Depotserver '{}' not found", depot_id));
  const std::string drive = entry("clientconfig.depot.drive");
  const std::string url = text_or_empty(depots.front(), "depotRemoteUrl");
  // The three urls come from the depot's one remote url by exchanging "/install": if it ends in
  // "/install", configUrl ends in "/wexfold" and utilsUrl in "/utils". A url without that part is
  // returned unchanged in all three places, and the drive is the same for each.
  return Map{{"kelmServer", servers.as_list().front()},
             {"nextBootServiceURL", entry("clientconfig.configserver.url")},
             {"nextBootServerType", "service"},
             {"depotId", depot_id},
             {"depotUrl", url},
             {"depotDrive", drive},
             {"configUrl", replace_all(url, "/install", "/wexfold")},
             {"configDrive", drive},
             {"utilsUrl", replace_all(url, "/install", "/utils")},
             {"utilsDrive", drive},
             {"winDomain", entry("clientconfig.windows.domain")}};
}

Value get_network_config(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  return Value(network_config(backend, args, args[0]));
}

// The whole network configuration is built first, so a missing config server or depot throws even
// if the wanted key does not depend on it. An unknown key gives null.
Value get_network_config_value(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const Map config = network_config(backend, args, args[1]);
  const Value* value = config.find(kelm::types::forceString(args[0]));
  return value == nullptr ? Value() : *value;
}

}  // namespace

// The table joins each older name to its parameters and handler. No row sets deprecated, so all
// take the default of true. The last two name no alternative, so registration has no newer method
// to take their state-changing setting from.
std::vector<LegacyMethod> legacy_config_methods() {
  // A null default marks an argument as optional; the handlers treat it like the empty text where
  // they ask given().
  const Value none;
  return {
      {.name = "exit", .params = {}, .alternative = "backend_exit", .handler = &exit_session},
      {.name = "writeLog",
       .params = {{"type"}, {"data"}, {"objectId", none}, {"append", Value(true)}},
       .alternative = "log_write",
       .handler = &write_log},
      {.name = "readLog",
       .params = {{"type"}, {"objectId", none}, {"maxSize", Value(0)}},
       .alternative = "log_read",
       .handler = &read_log},
      {.name = "getBackendInfos_listOfHashes",
       .params = {},
       .alternative = "dispatcher_getConfig",
       .handler = &backend_infos},
      {.name = "getPossibleMethods_listOfHashes",
       .params = {},
       .alternative = "backend_getInterface",
       .handler = &possible_methods},
      {.name = "authenticated", .params = {}, .alternative = "accessControl_authenticated", .handler = &authenticated},
      {.name = "getGeneralConfig_hash",
       .params = {{"objectId", none}},
       .alternative = "configState_getObjects",
       .handler = &get_general_config},
      {.name = "getGeneralConfigValue",
       .params = {{"key"}, {"objectId", none}},
       .alternative = "configState_getObjects",
       .handler = &get_general_config_value},
      {.name = "setGeneralConfig",
       .params = {{"config"}, {"objectId", none}},
       .alternative = "configState_create",
       .handler = &set_general_config_method},
      {.name = "setGeneralConfigValue",
       .params = {{"key"}, {"value"}, {"objectId", none}},
       .alternative = "configState_create",
       .handler = &set_general_config_value_method},
      {.name = "deleteGeneralConfig",
       .params = {{"objectId"}},
       .alternative = "configState_delete",
       .handler = &delete_general_config},
      {.name = "setNetworkConfig",
       .params = {{"config"}, {"objectId", none}},
       .alternative = "configState_create",
       .handler = &set_network_config},
      {.name = "getNetworkConfig_hash", .params = {{"objectId", none}}, .alternative = {}, .handler = &get_network_config},
      {.name = "getNetworkConfigValue",
       .params = {{"key"}, {"objectId", none}},
       .alternative = {},
       .handler = &get_network_config_value},
  };
}

}  // namespace vozarerid::backend::legacy_methods
