// Products of the extended config-data backend: one version per product and depot, removal of
// product versions no depot holds, the product-state write rule, generated default product and
// property states, adjusting property states and processing product states per depot.

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/objects/force_object.hpp"
#include "common/objects/object_class.hpp"
#include "common/objects/object_registry.hpp"
#include "common/objects/transport.hpp"
#include "common/types/force.hpp"
#include "legacy/backend/extended_config_data_backend.hpp"
#include "legacy/backend/extended_config_data_rules.hpp"
#include "legacy/backend/filter.hpp"
#include "legacy/util/aliases.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::backend {

using objects::BaseObject;
using objects::ObjectList;
using objects::ObjectPtr;
using objects::ObjectValue;
using types::List;
using types::Map;
using types::Value;

namespace product_rules {

// Throws std::bad_cast if the rule is run on another kind of backend.
ExtendedConfigDataBackend& product_backend_of(Backend& backend) {
  return dynamic_cast<ExtendedConfigDataBackend&>(backend);
}

// Treats null and the empty string alike, as a stored version may be missing in either form.
bool unset(const Value& value) { return value.is_null() || (value.is_string() && value.as_string().empty()); }

std::string text_of(const BaseObject& object, std::string_view attribute) {
  return types::to_text(object.get(attribute));
}

// The state keys of a product state and the value a generated default state has for each.
const std::vector<std::pair<std::string_view, Value>>& state_defaults() {
  // This table drives two decisions that must agree: admits_default_state compares the filter with
  // its values, and products_on_client removes its keys from the wrapped filter. A new state key
  // must be added here to be handled by both.
  static const std::vector<std::pair<std::string_view, Value>> keys{
      {"installationStatus", Value("not_installed")},
      {"actionRequest", Value("none")},
      {"productVersion", Value()},
      {"packageVersion", Value()},
      {"modificationTime", Value()},
      {"targetState", Value()},
      {"lastAction", Value()},
      {"actionProgress", Value()},
      {"actionResult", Value()},
  };
  return keys;
}

// Null, an empty string and an empty list place no condition on a state key, so
// admits_default_state skips them.
bool empty_filter_value(const Value& value) {
  return value.is_null() || (value.is_string() && value.as_string().empty()) ||
         (value.is_list() && value.as_list().empty());
}

// Tells whether a generated state could pass the filter. actionRequest "setup" gives false because
// the default is "none", while ["none", "setup"] gives true. A productVersion of "1.0" gives false
// because the default is null.
bool admits_default_state(const Map& filter) {
  for (const auto& [key, default_value] : state_defaults()) {
    const Value* wanted = filter.find(key);
    if (wanted == nullptr || empty_filter_value(*wanted)) continue;
    const List values = types::forceList(*wanted);
    if (std::find(values.begin(), values.end(), default_value) == values.end()) return false;
  }
  return true;
}

// The client-to-depot mapping grouped by depot, in the order of each depot's first client.
std::vector<std::pair<std::string, std::vector<std::string>>> clients_by_depot(ExtendedConfigDataBackend& b,
                                                                               Map arguments) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  // Callers here pass no masterOnly, so it keeps its default of true and the costlier comparison
  // of depots is skipped; only depotId and clientId are read.
  const Value mapping = objects::to_value(b.call("configState_getClientToDepotserver", {}, std::move(arguments)));
  for (const Value& entry : mapping.as_list()) {
    const std::string depot_id = entry.as_map().at("depotId").as_string();
    // A linear search over a vector keeps the depots in the order they are first met, which a
    // std::map would replace by sorted order.
    auto at = std::find_if(out.begin(), out.end(), [&](const auto& depot) { return depot.first == depot_id; });
    if (at == out.end()) at = out.insert(out.end(), {depot_id, {}});
    at->second.push_back(entry.as_map().at("clientId").as_string());
  }
  return out;
}

List texts(const std::vector<std::string>& names) { return List(names.begin(), names.end()); }

