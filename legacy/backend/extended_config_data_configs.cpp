// Config states of the extended config-data backend: generated defaults, the default-matching
// option, the depot check and the mapping of clients to depots.

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/objects/force_object.hpp"
#include "common/objects/object_class.hpp"
#include "common/objects/object_registry.hpp"
#include "common/objects/transport.hpp"
#include "common/types/force.hpp"
#include "legacy/backend/extended_config_data_backend.hpp"
#include "legacy/backend/extended_config_data_rules.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::backend {

using objects::BaseObject;
using objects::ObjectList;
using objects::ObjectPtr;
using objects::ObjectValue;
using types::List;
using types::Map;
using types::Value;

namespace config_state_rules {

// The first value of this config state names a client's depot. The client-to-depot mapping reads
// it and _configState_checkValid guards it, so both must use the same id.
constexpr std::string_view kDepotConfig = "clientconfig.depot.id";

// The rule functions receive a plain Backend. The reference cast throws std::bad_cast for a
// backend of another type, so no rule runs on an object it cannot work with.
ExtendedConfigDataBackend& extended_backend_of(Backend& backend) {
  return dynamic_cast<ExtendedConfigDataBackend&>(backend);
}

// A value that is no list, null included, reads as an empty list. The result refers into the
// argument or to the static list, so it must not be used after the argument is gone.
const List& list_or_empty(const Value& value) {
  static const List empty;
  return value.is_list() ? value.as_list() : empty;
}

// Stored states, followed by a generated state per host and config without a stored one.
ObjectList config_states(ExtendedConfigDataBackend& b, const List& attributes, const Map& filter) {
  // This read uses the whole filter and the requested attributes. Its result is what the caller
  // gets back unchanged when the option is off.
  ObjectList states = b.wrapped_get("configState", filter, attributes);
  if (!b.option("addConfigStateDefaults")) return states;
  const Value object_ids = filter_value(filter, "objectId");
  const Value config_ids = filter_value(filter, "configId");
  // The second read below filters on object and config id alone. With a filter on values ["x"], a
  // stored state holding ["y"] is absent from states but present here, so no default is generated
  // beside it.
  std::map<std::string, std::set<std::string>, std::less<>> stored;
  for (const ObjectPtr& state :
       b.wrapped_get("configState", Map{{"objectId", object_ids}, {"configId", config_ids}}, List{"objectId", "configId"})) {
    stored[types::to_text(state->get("objectId"))].insert(types::to_text(state->get("configId")));
  }
  // No host type is given, so depots as well as clients can receive generated states.
  const types::StringList host_ids = b.own_idents("host", Map{{"id", object_ids}});
  auto& log = util::general_logger();
  const objects::ObjectClass& state_class = objects::get_object_type("ConfigState");
  for (const ObjectPtr& config : b.wrapped_get("config", Map{{"id", config_ids}})) {
    const std::string config_id = types::to_text(config->get("id"));
    log.debug("Default values for {}: {}", config_id, types::repr(config->get("defaultValues")));
    for (const std::string& host_id : host_ids) {
      auto have = stored.find(host_id);
      // A stored state wins over the default, whatever values it holds.
      if (have != stored.end() && have->second.contains(config_id)) continue;
      auto state = std::make_shared<BaseObject>(state_class.fromHash(
          Map{{"configId", config_id}, {"objectId", host_id}, {"values", config->get("defaultValues")}}));
      // The mark tells a generated state from a stored one. The state is added to the result and
      // is not written to the backend.
      state->setGeneratedDefault(true);
      states.push_back(std::move(state));
    }
  }
  return states;
}

// Sets addConfigStateDefaults for the guard's life and restores the value it found.
class ConfigStateDefaultsOn {
 public:
  // The old setting must be read before it is overwritten. An option missing from the map counts
  // as false, so the destructor then writes an explicit false.
  explicit ConfigStateDefaultsOn(ExtendedConfigDataBackend& backend) : backend_(backend) {
    const Map options = backend_.backend_getOptions();
    const Value* found = options.find("addConfigStateDefaults");
    previous_ = found != nullptr && types::forceBool(*found);
    util::general_logger().debug("Calling backend_setOptions on {}", backend_.text());
    backend_.backend_setOptions(Value(Map{{"addConfigStateDefaults", true}}));
  }
  // A destructor is noexcept by default, so an exception leaving it would end the program. A
  // failed restore is therefore logged, and the option may stay on.
  ~ConfigStateDefaultsOn() {
    try {
      backend_.backend_setOptions(Value(Map{{"addConfigStateDefaults", previous_}}));
    } catch (const std::exception& error) {
      util::general_logger().error("Failed to restore option addConfigStateDefaults: {}", error.what());
    }
  }
  // A copy would restore the option a second time, perhaps while another guard still needs it on.
  ConfigStateDefaultsOn(const ConfigStateDefaultsOn&) = delete;
  ConfigStateDefaultsOn& operator=(const ConfigStateDefaultsOn&) = delete;

