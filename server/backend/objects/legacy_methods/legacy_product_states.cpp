/*
 * Answers the older API's calls about product ids, product states, possible actions, properties
 * and dependencies by turning them into calls of the object methods and reshaping the records that
 * come back. Handlers read their arguments by position, so the rows of
 * legacy_product_state_methods at the end fix what args[n] means in them. Some handlers go through
 * other legacy methods by name: depot lookups use getDepotId, and the small state setters end in
 * setProductState, which works out a single productOnClient update. Nothing is kept between calls;
 * what a handler needs it fetches anew.
 */
#include "server/backend/objects/legacy_methods/legacy_product_states.hpp"

#include <fmt/format.h>

#include <array>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/exceptions/errors.hpp"
#include "common/types/force.hpp"

namespace vozarerid::backend::legacy_methods {

namespace {

using kelm::exceptions::BackendConfigurationError;
using kelm::exceptions::BackendMissingDataError;
using kelm::exceptions::ValueError;

// Values for a productType filter. In installable_ids and installed_ids a null pointer in their
// place means that products of all types are wanted.
constexpr const char* kLocalboot = "LocalbootProduct";
constexpr const char* kNetboot = "NetbootProduct";

// Joins the three fields with the control character 0x1f so that neighbours can't run together:
// versions "1" and "23" give another key than "12" and "3". Depot idents, property definitions and
// dependencies are matched with each other through this key.
std::string version_key(const Map& fields) {
  return text_or_empty(fields, "productId") + '\x1f' + text_or_empty(fields, "productVersion") + '\x1f' +
         text_or_empty(fields, "packageVersion");
}

// Keeps the order of the records and removes no duplicates, so an id appears once for each record
// that carries it.
Value product_ids_of(const std::vector<Map>& records) {
  List ids;
  ids.reserve(records.size());
  for (const Map& record : records) ids.push_back(record.at("productId"));
  return Value(std::move(ids));
}

// Goes through the legacy method getDepotId, so its exception for a client without a depot also
// ends the calls that rely on this lookup.
Value depot_of(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, const Value& client_id) {
  return kelm::objects::to_value(call(backend, args, "getDepotId", List{client_id}));
}

// The texts of a list value (null: none).
List texts_of(const Value& values) {
  List texts;
  // Anything that isn't a list, a single text included, gives an empty list and not a list of one.
  if (!values.is_list()) return texts;
  for (const Value& value : values.as_list()) texts.emplace_back(value_text(value));
  return texts;
}

// ---- product id lists ----

Value installable_ids(rpc::BackendProtocol& backend, rpc::BoundArgs& args, const char* product_type) {
  // Installable means present on the depot that the client is assigned to; what the client already
  // has installed plays no part.
  Map filter{{"depotId", depot_of(backend, args, args[0])}};
  if (product_type != nullptr) filter.append_unique("productType", product_type);
  return product_ids_of(call_maps(backend, args, "productOnDepot_getObjects", {}, std::move(filter)));
}

// Records with another status, such as unknown, are filtered out. The positional list asks for
// productId, the one field that product_ids_of reads.
Value installed_ids(rpc::BackendProtocol& backend, rpc::BoundArgs& args, const char* product_type) {
  Map filter{{"clientId", args[0]}, {"installationStatus", "installed"}};
  if (product_type != nullptr) filter.append_unique("productType", product_type);
  return product_ids_of(
      call_maps(backend, args, "productOnClient_getObjects", List{List{"productId"}}, std::move(filter)));
}

// args[0] is the depot itself, so no client lookup is needed. The type enters the filter
// unchecked: pass one of the two constants, not null as in the two helpers above.
Value provided_ids(rpc::BackendProtocol& backend, rpc::BoundArgs& args, const char* product_type) {
  return product_ids_of(call_maps(backend, args, "productOnDepot_getObjects", {},
                                  Map{{"depotId", args[0]}, {"productType", product_type}}));
}

// ---- product states ----

Value installation_status_hash(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const std::string product_id = kelm::types::forceProductId(args[0]);
  std::vector<Map> records = call_maps(backend, args, "productOnClient_getObjects", {},
                                       Map{{"productId", product_id}, {"clientId", args[1]}});
  // A product without a record for this client is no error. The answer then has just these two
  // fields, so callers can't count on versions or times being there.
  if (records.empty()) return Value(Map{{"installationStatus", "not_installed"}, {"productId", product_id}});
  // The first record becomes the answer with all its own fields. lastStateChange is added when
  // there is a time to compact and is otherwise left out, whereas installation_status_list gives
  // an empty text in that case.
  Map& record = records.front();
  const std::string compact = compact_timestamp_or_empty(record.at("modificationTime"));
  if (!compact.empty()) record.insert_or_assign("lastStateChange", compact);
  return Value(std::move(record));
}

// Fills one map in two passes: the products on the client's depot enter as not_installed, then the
// client's own records replace or add entries. With a and b on the depot and client records for b
// and c, the list holds a as not_installed, and b and c with the client's state. Swapping the
// passes would hide the client's state behind the depot's defaults.
Value installation_status_list(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const Value depot = depot_of(backend, args, args[0]);
  // Product id to entry, in the order met.
  Map entries;
  for (const Map& record : call_maps(backend, args, "productOnDepot_getObjects", {}, Map{{"depotId", depot}})) {
    entries.insert_or_assign(text_or_empty(record, "productId"),
                             Map{{"lastStateChange", ""},
                                 {"productVersion", record.at("productVersion")},
                                 {"packageVersion", record.at("packageVersion")},
                                 {"installationStatus", "not_installed"},
                                 {"productId", record.at("productId")}});
  }
  for (const Map& record : call_maps(backend, args, "productOnClient_getObjects", {}, Map{{"clientId", args[0]}})) {
    // The entry is replaced as a whole, so the versions shown are those of the client's record and
    // no longer those of the depot.
    entries.insert_or_assign(text_or_empty(record, "productId"),
                             Map{{"lastStateChange", compact_timestamp_or_empty(record.at("modificationTime"))},
                                 {"productVersion", record.at("productVersion")},
                                 {"packageVersion", record.at("packageVersion")},
                                 {"installationStatus", legacy_installation_status(record)},
                                 {"productId", record.at("productId")}});
  }
  List list;
  list.reserve(entries.size());
  // The map keys can be dropped here because each entry carries its productId as well.
  for (auto& [id, entry] : entries) list.push_back(std::move(entry));
  return Value(std::move(list));
}

// Works out one partial ProductOnClient record and sends it to productOnClient_updateObjects.
// Fields that the arguments leave undecided stay out of the record instead of being sent as null.
// The order of the blocks matters: the progress argument is read first, then the request, then the
// status, and a later block overrides what an earlier one chose.
Value set_product_state(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const std::string product_id = kelm::types::forceProductId(args[0]);
  const std::string client_id = kelm::types::forceHostId(args[1]);
  const Value& status = args[2];
  const Value& request = args[3];

  // Stays empty until an entry for the client turns up, which keeps a client with no entry apart
  // from one whose depot id is an empty text.
  std::optional<std::string> depot_id;
  const Value entries = kelm::objects::to_value(
      call(backend, args, "configState_getClientToDepotserver", {}, Map{{"clientIds", List{client_id}}}));
  for (const Value& entry : entries.as_list()) {
    const Map& map = entry.as_map();
    if (text_or_empty(map, "clientId") == client_id) {
      depot_id = text_or_empty(map, "depotId");
      break;
    }
  }
  if (!depot_id) throw BackendConfigurationError(fmt::format("Client '{}' not found", client_id));
  const std::vector<Map> on_depot = call_maps(backend, args, "productOnDepot_getObjects", {},
                                              Map{{"depotId", *depot_id}, {"productId", product_id}});
  // The product has to be on the client's depot even when just a request or a progress is set,
  // because the depot's record supplies the productType of the update.
  if (on_depot.empty()) {
    throw BackendMissingDataError(fmt::format("Product '{}' not found on depot '{}'", product_id, *depot_id));
  }
  const Map& depot_record = on_depot.front();

  Map record{{"type", "ProductOnClient"},
             {"productId", product_id},
             {"productType", depot_record.at("productType")},
             {"clientId", client_id}};
  // An empty optional keeps its field out of the update, while one that holds an empty text sends
  // that text and so clears the field.
  std::optional<Value> written_status;
  std::optional<Value> result;
  std::optional<Value> progress;
  // The caller's own progress survives only if neither a request nor a status is given; both
  // blocks below replace it.
  if (given(args[7])) progress = args[7];
  if (given(request)) {
    progress = Value("");
    // A request of "none" withdraws an action, so the result is left as it is; any other request
    // resets it.
    if (kelm::types::to_text(request) != "none") result = Value("none");
  }
  // Coming after the request, the status has the last word on the result: request "setup" with
  // status "installed" first sets the result to "none" and then to "successful". A status other
  // than the three words below leaves the result as the request set it.
  if (given(status)) {
    progress = Value("");
    const std::string word = kelm::types::to_text(status);
    if (word == "installed") {
      written_status = Value("installed");
      result = Value("successful");
    } else if (word == "failed") {
      // A failure is recorded as a result alone. written_status stays empty, so the update carries
      // no installationStatus.
      result = Value("failed");
    } else if (word == "installing") {
      // "installing" is not written as a status: it is split into the status "unknown" and the
      // progress "installing".
      written_status = Value("unknown");
      result = Value("none");
      progress = Value("installing");
    } else {
      written_status = status;
    }
  }
  // Versions are completed from the depot only when "installed" is written, and each one on its
  // own. With product version 2.0 given and the depot at 2.1 with package version 3, the record
  // gets 2.0 and 3. For any other status a version that wasn't given is not sent.
  Value product_version = given(args[4]) ? args[4] : Value();
  Value package_version = given(args[5]) ? args[5] : Value();
  if (written_status && written_status->is_string() && written_status->as_string() == "installed") {
    if (product_version.is_null()) product_version = depot_record.at("productVersion");
    if (package_version.is_null()) package_version = depot_record.at("packageVersion");
  }
  if (written_status) record.append_unique("installationStatus", *written_status);
  if (given(request)) record.append_unique("actionRequest", request);
  if (progress) record.append_unique("actionProgress", *progress);
  if (result) record.append_unique("actionResult", *result);
  if (!product_version.is_null()) record.append_unique("productVersion", product_version);
  if (!package_version.is_null()) record.append_unique("packageVersion", package_version);
  if (given(args[6])) record.append_unique("modificationTime", args[6]);
  (void)call(backend, args, "productOnClient_updateObjects", List{List{Value(std::move(record))}});
  return Value();
}

// Request, versions and progress fall back to the null defaults in setProductState's row, so a
// status of "installed" picks up the depot's versions there.
Value set_installation_status(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  (void)call(backend, args, "setProductState", List{args[0], args[1], args[2]});
  return Value();
}

// The progress is passed by name, since a third positional argument would land in
// installationStatus. The key has to match the parameter name in setProductState's row.
Value set_action_progress(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  (void)call(backend, args, "setProductState", List{args[0], args[1]}, Map{{"productActionProgress", args[2]}});
  return Value();
}

// "none" is a request in its own right and not an absent one: setProductState sends it, empties
// the progress and leaves the result out of the update.
Value unset_action_request(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  (void)call(backend, args, "setProductState", List{args[0], args[1]}, Map{{"actionRequest", "none"}});
  return Value();
}

Value action_requests(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  List list;
  // The filter names the client alone, so records whose request is "none" are listed too.
  for (const Map& record : call_maps(backend, args, "productOnClient_getObjects", {}, Map{{"clientId", args[0]}})) {
    list.emplace_back(Map{{"productId", record.at("productId")}, {"actionRequest", record.at("actionRequest")}});
  }
  return Value(std::move(list));
}

// The three state handlers share product_states_hash and differ in the type they pass: a constant
// in this one and the next, a null value in all_states.
Value localboot_states(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  return Value(product_states_hash(backend, args, args[0], kLocalboot));
}
Value netboot_states(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  return Value(product_states_hash(backend, args, args[0], kNetboot));
}
Value all_states(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  return Value(product_states_hash(backend, args, args[0], Value()));
}

// ---- possible actions ----

// The action words after "none", each with the script field that offers it, in the order every
// list of possible actions gives them.
constexpr std::array<std::pair<const char*, const char*>, 6> kScriptActions{{{"setup", "setupScript"},
                                                                             {"uninstall", "uninstallScript"},
                                                                             {"update", "updateScript"},
                                                                             {"always", "alwaysScript"},
                                                                             {"once", "onceScript"},
                                                                             {"custom", "customScript"}}};

// "none" and the action of every script that a legacy product map names.
List offered_actions(const Map& product) {
  // An empty script field counts as no script. A product with a setupScript and an onceScript
  // gives "none", "setup", "once", whatever the order of its own fields.
  List actions{"none"};
  for (const auto& [action, script] : kScriptActions) {
    if (!text_or_empty(product, script).empty()) actions.emplace_back(action);
  }
  return actions;
}

Value possible_actions_list(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  // Without a product the answer is the fixed list of seven words, "none" included, and the
  // backend is not asked.
  if (!given(args[0])) {
    List actions{"none"};
    for (const auto& [action, script] : kScriptActions) actions.emplace_back(action);
    return Value(std::move(actions));
  }
  // Whatever doesn't count as given becomes null, so getProduct_hash meets a single form of "no
  // depot".
  const Value depot = given(args[1]) ? args[1] : Value();
  const Value product = kelm::objects::to_value(call(backend, args, "getProduct_hash", List{args[0], depot}));
  return Value(offered_actions(product.as_map()));
}

Value possible_actions_hash(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  // Only a master depot names a depot here; any other id means all products of all depots.
  Value depot;
  if (given(args[0])) {
    const Value masters = kelm::objects::to_value(call(backend, args, "getDepotIds_list"));
    for (const Value& id : masters.as_list()) {
      // The id is compared as it was passed in, with no forcing before. If nothing matches, depot
      // stays null and the call below is made without one.
      if (id == args[0]) depot = args[0];
    }
  }
  const Value products = kelm::objects::to_value(call(backend, args, "getProducts_listOfHashes", List{depot}));
  Map actions;
  for (const Value& product : products.as_list()) {
    // If the answer holds a product id more than once, as it may when no single depot was chosen,
    // the actions of the last one stand.
    actions.insert_or_assign(text_or_empty(product.as_map(), "productId"), offered_actions(product.as_map()));
  }
  return Value(std::move(actions));
}

// ---- property definitions ----

// Product id and property id to the values of a state.
using StateValues = std::unordered_map<std::string, Value>;

// Uses the separator of version_key but leaves the version out, because a property state names its
// product, property and object and no version. The key serves both to look up depot values and to
// remember which properties are done.
std::string property_key(const Value& product_id, const Value& property_id) {
  return kelm::types::to_text(product_id) + '\x1f' + kelm::types::to_text(property_id);
}

// try_emplace keeps the first state met for a key, and the object id is not part of the key. The
// filter must therefore name a single object, as both callers do; with several, the values of the
// later ones would be lost.
StateValues state_values(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, Map filter) {
  StateValues values;
  for (const Map& state : call_maps(backend, args, "productPropertyState_getObjects", {}, std::move(filter))) {
    values.try_emplace(property_key(state.at("productId"), state.at("propertyId")), state.at("values"));
  }
  return values;
}

// Builds the older API's form of one property. `depot_values` is null when no depot was asked for.
// Otherwise a state found there replaces the definition's default, even if the state's values are
// an empty list.
Map definition_entry(const Map& definition, const StateValues* depot_values) {
  Value defaults = definition.at("defaultValues");
  if (depot_values != nullptr) {
    auto state = depot_values->find(property_key(definition.at("productId"), definition.at("propertyId")));
    if (state != depot_values->end()) defaults = state->second;
  }
  const Value& possible = definition.at("possibleValues");
  const Value* editable = definition.find("editable");
  // A definition whose editable field is missing or not a bool counts as not editable.
  const bool is_editable = editable != nullptr && editable->is_bool() && editable->as_bool();
  // Possible values are listed for a fixed choice, or when an editable property has at least two
  // of them. With the single possible value "x", an editable property gives an empty list and one
  // that isn't editable gives ["x"].
  const bool list_values = !is_editable || (possible.is_list() && possible.as_list().size() > 1);
  List default_texts = texts_of(defaults);
  return Map{{"name", definition.at("propertyId")},
             {"description", definition.at("description")},
             {"values", list_values ? texts_of(possible) : List{}},
             {"default", value_text(Value(std::move(default_texts)))}};
}

// Asks for the idents in "dict" form, because the callers read product id and versions from them
// by field name.
Value idents_of(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, std::string_view method, Map filter) {
  return kelm::objects::to_value(call(backend, args, method, List{"dict"}, std::move(filter)));
}

// Joins its data in memory: all definitions are grouped by version key, then the product versions
// found on the depot, or on all depots if none is given, pick their groups. The number of backend
// calls thus stays the same however many products there are. Definitions of a version that is on
// none of these depots drop out.
Value property_definitions_hash(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const Value depot = given(args[0]) ? args[0] : Value();
  std::unordered_map<std::string, std::vector<Map>> definitions;
  for (Map& definition : call_maps(backend, args, "productProperty_getObjects")) {
    definitions[version_key(definition)].push_back(std::move(definition));
  }
  std::optional<StateValues> depot_values;
  if (!depot.is_null()) depot_values = state_values(backend, args, Map{{"objectId", depot}});
  Map filter;
  if (!depot.is_null()) filter.append_unique("depotId", depot);
  Map result;
  std::unordered_set<std::string> taken;
  const Value idents = idents_of(backend, args, "productOnDepot_getIdents", std::move(filter));
  for (const Value& ident : idents.as_list()) {
    auto found = definitions.find(version_key(ident.as_map()));
    if (found == definitions.end()) continue;
    for (const Map& definition : found->second) {
      // Without a depot several versions of a product can match. The first one met supplies a
      // property, and later ones add just what is still missing: if 1.0 has p and 2.0 has p and q,
      // met in that order, p comes from 1.0 and q from 2.0. The same check drops repeats from
      // depots that share a version.
      if (!taken.insert(property_key(definition.at("productId"), definition.at("propertyId"))).second) continue;
      // The subscript creates a missing entry as null, which has to become a list before the
      // append. A product without properties never gets here and so has no key in the result.
      Value& list = result[text_or_empty(definition, "productId")];
      if (list.is_null()) list = Value(List{});
      list.as_list().emplace_back(definition_entry(definition, depot_values ? &*depot_values : nullptr));
    }
  }
  return Value(std::move(result));
}

// Gives the entries of property_definitions_hash for one product, but queries the definitions once
// per ident, narrowed to its version, instead of reading those of every product.
Value property_definitions_list(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const std::string product_id = kelm::types::forceProductId(args[0]);
  const Value depot = given(args[1]) ? args[1] : Value();
  Map filter{{"productId", product_id}};
  if (!depot.is_null()) filter.append_unique("depotId", depot);
  std::optional<StateValues> depot_values;
  if (!depot.is_null()) {
    depot_values = state_values(backend, args, Map{{"productId", product_id}, {"objectId", depot}});
  }
  List entries;
  std::unordered_set<std::string> taken;
  const Value idents = idents_of(backend, args, "productOnDepot_getIdents", std::move(filter));
  for (const Value& ident : idents.as_list()) {
    const Map& version = ident.as_map();
    for (const Map& definition : call_maps(backend, args, "productProperty_getObjects", {},
                                           Map{{"productId", product_id},
                                               {"productVersion", version.at("productVersion")},
                                               {"packageVersion", version.at("packageVersion")}})) {
      // The property id is enough as a key here, since the filters hold a single product. As in
      // the hash, the first version met wins.
      if (!taken.insert(text_or_empty(definition, "propertyId")).second) continue;
      entries.emplace_back(definition_entry(definition, depot_values ? &*depot_values : nullptr));
    }
  }
  return Value(std::move(entries));
}

// The definitions of the product's versions on `depot_ids` (null or empty: all depots), with
// property id `property_id` when given, deleted in one call.
void delete_definitions(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, const Value& depot_ids,
                        const Value& property_id) {
  Map filter{{"productId", args[0]}};
  if (!depot_ids.is_null()) filter.append_unique("depotId", depot_ids);
  List found;
  for (const Map& record : call_maps(backend, args, "productOnDepot_getObjects", {}, std::move(filter))) {
    // This filter has product and version but no depot. Naming one depot therefore also removes
    // the definition for other depots that carry the same version.
    Map definition_filter{{"productId", record.at("productId")},
                          {"productVersion", record.at("productVersion")},
                          {"packageVersion", record.at("packageVersion")}};
    if (!property_id.is_null()) definition_filter.append_unique("propertyId", property_id);
    for (Map& definition : call_maps(backend, args, "productProperty_getObjects", {}, std::move(definition_filter))) {
      found.emplace_back(std::move(definition));
    }
  }
  // Finding nothing is no error; the delete call is then skipped.
  if (!found.empty()) (void)call(backend, args, "productProperty_deleteObjects", List{Value(std::move(found))});
}

Value delete_property_definition(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  // Depots and property name trade places: the method takes the name first, the helper takes the
  // depots first.
  delete_definitions(backend, args, args[2], args[1]);
  return Value();
}

Value delete_property_definitions(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  // The null property id keeps propertyId out of the definition filter, so all properties of the
  // matching versions are deleted.
  delete_definitions(backend, args, args[1], Value());
  return Value();
}

// The older API took a default of "", false or 0 as none.
bool counts_as_default(const Value& value) {
  // Empty lists and maps count as none as well. For a text just its length matters, so the texts
  // "0" and "false" are defaults while the number 0 and the bool false are not.
  if (value.is_null()) return false;
  if (value.is_string()) return !value.as_string().empty();
  if (value.is_bool()) return value.as_bool();
  if (value.is_number()) return value.as_double() != 0;
  if (value.is_list()) return !value.as_list().empty();
  if (value.is_map()) return !value.as_map().empty();
  return true;
}

// Writes two kinds of objects: a UnicodeProductProperty for each product version found on the
// chosen depots, then a ProductPropertyState with the default for each of those depots. If no
// depot matches, or the product is on none of them, it returns without writing and without an
// error.
Value create_property_definition(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const Value& name = args[1];
  const List possible = args[4].is_null() ? List{} : kelm::types::forceList(args[4]);
  const List depot_filter = args[5].is_null() ? List{} : kelm::types::forceList(args[5]);
  const Value depot_ids = kelm::objects::to_value(
      call(backend, args, "host_getIdents", List{"str"}, Map{{"type", "KelmDepotserver"}, {"id", depot_filter}}));
  if (depot_ids.as_list().empty()) return Value();
  const List defaults = counts_as_default(args[3]) ? List{args[3]} : List{};

  List definitions;
  std::set<std::string> versions;
  for (const Map& record :
       call_maps(backend, args, "productOnDepot_getObjects", {}, Map{{"productId", args[0]}, {"depotId", depot_ids}})) {
    // Depots that share a version must yield one definition between them. Three depots, two with
    // 1.0-1 and one with 1.0-2, give two definitions but three states.
    if (!versions.insert(version_key(record)).second) continue;
    // Without possible values the property is editable, that is, open to free input; a list of
    // them makes it a fixed choice.
    definitions.emplace_back(Map{{"type", "UnicodeProductProperty"},
                                 {"productId", record.at("productId")},
                                 {"productVersion", record.at("productVersion")},
                                 {"packageVersion", record.at("packageVersion")},
                                 {"propertyId", name},
                                 {"description", args[2]},
                                 {"possibleValues", possible},
                                 {"defaultValues", defaults},
                                 {"editable", possible.empty()},
                                 {"multiValue", false}});
  }
  if (definitions.empty()) return Value();
  // The states take their product id from the first definition, so this part has to stay after the
  // empty check and before definitions is moved into the create call.
  List states;
  for (const Value& depot : depot_ids.as_list()) {
    states.emplace_back(Map{{"type", "ProductPropertyState"},
                            {"productId", definitions.front().as_map().at("productId")},
                            {"propertyId", name},
                            {"objectId", depot},
                            {"values", defaults}});
  }
  (void)call(backend, args, "productProperty_createObjects", List{Value(std::move(definitions))});
  (void)call(backend, args, "productPropertyState_createObjects", List{Value(std::move(states))});
  return Value();
}

Value product_properties_hash(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  Map result;
  // Without an object the answer maps each property name to its definition's default. The called
  // method gets no depot, so no state enters the result.
  if (!given(args[1])) {
    const Value entries = kelm::objects::to_value(
        call(backend, args, "getProductPropertyDefinitions_listOfHashes", List{args[0]}));
    for (const Value& entry : entries.as_list()) {
      result.insert_or_assign(kelm::types::to_text(entry.as_map().at("name")), entry.as_map().at("default"));
    }
    return Value(std::move(result));
  }
  const std::string product_id = kelm::types::forceProductId(args[0]);
  const std::string object_id = kelm::types::forceObjectId(args[1]);
  const Value values = kelm::objects::to_value(call(backend, args, "productPropertyState_getValues",
                                                    List{List{product_id}, Value(), List{object_id}, true}));
  // The answer is nested by object id, product id and property id. If the object or the product is
  // missing, the result is an empty map and not an error.
  const Value* of_object = values.as_map().find(object_id);
  const Value* of_product = of_object == nullptr ? nullptr : of_object->as_map().find(product_id);
  if (of_product == nullptr) return Value(std::move(result));
  for (const auto& [property, property_values] : of_product->as_map()) {
    result.insert_or_assign(property, value_text(property_values));
  }
  return Value(std::move(result));
}

// Formats the refused values for the error message in set_product_properties, for instance two
// quoted texts with a comma and a space between them inside square brackets. An empty list gives
// [].
std::string quoted_list(const List& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += kelm::types::quote(kelm::types::to_text(texts[i]));
  }
  return out + "]";
}

// Works in stages: force the ids, read the type of each property, convert the values to that type,
// then write all states in one call. args[2] picks the target. With an object, a state is built
// for each property on that object; without one, states that the depots already have are given the
// new values.
Value set_product_properties(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const std::string product_id = kelm::types::forceProductId(args[0]);
  const Map properties = kelm::types::forceDict(args[1]);
  std::vector<std::pair<std::string, Value>> entries;
  List ids;
  for (const auto& [key, value] : properties) {
    // The keys are forced before use, because they are compared below with the property ids of the
    // stored definitions.
    entries.emplace_back(kelm::types::forceProductPropertyId(Value(key)), value);
    ids.emplace_back(entries.back().first);
  }
  struct Kind {
    std::string type;
    bool multi_value = false;
  };
  std::unordered_map<std::string, Kind> kinds;
  for (const Map& definition : call_maps(backend, args, "productProperty_getObjects", {},
                                         Map{{"productId", product_id}, {"propertyId", ids}})) {
    const Value* multi = definition.find("multiValue");
    // The filter names no version, so definitions of several versions can arrive. If they differ
    // in type or multiValue, the last one read decides.
    kinds.insert_or_assign(text_or_empty(definition, "propertyId"),
                           Kind{text_or_empty(definition, "type"), multi != nullptr && multi->is_bool() && multi->as_bool()});
  }
  // Every value is checked before anything is written.
  std::vector<std::pair<std::string, List>> new_values;
  for (const auto& [id, value] : entries) {
    auto kind = kinds.find(id);
    if (kind == kinds.end()) {
      throw BackendMissingDataError(fmt::format("Property with id '{}' not found for product '{}'!", id, product_id));
    }
    if (kind->second.type == "UnicodeProductProperty") {
      List texts;
      for (const std::string& text : kelm::types::forceStringList(value)) texts.emplace_back(text);
      // One value or none passes for any text property; two or more need multiValue.
      if (texts.size() > 1 && !kind->second.multi_value) {
        throw ValueError(fmt::format("Property '{}' is not multivalue but new values {} are!", id, quoted_list(texts)));
      }
      new_values.emplace_back(id, std::move(texts));
    } else if (kind->second.type == "BoolProductProperty") {
      // The bool is wrapped in a list, so that states of both property types hold a list in
      // "values".
      new_values.emplace_back(id, List{kelm::types::forceBool(value)});
    } else {
      throw ValueError(fmt::format("Property type of {} currently unhandled", kind->second.type));
    }
  }
  List states;
  if (given(args[2])) {
    for (auto& [id, values] : new_values) {
      states.emplace_back(Map{{"type", "ProductPropertyState"},
                              {"productId", product_id},
                              {"propertyId", id},
                              {"objectId", args[2]},
                              {"values", std::move(values)}});
    }
  } else {
    // Without an object only states that exist are changed: they are read for all depots, get the
    // new values and are written back. A depot that has no state for a property gets none here.
    const Value depots = kelm::objects::to_value(
        call(backend, args, "host_getIdents", List{"str"}, Map{{"type", "KelmDepotserver"}}));
    if (depots.as_list().empty()) return Value();
    // Holds pointers into new_values, which must not grow or be moved from while this map is in
    // use. The branch above does move its values out, but it never meets this map.
    std::unordered_map<std::string, const List*> by_id;
    for (const auto& [id, values] : new_values) by_id.insert_or_assign(id, &values);
    for (Map& state : call_maps(backend, args, "productPropertyState_getObjects", {},
                                Map{{"productId", product_id}, {"objectId", depots}})) {
      auto found = by_id.find(text_or_empty(state, "propertyId"));
      if (found == by_id.end()) continue;
      // The values are copied and not moved, because several depots can have a state for the same
      // property.
      state.insert_or_assign("values", *found->second);
      states.emplace_back(std::move(state));
    }
  }
  if (!states.empty()) (void)call(backend, args, "productPropertyState_createObjects", List{Value(std::move(states))});
  return Value();
}

// Wraps the pair in a map with one entry and leaves type checks and the choice of target to
// setProductProperties. The object id is passed on as it came, null included.
Value set_product_property(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  Map properties;
  properties.append_unique(kelm::types::to_text(args[1]), args[2]);
  (void)call(backend, args, "setProductProperties", List{args[0], Value(std::move(properties)), args[3]});
  return Value();
}

// ---- dependencies ----

Map dependency_entry(const Map& dependency) {
  // The record's productAction is called "action" in the older form. requiredProductClassId is an
  // empty text in every entry, so the key is present although no value is looked up for it.
  return Map{{"productId", dependency.at("productId")},
             {"action", dependency.at("productAction")},
             {"requiredProductId", dependency.at("requiredProductId")},
             {"requiredProductClassId", ""},
             {"requiredAction", text_or_empty(dependency, "requiredAction")},
             {"requiredInstallationStatus", text_or_empty(dependency, "requiredInstallationStatus")},
             {"requirementType", text_or_empty(dependency, "requirementType")}};
}

Value product_dependencies(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  // Stays empty when no product is given, which both branches below take as all products.
  const std::optional<std::string> product_id =
      given(args[0]) ? std::optional(kelm::types::forceProductId(args[0])) : std::nullopt;
  List entries;
  // Without a depot the dependencies of all versions are returned, whether or not a depot carries
  // them, and the backend does the filtering by product.
  if (!given(args[1])) {
    Map filter;
    if (product_id) filter.append_unique("productId", *product_id);
    for (const Map& dependency : call_maps(backend, args, "productDependency_getObjects", {}, std::move(filter))) {
      entries.emplace_back(dependency_entry(dependency));
    }
    return Value(std::move(entries));
  }
  std::unordered_map<std::string, std::vector<Map>> by_version;
  // With a depot the dependencies of all products are read, narrowed here and grouped by version
  // key, so one read serves every ident in the loop below.
  for (const Map& dependency : call_maps(backend, args, "productDependency_getObjects")) {
    if (product_id && text_or_empty(dependency, "productId") != *product_id) continue;
    by_version[version_key(dependency)].push_back(dependency_entry(dependency));
  }
  const Value idents = idents_of(backend, args, "productOnDepot_getIdents", Map{{"depotId", args[1]}});
  for (const Value& ident : idents.as_list()) {
    // A version on the depot without dependencies adds nothing, and dependencies of versions not
    // on the depot are never picked. If a has dependencies for 1.0-1 and 1.0-2 and the depot holds
    // 1.0-1, just those of 1.0-1 are returned, in the order of the idents.
    auto found = by_version.find(version_key(ident.as_map()));
    if (found == by_version.end()) continue;
    for (const Map& entry : found->second) entries.emplace_back(entry);
  }
  return Value(std::move(entries));
}

// Makes one create call for each record of the product on the depots in args[7], or on all depots
// when that is null. The versions come from these records, since the caller names none. If the
// product is on no such depot, nothing is created and no error is raised.
Value create_product_dependency(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  // The row's defaults for these parameters are empty texts; what doesn't count as given is passed
  // on as null instead.
  const auto or_null = [](const Value& value) { return given(value) ? value : Value(); };
  // A dependency needs its required product: the object model's forcing refuses an empty one here,
  // before anything is written.
  const std::string required_product_id = kelm::types::forceProductId(args[2]);
  Map filter{{"productId", args[0]}};
  if (!args[7].is_null()) filter.append_unique("depotId", args[7]);
  for (const Map& record : call_maps(backend, args, "productOnDepot_getObjects", {}, std::move(filter))) {
    (void)call(backend, args, "productDependency_create",
               List{record.at("productId"), record.at("productVersion"), record.at("packageVersion"), args[1],
                    required_product_id, Value(), Value(), or_null(args[4]), or_null(args[5]), or_null(args[6])});
  }
  return Value();
}

// A parameter whose default is an empty text, in contrast to Value(), which stands for null.
rpc::Param empty_text(std::string name) { return {std::move(name), Value("")}; }

}  // namespace