void insert_product_on_depot(ExtendedConfigDataBackend& b, const Value& argument) {
  const ObjectPtr record = objects::forceObjectClass(argument, objects::get_object_type("ProductOnDepot"));
  // The lookup leaves out the version on purpose of finding an older record too. If p1 is stored
  // as 1.0 for a depot and 2.0 is inserted, the stored record is brought up to date and no second
  // one is added.
  ObjectList stored = b.wrapped_get(
      "productOnDepot", Map{{"productId", record->get("productId")}, {"depotId", record->get("depotId")}});
  if (stored.empty()) {
    b.wrapped_write("productOnDepot", "_insertObject", *record);
    return;
  }
  util::general_logger().info("Updating productOnDepot {} instead of creating a new one", stored[0]->repr());
  stored[0]->update(*record, true);
  b.wrapped_write("productOnDepot", "_insertObject", *stored[0]);
}

// Removes the records first and then the products left without a depot. The result is that of
// deleting the records; the results of deleting products are dropped.
ObjectValue delete_products_on_depot(ExtendedConfigDataBackend& b, const Value& argument) {
  const ObjectList records = objects::forceObjectClassList(argument, objects::get_object_type("ProductOnDepot"));
  // Distinct versions only, so a version removed from several depots in one call is checked once.
  std::vector<std::tuple<std::string, std::string, std::string>> versions;
  for (const ObjectPtr& record : records) {
    auto version = std::make_tuple(text_of(*record, "productId"), text_of(*record, "productVersion"),
                                   text_of(*record, "packageVersion"));
    if (std::find(versions.begin(), versions.end(), version) == versions.end()) versions.push_back(version);
  }
  // Must come before the check below, or the records being deleted would still count as holding
  // their version and the product would stay.
  ObjectValue result = b.wrapped().call("productOnDepot_deleteObjects", {objects::serialize(records)});
  for (const auto& [product_id, product_version, package_version] : versions) {
    const Map held{{"productId", product_id}, {"productVersion", product_version}, {"packageVersion", package_version}};
    // Another depot still has this exact version, so the product is kept. If d1 and d2 hold p1
    // 1.0-1 and only the record of d1 is deleted, p1 1.0-1 survives.
    if (!b.own_idents("productOnDepot", held).empty()) continue;
    const ObjectList products = b.wrapped_get("product", Map{{"id", List{product_id}},
                                                             {"productVersion", List{product_version}},
                                                             {"packageVersion", List{package_version}}});
    if (!products.empty()) b.wrapped().call("product_deleteObjects", {objects::serialize(products)});
  }
  return result;
}