 private:
  // Held by reference, so the backend must outlive the guard.
  ExtendedConfigDataBackend& backend_;
  bool previous_ = false;
};

// Works in two passes. The first reads the depot config state of the wanted clients and yields one
// map per client; the second, skipped for master_only, compares product versions between depots to
// fill alternativeDepotIds.
List client_to_depotserver(ExtendedConfigDataBackend& b, const Value& depot_ids_argument,
                           const Value& client_ids_argument, const Value& master_only, const Value& product_ids_argument) {
  const types::StringList wanted_depots = types::forceHostIdList(depot_ids_argument);
  const types::StringList product_ids = types::forceProductIdList(product_ids_argument);
  const types::StringList depot_ids = b.own_idents(
      "host", Map{{"type", "KelmDepotserver"}, {"id", Value(List(wanted_depots.begin(), wanted_depots.end()))}});
  if (depot_ids.empty()) return {};
  const types::StringList wanted_clients = types::forceHostIdList(client_ids_argument);
  const types::StringList client_ids = b.own_idents(
      "host", Map{{"type", "KelmClient"}, {"id", Value(List(wanted_clients.begin(), wanted_clients.end()))}});
  // From here on client_ids has at least one entry, so the objectId condition below is never an
  // empty list.
  if (client_ids.empty()) return {};

  List result;
  std::vector<std::string> used;
  {
    // With defaults on, a client without a stored state is mapped through the default value of the
    // config. If that default is ["d1"], such a client goes to d1. The block ends before the
    // product comparison so that the option is restored as early as possible.
    ConfigStateDefaultsOn defaults_on(b);
    for (const ObjectPtr& state :
         b.own_get("configState", Map{{"configId", std::string(kDepotConfig)},
                                      {"objectId", Value(List(client_ids.begin(), client_ids.end()))}})) {
      const List& values = list_or_empty(state->get("values"));
      const std::string client_id = types::to_text(state->get("objectId"));
      // No value, null and an empty string all mean that no depot is set. The client is logged and
      // left out, and the other clients are still mapped.
      if (values.empty() || values[0].is_null() || (values[0].is_string() && values[0].as_string().empty())) {
        util::general_logger().error("No depot server configured for client {}", client_id);
        continue;
      }
      // Only the first value counts: ["d1", "d2"] maps the client to d1.
      const std::string depot_id = types::to_text(values[0]);
      // Drops clients whose depot was not asked for or is not a known depot host.
      if (std::find(depot_ids.begin(), depot_ids.end(), depot_id) == depot_ids.end()) continue;
      // Lists each depot once, so the second pass computes its alternatives a single time however
      // many clients it has.
      if (std::find(used.begin(), used.end(), depot_id) == used.end()) used.push_back(depot_id);
      result.emplace_back(Map{{"depotId", depot_id}, {"clientId", client_id}, {"alternativeDepotIds", List{}}});
    }
  }
  if (types::forceBool(master_only)) return result;

  // Per depot, in the order of its first record: product id -> "|id;version;package version".
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> depots;
  // The records are not limited to the requested depots, so an alternative can be a depot outside
  // depot_ids_argument.
  for (const ObjectPtr& record :
       b.own_get("productOnDepot", Map{{"productId", Value(List(product_ids.begin(), product_ids.end()))}})) {
    const std::string depot_id = types::to_text(record->get("depotId"));
    auto at = std::find_if(depots.begin(), depots.end(), [&](const auto& entry) { return entry.first == depot_id; });
    if (at == depots.end()) at = depots.insert(depots.end(), {depot_id, {}});
    const std::string product_id = types::to_text(record->get("productId"));
    // The inner map sorts by product id, so two depots with the same versions give the same text
    // whatever order their records arrive in. Product p1 in version 1.0 and package version 2
    // gives "|p1;1.0;2".
    at->second[product_id] = fmt::format("|{};{};{}", product_id, types::to_text(record->get("productVersion")),
                                         types::to_text(record->get("packageVersion")));
  }
  std::map<std::string, std::string> product_text;
  for (const auto& [depot_id, products] : depots) {
    std::string text;
    for (const auto& [product_id, part] : products) text += part;
    product_text[depot_id] = std::move(text);
  }
  for (const std::string& depot_id : used) {
    auto own = product_text.find(depot_id);
    List alternatives;
    // A depot without a record for the wanted products has no text here and keeps an empty list of
    // alternatives, even if other depots hold none of them either.
    if (own != product_text.end()) {
      for (const auto& [other, products] : depots) {
        // Alternatives must hold exactly the same products and versions. With d1 and d2 at
        // "|p1;1.0;2" and d3 at "|p1;1.0;3", d1 gets [d2] and d3 gets none.
        if (other != depot_id && product_text[other] == own->second) alternatives.emplace_back(other);
      }
    }
    for (Value& entry : result) {
      if (entry.as_map().at("depotId").as_string() == depot_id) {
        entry.as_map().insert_or_assign("alternativeDepotIds", Value(alternatives));
      }
    }
  }
  return result;
}

}  // namespace config_state_rules

// Replaces a missing key by an empty list. A key that is present comes back as it is, so a null in
// the filter stays null.
Value filter_value(const Map& filter, std::string_view key) {
  const Value* found = filter.find(key);
  return found == nullptr ? Value(List{}) : *found;
}