// The rows are filled by position: name, parameters, deprecated flag, alternative, handler. The
// order of the parameters is what args[n] counts, so productActionProgress, the eighth of
// setProductState, is args[7]; inserting or moving one means changing the handler as well. Method
// and parameter names matter inside this code too, because several handlers call other rows by
// name and pass arguments by keyword.
std::vector<LegacyMethod> legacy_product_state_methods() {
  constexpr auto on_depot = "productOnDepot_getIdents";
  constexpr auto on_client = "productOnClient_getIdents";
  constexpr auto client_update = "productOnClient_updateObjects";
  constexpr auto client_objects = "productOnClient_getObjects";
  // The lambdas supply the product type, the third argument of the shared id helpers, which a
  // handler's signature of backend and arguments has no place for.
  return {
      {"getInstallableProductIds_list", {{"clientId"}}, true, on_depot,
       [](rpc::BackendProtocol& b, rpc::BoundArgs& a) { return installable_ids(b, a, nullptr); }},
      {"getInstallableLocalBootProductIds_list", {{"clientId"}}, true, on_depot,
       [](rpc::BackendProtocol& b, rpc::BoundArgs& a) { return installable_ids(b, a, kLocalboot); }},
      {"getInstallableNetBootProductIds_list", {{"clientId"}}, true, on_depot,
       [](rpc::BackendProtocol& b, rpc::BoundArgs& a) { return installable_ids(b, a, kNetboot); }},
      {"getInstalledProductIds_list", {{"objectId"}}, true, on_client,
       [](rpc::BackendProtocol& b, rpc::BoundArgs& a) { return installed_ids(b, a, nullptr); }},
      {"getInstalledLocalBootProductIds_list", {{"objectId"}}, true, on_client,
       [](rpc::BackendProtocol& b, rpc::BoundArgs& a) { return installed_ids(b, a, kLocalboot); }},
      {"getInstalledNetBootProductIds_list", {{"objectId"}}, true, on_client,
       [](rpc::BackendProtocol& b, rpc::BoundArgs& a) { return installed_ids(b, a, kNetboot); }},
      {"getProvidedLocalBootProductIds_list", {{"depotId"}}, true, on_depot,
       [](rpc::BackendProtocol& b, rpc::BoundArgs& a) { return provided_ids(b, a, kLocalboot); }},
      {"getProvidedNetBootProductIds_list", {{"depotId"}}, true, on_depot,
       [](rpc::BackendProtocol& b, rpc::BoundArgs& a) { return provided_ids(b, a, kNetboot); }},

      {"getProductInstallationStatus_hash", {{"productId"}, {"objectId"}}, true, client_objects,
       &installation_status_hash},
      {"getProductInstallationStatus_listOfHashes", {{"objectId"}}, true, client_objects, &installation_status_list},
      {"setProductState",
       {{"productId"},
        {"objectId"},
        {"installationStatus", Value()},
        {"actionRequest", Value()},
        {"productVersion", Value()},
        {"packageVersion", Value()},
        {"lastStateChange", Value()},
        {"productActionProgress", Value()}},
       true, client_update, &set_product_state},
      {"setProductInstallationStatus", {{"productId"}, {"objectId"}, {"installationStatus"}}, false, client_update,
       &set_installation_status},
      {"setProductActionProgress", {{"productId"}, {"hostId"}, {"productActionProgress"}}, false, client_update,
       &set_action_progress},
      {"unsetProductActionRequest", {{"productId"}, {"clientId"}}, true, client_update, &unset_action_request},
      {"getProductActionRequests_listOfHashes", {{"clientId"}, {"options", Value()}}, true, client_objects,
       &action_requests},
      {"getLocalBootProductStates_hash", {{"objectIds", Value()}, {"options", Value()}}, true, client_update,
       &localboot_states},
      {"getNetBootProductStates_hash", {{"objectIds", Value()}, {"options", Value()}}, true, client_update,
       &netboot_states},
      {"getProductStates_hash", {{"objectIds", Value()}, {"options", Value()}}, true, client_update, &all_states},

      {"getPossibleProductActions_list", {{"productId", Value()}, {"depotId", Value()}}, true, "product_getObjects",
       &possible_actions_list},
      {"getPossibleProductActions_hash", {{"depotId", Value()}}, true, "product_getObjects", &possible_actions_hash},

      {"getProductPropertyDefinitions_hash", {{"depotId", Value()}}, true, "productProperty_getObjects",
       &property_definitions_hash},
      {"getProductPropertyDefinitions_listOfHashes", {{"productId"}, {"depotId", Value()}}, true,
       "productProperty_getObjects", &property_definitions_list},
      {"deleteProductPropertyDefinition", {{"productId"}, {"name"}, {"depotIds", Value()}}, true,
       "productProperty_deleteObjects", &delete_property_definition},
      {"deleteProductPropertyDefinitions", {{"productId"}, {"depotIds"}}, true, "productProperty_deleteObjects",
       &delete_property_definitions},
      {"createProductPropertyDefinition",
       {{"productId"},
        {"name"},
        {"description", Value()},
        {"defaultValue", Value()},
        {"possibleValues", Value()},
        {"depotIds", Value()}},
       true, "productProperty_createObjects", &create_property_definition},
      {"getProductProperties_hash", {{"productId"}, {"objectId", Value()}}, true, std::nullopt,
       &product_properties_hash},
      {"setProductProperties", {{"productId"}, {"properties"}, {"objectId", Value()}}, false, std::nullopt,
       &set_product_properties},
      {"setProductProperty", {{"productId"}, {"propertyId"}, {"value"}, {"objectId", Value()}}, false, std::nullopt,
       &set_product_property},

      {"getProductDependencies_listOfHashes", {{"productId", Value()}, {"depotId", Value()}}, true,
       "productDependency_getObjects", &product_dependencies},
      {"createProductDependency",
       {{"productId"},
        {"action"},
        {"requiredProductId", Value("")},
        empty_text("requiredProductClassId"),
        empty_text("requiredAction"),
        empty_text("requiredInstallationStatus"),
        empty_text("requirementType"),
        {"depotIds", Value()}},
       true, "productDependency_create", &create_product_dependency},
  };
}

}  // namespace vozarerid::backend::legacy_methods