// Serves both insert and update. Either one merges into a stored state of the same product and
// client, or starts from the given state if there is none, so an update can create a state.
ObjectValue update_or_create_product_on_client(ExtendedConfigDataBackend& b, const Value& argument, bool update) {
  const ObjectPtr given = objects::forceObjectClass(argument, objects::get_object_type("ProductOnClient"));
  const ObjectList stored = b.wrapped_get(
      "productOnClient", Map{{"productId", given->get("productId")}, {"clientId", given->get("clientId")}});
  std::shared_ptr<BaseObject> state;
  if (stored.empty()) {
    // Works on a clone because the versions and the time are changed below, and the object passed
    // in should not change with them.
    state = std::make_shared<BaseObject>(given->clone());
  } else {
    state = std::make_shared<BaseObject>(stored[0]->clone());
    if (!update) util::general_logger().info("Updating productOnClient {} instead of creating a new one", state->repr());
    state->update(*given, !update);
  }
  // Read after the merge, so the status that counts is the one about to be written. With no status
  // set, the versions are left as they are.
  const Value status = state->get("installationStatus");
  if (!unset(status)) {
    if (status == Value("installed")) {
      // If one of the two versions is missing, both are taken from the depot, so they come from
      // the same record. With productVersion "1.0", no packageVersion and 2.0-3 on the depot, the
      // state becomes 2.0-3.
      if (unset(state->get("productVersion")) || unset(state->get("packageVersion"))) {
        const std::string product_id = text_of(*state, "productId");
        const std::string client_id = text_of(*state, "clientId");
        const Value mapping = objects::to_value(
            b.call("configState_getClientToDepotserver", {}, Map{{"clientIds", List{client_id}}}));
        // Without a depot the version cannot be found out. Throwing here, before the write, leaves
        // the stored state as it was; the same holds for a product missing on the depot.
        if (mapping.as_list().empty()) {
          throw exceptions::BackendError(fmt::format(
              "Cannot set productInstallationStatus 'installed' for product '{}' on client '{}': product/package "
              "version not set and depot for client not found",
              product_id, client_id));
        }
        const std::string depot_id = mapping.as_list()[0].as_map().at("depotId").as_string();
        const ObjectList on_depot =
            b.wrapped_get("productOnDepot", Map{{"depotId", depot_id}, {"productId", product_id}});
        if (on_depot.empty()) {
          throw exceptions::BackendError(fmt::format(
              "Cannot set productInstallationStatus 'installed' for product '{}' on client '{}': product/package "
              "version not set and product not found on depot '{}'",
              product_id, client_id, depot_id));
        }
        state->set("productVersion", on_depot[0]->get("productVersion"));
        state->set("packageVersion", on_depot[0]->get("packageVersion"));
      }
    } else {
      // Any status other than "installed" carries no version, so versions left from an earlier
      // installation are cleared.
      clear_attribute(*state, "productVersion");
      clear_attribute(*state, "packageVersion");
    }
  }
  // Set on each write that gets this far, so a modificationTime sent by the caller is replaced.
  state->set("modificationTime", Value(util::timestamp()));
  // Insert and update both end in an insert on the wrapped backend, with the merged state as a
  // whole.
  return b.wrapped_write("productOnClient", "_insertObject", *state);
}

ObjectList products_on_client(ExtendedConfigDataBackend& b, List attributes, const Map& filter) {
  const bool add_defaults = b.option("addProductOnClientDefaults");
  const bool sequence = b.option("processProductOnClientSequence");
  // True when states must be filtered here, after defaults or the sequence have been applied. If
  // only defaults are on and the filter excludes them, as actionRequest "setup" does, the wrapped
  // backend can answer alone.
  const bool adjust = (add_defaults && admits_default_state(filter)) || sequence;
  Map wrapped_filter = filter;
  if (adjust) {
    // State conditions must not hide stored states yet. With installationStatus "not_installed" in
    // the wrapped filter, an installed p1 would look absent and wrongly get a generated
    // not_installed state.
    for (const auto& [key, value] : state_defaults()) wrapped_filter.erase(key);
  }
  // The final match works on the fetched objects, so the main state attributes are requested even
  // if the caller left them out. An empty attribute list is passed on unchanged.
  if ((add_defaults || sequence) && !attributes.empty()) {
    for (const char* name : {"installationStatus", "actionRequest", "productVersion", "packageVersion"}) {
      if (std::find(attributes.begin(), attributes.end(), Value(name)) == attributes.end()) attributes.emplace_back(name);
    }
  }
  ObjectList states = b.wrapped_get("productOnClient", wrapped_filter, attributes);
  auto& log = util::general_logger();
  log.debug("Got productOnClients");
  if (!adjust) return states;

  if (add_defaults) {
    const types::StringList host_ids = b.own_idents("host", Map{{"id", filter_value(filter, "clientId")}});
    std::map<std::string, std::set<std::string>, std::less<>> stored;
    // Gives each host an empty set up front. A host without products is thus known, and a client
    // id missing from the map is recognised as no host.
    for (const std::string& host_id : host_ids) stored[host_id];
    for (const ObjectPtr& state : states) {
      auto client = stored.find(text_of(*state, "clientId"));
      if (client == stored.end()) {
        // Kept as stored; a client that is no host gets no generated states.
        log.debug("Product state {} names no host", state->repr());
        continue;
      }
      client->second.insert(text_of(*state, "productId"));
    }
    const objects::ObjectClass& state_class = objects::get_object_type("ProductOnClient");
    // An empty clientIds equals the declared default of the mapping call, so without this test a
    // search that found no host would ask for the mapping as if no client had been named.
    if (!host_ids.empty()) {
      // Generated states exist only for clients that have a depot, since the depot's records say
      // which products they could have.
      for (const auto& [depot_id, clients] :
           clients_by_depot(b, Map{{"clientIds", texts(host_ids)}})) {
        // Read once per depot and shared by its clients. The product conditions of the filter are
        // applied here, before states are built.
        const ObjectList records = b.wrapped_get(
            "productOnDepot", Map{{"depotId", depot_id},
                                  {"productId", filter_value(filter, "productId")},
                                  {"productType", filter_value(filter, "productType")}});
        for (const std::string& client_id : clients) {
          auto& have = stored[client_id];
          for (const ObjectPtr& record : records) {
            if (have.contains(text_of(*record, "productId"))) continue;
            // These two values must agree with state_defaults, because admits_default_state has
            // judged the filter by that table.
            auto state = std::make_shared<BaseObject>(state_class.fromHash(Map{{"productId", record->get("productId")},
                                                                               {"productType", record->get("productType")},
                                                                               {"clientId", client_id},
                                                                               {"installationStatus", "not_installed"},
                                                                               {"actionRequest", "none"}}));
            state->setGeneratedDefault(true);
            states.push_back(std::move(state));
          }
        }
      }
    }
  }
  // Runs after the defaults are added and before the filter is applied, so the ordering sees
  // states that the caller will not get. Going through call uses whatever operation is registered
  // under this name.
  if (sequence) states = objects_of(b.call("productOnClient_generateSequence", {objects::serialize(states)}));

  // Applies the original filter, not wrapped_filter, and so brings back the state conditions
  // removed above. Kept states stay in the order the sequence gave them.
  ObjectFilter matcher(filter);
  ObjectList out;
  for (ObjectPtr& state : states) {
    if (matcher.matches(state->toHash())) out.push_back(std::move(state));
  }
  return out;
}