// Compares the state with the default values of its config without regard to order: defaults ["a",
// "b"] match values ["b", "a"] but not ["a"]. The write rules use the answer to avoid storing what
// the default already says.
bool ExtendedConfigDataBackend::_configStateMatchesDefault(const BaseObject& configState) {
  const ObjectList configs =
      wrapped_get("config", Map{{"id", configState.get("configId")}}, List{"defaultValues"});
  if (configs.empty()) return false;
  const List& defaults = config_state_rules::list_or_empty(configs[0]->get("defaultValues"));
  const List& values = config_state_rules::list_or_empty(configState.get("values"));
  // Without default values there is nothing to fall back on, so a state is not taken as matching
  // even if it is empty too.
  if (defaults.empty() || values.size() != defaults.size()) return false;
  return std::all_of(values.begin(), values.end(), [&](const Value& value) {
    return std::find(defaults.begin(), defaults.end(), value) != defaults.end();
  });
}

// Checks states of the depot config and lets others pass. It must run before the write, since
// throwing is what keeps a bad depot id out of the wrapped backend.
void ExtendedConfigDataBackend::_configState_checkValid(const BaseObject& configState) {
  if (types::to_text(configState.get("configId")) != config_state_rules::kDepotConfig) return;
  const List& values = config_state_rules::list_or_empty(configState.get("values"));
  if (values.empty() || values[0].is_null() || (values[0].is_string() && values[0].as_string().empty())) {
    throw exceptions::ValueError("No valid depot id given");
  }
  const std::string depot_id = types::forceHostId(values[0]);
  // The host must exist, be a depot server and have isMasterDepot set; a depot that is no master
  // depot is refused like an unknown host.
  if (own_idents("host", Map{{"type", "KelmDepotserver"}, {"id", depot_id}, {"isMasterDepot", true}}).empty()) {
    throw exceptions::ValueError(fmt::format("Depot '{}' does not exist or is not a master depot", depot_id));
  }
}

void add_config_state_rules(std::vector<Operation>& rows) {
  using config_state_rules::extended_backend_of;
  const objects::ObjectClass* state_class = &objects::get_object_type("ConfigState");
  rows.push_back({{"configState_getObjects", {{"attributes", List{}}}, std::nullopt, "filter"},
                  [](Backend& b, types::BoundValues& a) -> ObjectValue {
                    return ObjectValue(config_state_rules::config_states(
                        extended_backend_of(b), config_state_rules::list_or_empty(a[0]), a.keywords));
                  },
                  "The stored config states, with generated defaults when addConfigStateDefaults is on."});
  rows.push_back({{"configState_insertObject", {{"configState"}}},
                  [state_class](Backend& b, types::BoundValues& a) -> ObjectValue {
                    ExtendedConfigDataBackend& backend = extended_backend_of(b);
                    const ObjectPtr state = objects::forceObjectClass(a[0], *state_class);
                    // The option is tested first, so the config lookup is spared when it is off. A
                    // state equal to the defaults returns null here, before the depot check and
                    // the write.
                    if (backend.option("deleteConfigStateIfDefault") && backend._configStateMatchesDefault(*state)) {
                      util::general_logger().debug(
                          "Not inserting configState {}, because it does not differ from defaults", state->repr());
                      return Value();
                    }
                    backend._configState_checkValid(*state);
                    return backend.wrapped_write("configState", "_insertObject", *state);
                  }});
  rows.push_back({{"configState_updateObject", {{"configState"}}},
                  [state_class](Backend& b, types::BoundValues& a) -> ObjectValue {
                    ExtendedConfigDataBackend& backend = extended_backend_of(b);
                    const ObjectPtr state = objects::forceObjectClass(a[0], *state_class);
                    if (backend.option("deleteConfigStateIfDefault") && backend._configStateMatchesDefault(*state)) {
                      util::general_logger().debug(
                          "Deleting configState {}, because it does not differ from defaults", state->repr());
                      // Deleting the stored state lets the default take its place on reads that
                      // add defaults. The call goes straight to the wrapped backend, and its
                      // result is returned in place of that of an update.
                      return backend.wrapped().call("configState_deleteObjects",
                                                    {objects::serialize(ObjectList{state})});
                    }
                    backend._configState_checkValid(*state);
                    return backend.wrapped_write("configState", "_updateObject", *state);
                  }});
  // The order of the parameters fixes the indexes a[0] to a[3] passed below. masterOnly is true by
  // default, so a caller must pass false to get alternative depots.
  rows.push_back({{"configState_getClientToDepotserver",
                   {{"depotIds", List{}}, {"clientIds", List{}}, {"masterOnly", true}, {"productIds", List{}}}},
                  [](Backend& b, types::BoundValues& a) -> ObjectValue {
                    return Value(config_state_rules::client_to_depotserver(extended_backend_of(b), a[0], a[1], a[2],
                                                                           a[3]));
                  },
                  "One map per client with a depot: depotId, clientId and alternativeDepotIds."});
}

}  // namespace kelm::legacy::backend