// Adds to the stored states one state for each client and property that has a value on the
// client's depot but none stored for the client. The generated states are returned and not
// written.
ObjectList property_states(ExtendedConfigDataBackend& b, const List& attributes, const Map& filter) {
  ObjectList states = b.wrapped_get("productPropertyState", filter, attributes);
  if (!b.option("addProductPropertyStateDefaults")) return states;
  const auto depots = clients_by_depot(b, Map{{"clientIds", filter_value(filter, "objectId")}});
  std::set<std::tuple<std::string, std::string, std::string>> stored;
  // Reads by the three ids alone, so a stored client state that fails another condition still
  // blocks its default. With a filter on values ["a"], a client holding ["b"] must not appear with
  // the depot's ["a"].
  for (const ObjectPtr& state : b.wrapped_get("productPropertyState",
                                              Map{{"objectId", filter_value(filter, "objectId")},
                                                  {"productId", filter_value(filter, "productId")},
                                                  {"propertyId", filter_value(filter, "propertyId")}},
                                              List{"objectId", "productId", "propertyId"})) {
    stored.emplace(text_of(*state, "objectId"), text_of(*state, "productId"), text_of(*state, "propertyId"));
  }
  const objects::ObjectClass& state_class = objects::get_object_type("ProductPropertyState");
  ObjectList generated;
  for (const auto& [depot_id, clients] : depots) {
    // Swaps the object for the depot and keeps the other conditions. A condition on values is thus
    // tested on the depot's state, whose values the generated state takes over.
    Map depot_filter = filter;
    depot_filter.insert_or_assign("objectId", depot_id);
    for (const ObjectPtr& depot_state : b.wrapped_get("productPropertyState", depot_filter, attributes)) {
      const std::string product_id = text_of(*depot_state, "productId");
      const std::string property_id = text_of(*depot_state, "propertyId");
      for (const std::string& client_id : clients) {
        if (stored.contains({client_id, product_id, property_id})) continue;
        generated.push_back(std::make_shared<BaseObject>(state_class.fromHash(Map{{"productId", product_id},
                                                                                  {"propertyId", property_id},
                                                                                  {"objectId", client_id},
                                                                                  {"values", depot_state->get("values")}})));
      }
    }
  }
  states.insert(states.end(), generated.begin(), generated.end());
  return states;
}

}  // namespace product_rules

// Brings stored property states in line with the possible values of a property that is not
// editable. Values that no longer fit are converted or dropped; states left without values are
// deleted, and other changed ones updated.
void ExtendedConfigDataBackend::_adjustProductPropertyStates(const BaseObject& productProperty) {
  using product_rules::text_of;
  if (types::forceBool(productProperty.get("editable"))) return;
  const Value& possible = productProperty.get("possibleValues");
  // With no possible values listed there is nothing to measure against, and going on would drop
  // every stored value.
  if (!possible.is_list() || possible.as_list().empty()) return;
  const List& possible_values = possible.as_list();
  std::vector<std::string> depots;
  // Matches the exact product version, so depots holding another version, and their clients, keep
  // their states untouched.
  for (const ObjectPtr& record : own_get("productOnDepot", Map{{"productId", productProperty.get("productId")},
                                                               {"productVersion", productProperty.get("productVersion")},
                                                               {"packageVersion", productProperty.get("packageVersion")}})) {
    const std::string depot_id = text_of(*record, "depotId");
    if (std::find(depots.begin(), depots.end(), depot_id) == depots.end()) depots.push_back(depot_id);
  }
  if (depots.empty()) return;
  // Depots have property states of their own, which serve as defaults for their clients, so they
  // are adjusted together with the clients.
  std::vector<std::string> concerned = depots;
  for (const auto& [depot_id, clients] :
       product_rules::clients_by_depot(*this, Map{{"depotIds", product_rules::texts(depots)}})) {
    concerned.insert(concerned.end(), clients.begin(), clients.end());
  }
  const std::string_view kind = productProperty.getType();
  auto& log = util::general_logger();
  ObjectList to_delete;
  ObjectList to_update;
  for (const ObjectPtr& state : own_get("productPropertyState", Map{{"objectId", product_rules::texts(concerned)},
                                                                     {"productId", productProperty.get("productId")},
                                                                     {"propertyId", productProperty.get("propertyId")}})) {
    List values;
    bool changed = false;
    const Value& stored = state->get("values");
    for (const Value& value : stored.is_list() ? stored.as_list() : List{}) {
      if (std::find(possible_values.begin(), possible_values.end(), value) != possible_values.end()) {
        values.push_back(value);
        continue;
      }
      // Set even if the value is converted below, because the converted form differs from the
      // stored one and must be written.
      changed = true;
      // A value kept in another form may still mean an allowed boolean, so it is tried again after
      // conversion and stored as a real boolean.
      if (kind == "BoolProductProperty") {
        const Value flag(types::forceBool(value));
        if (std::find(possible_values.begin(), possible_values.end(), flag) != possible_values.end()) {
          values.push_back(flag);
          continue;
        }
      } else if (kind == "UnicodeProductProperty") {
        // Letter case is ignored and the listed spelling wins: with possible value "Full", a
        // stored "full" becomes "Full".
        const std::string lower = types::forceUnicodeLower(value);
        auto match = std::find_if(possible_values.begin(), possible_values.end(), [&](const Value& candidate) {
          return types::forceUnicodeLower(candidate) == lower;
        });
        if (match != possible_values.end() && !types::to_text(*match).empty()) {
          values.push_back(*match);
          continue;
        }
      }
    }
    // States whose values all fitted are not written again. This includes a state with an empty
    // list, which is therefore not deleted.
    if (!changed) continue;
    // With possible values ["a", "b"], a stored ["a", "x"] is updated to ["a"], while a stored
    // ["x"] has nothing left and is deleted.
    if (values.empty()) {
      log.debug("Properties changed: marking productPropertyState {} for deletion", state->repr());
      to_delete.push_back(state);
    } else {
      state->set("values", Value(std::move(values)));
      log.debug("Properties changed: marking productPropertyState {} for update", state->repr());
      to_update.push_back(state);
    }
  }
  // Both calls go through this backend and not the wrapped one, so its own rules for these
  // operations apply. They are skipped when there is nothing to pass.
  if (!to_delete.empty()) call("productPropertyState_deleteObjects", {objects::serialize(to_delete)});
  if (!to_update.empty()) call("productPropertyState_updateObjects", {objects::serialize(to_update)});
}

// Runs the function once per client on that client's states, with the products and dependencies in
// the versions its depot holds. The parts are joined by depot and then by client, so the input
// order is not kept, and clients without a depot drop out.
ObjectList ExtendedConfigDataBackend::_productOnClient_processWithFunction(const ObjectList& productOnClients,
                                                                           const ProcessFunction& function) {
  using product_rules::text_of;
  std::vector<std::pair<std::string, ObjectList>> by_client;
  std::vector<std::string> product_ids;
  for (const ObjectPtr& state : productOnClients) {
    const std::string client_id = text_of(*state, "clientId");
    auto at = std::find_if(by_client.begin(), by_client.end(), [&](const auto& entry) { return entry.first == client_id; });
    if (at == by_client.end()) at = by_client.insert(by_client.end(), {client_id, {}});
    at->second.push_back(state);
    const std::string product_id = text_of(*state, "productId");
    if (std::find(product_ids.begin(), product_ids.end(), product_id) == product_ids.end()) {
      product_ids.push_back(product_id);
    }
  }
  std::vector<std::string> client_ids;
  for (const auto& [client_id, states] : by_client) client_ids.push_back(client_id);
  const auto depots = product_rules::clients_by_depot(*this, Map{{"clientIds", product_rules::texts(client_ids)}});

  using Version = std::tuple<std::string, std::string, std::string>;
  // Products name their id "id", while depot records and dependencies use "productId". Passing the
  // attribute in gives all three the same key, so they can be looked up against each other.
  const auto version_of = [](const BaseObject& object, std::string_view id_attribute) {
    return Version{text_of(object, id_attribute), text_of(object, "productVersion"), text_of(object, "packageVersion")};
  };
  std::map<Version, ObjectPtr> products;
  for (const ObjectPtr& product : wrapped_get("product", Map{{"id", product_rules::texts(product_ids)}})) {
    products[version_of(*product, "id")] = product;
  }
  // Filed by full version, because dependencies can differ between versions and depots can hold
  // different ones. The right set is picked per depot further down.
  std::map<Version, ObjectList> dependencies;
  std::vector<std::string> additional;
  // Dependencies of `ids`, and of every required product not seen yet, recursively.
  std::vector<std::string> pending = product_ids;
  // Works in rounds. If A needs B, and B needs A and C, the rounds ask for [A], [B] and [C], and
  // additional ends as [B, C]. Skipping known products ends cycles and keeps a product's
  // dependencies from being filed twice.
  while (!pending.empty()) {
    const ObjectList found = wrapped_get("productDependency", Map{{"productId", product_rules::texts(pending)}});
    pending.clear();
    for (const ObjectPtr& dependency : found) {
      dependencies[version_of(*dependency, "productId")].push_back(dependency);
      const std::string required = text_of(*dependency, "requiredProductId");
      if (std::find(product_ids.begin(), product_ids.end(), required) == product_ids.end() &&
          std::find(additional.begin(), additional.end(), required) == additional.end()) {
        additional.push_back(required);
        pending.push_back(required);
      }
    }
  }
  if (!additional.empty()) {
    for (const ObjectPtr& product : wrapped_get("product", Map{{"id", product_rules::texts(additional)}})) {
      products[version_of(*product, "id")] = product;
    }
    // Done after the loop, which uses product_ids as the list of given products. The depot query
    // below needs the longer list, or required products would be missing from available.
    product_ids.insert(product_ids.end(), additional.begin(), additional.end());
  }

  ObjectList result;
  for (const auto& [depot_id, clients] : depots) {
    ObjectList available;
    ObjectList depot_dependencies;
    for (const ObjectPtr& record : wrapped_get("productOnDepot", Map{{"depotId", depot_id},
                                                                     {"productId", product_rules::texts(product_ids)}})) {
      const Version version = version_of(*record, "productId");
      auto product = products.find(version);
      // A depot record must have its product stored in the same version. If not, the exception
      // ends the whole call and results already gathered for other clients are lost.
      if (product == products.end()) {
        throw exceptions::BackendMissingDataError(
            fmt::format("Product '{}', productVersion '{}', packageVersion '{}' not found", std::get<0>(version),
                        std::get<1>(version), std::get<2>(version)));
      }
      available.push_back(product->second);
      auto filed = dependencies.find(version);
      // A version without dependencies has no entry, which is normal and adds nothing.
      if (filed != dependencies.end()) {
        depot_dependencies.insert(depot_dependencies.end(), filed->second.begin(), filed->second.end());
      }
    }
    for (const std::string& client_id : clients) {
      auto states = std::find_if(by_client.begin(), by_client.end(), [&](const auto& e) { return e.first == client_id; });
      if (states == by_client.end()) continue;
      // Clients of one depot share the same products and dependencies; only their states differ
      // from call to call.
      const ObjectList part = function(states->second, available, depot_dependencies);
      result.insert(result.end(), part.begin(), part.end());
    }
  }
  return result;
}

void add_product_rules(std::vector<Operation>& rows) {
  using product_rules::product_backend_of;
  rows.push_back({{"productOnDepot_insertObject", {{"productOnDepot"}}},
                  [](Backend& b, types::BoundValues& a) -> ObjectValue {
                    product_rules::insert_product_on_depot(product_backend_of(b), a[0]);
                    return Value();
                  },
                  "Writes the record, updating a stored record of the same product and depot."});
  rows.push_back({{"productOnDepot_deleteObjects", {{"productOnDepots"}}},
                  [](Backend& b, types::BoundValues& a) -> ObjectValue {
                    return product_rules::delete_products_on_depot(product_backend_of(b), a[0]);
                  },
                  "Deletes the records and every product version that no depot holds any more."});
  rows.push_back({{"productOnClient_insertObject", {{"productOnClient"}}},
                  [](Backend& b, types::BoundValues& a) -> ObjectValue {
                    return product_rules::update_or_create_product_on_client(product_backend_of(b), a[0], false);
                  }});
  // Differs from the insert rule by the last argument alone, which controls how the given values
  // are merged into a stored state.
  rows.push_back({{"productOnClient_updateObject", {{"productOnClient"}}},
                  [](Backend& b, types::BoundValues& a) -> ObjectValue {
                    return product_rules::update_or_create_product_on_client(product_backend_of(b), a[0], true);
                  }});
  rows.push_back({{"productOnClient_getObjects", {{"attributes", List{}}}, std::nullopt, "filter"},
                  [](Backend& b, types::BoundValues& a) -> ObjectValue {
                    return ObjectValue(product_rules::products_on_client(
                        product_backend_of(b), a[0].is_list() ? a[0].as_list() : List{}, a.keywords));
                  }});
  // products_on_client calls this operation by name when processProductOnClientSequence is on, so
  // it must stay registered even though it returns its argument as it came.
  rows.push_back({{"productOnClient_generateSequence", {{"productOnClients"}}},
                  [](Backend&, types::BoundValues& a) -> ObjectValue { return a[0]; },
                  "The product states in the order to process them; here unchanged."});
  rows.push_back({{"productOnClient_addDependencies", {{"productOnClients"}}},
                  [](Backend&, types::BoundValues& a) -> ObjectValue { return a[0]; },
                  "The product states with those their dependencies need; here unchanged."});
  // Conditions arrive as keywords and become the filter. An attributes argument that is no list is
  // treated as an empty one.
  rows.push_back({{"productPropertyState_getObjects", {{"attributes", List{}}}, std::nullopt, "filter"},
                  [](Backend& b, types::BoundValues& a) -> ObjectValue {
                    return ObjectValue(product_rules::property_states(
                        product_backend_of(b), a[0].is_list() ? a[0].as_list() : List{}, a.keywords));
                  }});
}

}  // namespace kelm::legacy::backend
