/*
 * Builds the product list a kiosk offers to one client and registers it as a backend method. The
 * handler checks that the client exists, then collect() gathers config values, group memberships
 * and product records through other backend methods into one KioskData. product_record() joins
 * these in memory, giving one record per offered product that the depot has. The offer comes from
 * product groups, narrowed to certain group ids if the client's configuration names some. With
 * `addConfigs` the answer is a map that also carries settings, otherwise a plain list.
 */
#include "server/backend/objects/kiosk/kiosk.hpp"

#include <fmt/format.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/types/force.hpp"

namespace vozarerid::backend::kiosk {

namespace {

using kelm::objects::ObjectValue;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using rpc::BoundArgs;

// Starts with kSettingsPrefix too, so this value is also among the settings handed back to the
// caller.
constexpr std::string_view kGroupsConfig = "software-on-demand.product-group-ids";
constexpr std::string_view kSettingsPrefix = "software-on-demand.";

kelm::logging::KELMLogger& kiosk_log() { return kelm::logging::get_logger("vozarerid.backend.kiosk"); }

// Calls another backend method by name through the registry, under the context of the incoming
// call, and turns its answer into a plain Value.
Value read(rpc::BackendProtocol& backend, const BoundArgs& args, std::string_view method, List params = {},
           Map keywords = {}) {
  return kelm::objects::to_value(backend.registry().call(args.context(), method, std::move(params), std::move(keywords)));
}

// The list a method answers, for the caller to own.
List read_list(rpc::BackendProtocol& backend, const BoundArgs& args, std::string_view method, List params = {},
               Map keywords = {}) {
  // The answer needs a named local so that its list can be moved out instead of copied.
  Value value = read(backend, args, method, std::move(params), std::move(keywords));
  return std::move(value.as_list());
}

// A missing entry and a null one look the same to the caller. The reference points into `map` or
// to the static null, so it must not outlive `map`.
const Value& field(const Map& map, std::string_view name) {
  static const Value kNull;
  const Value* value = map.find(name);
  return value == nullptr ? kNull : *value;
}

// Null or missing becomes "", which lets callers compare and join texts without a null check.
std::string text(const Map& map, std::string_view name) {
  const Value& value = field(map, name);
  return value.is_null() ? std::string() : kelm::types::to_text(value);
}

Value text_list(const std::vector<std::string>& texts) {
  List list;
  list.reserve(texts.size());
  for (const std::string& entry : texts) list.emplace_back(entry);
  return Value(std::move(list));
}

// The group ids of the config's values: each value split at ",", blanks around an id dropped,
// empty pieces ignored.
std::vector<std::string> product_groups(const Value& values) {
  std::vector<std::string> groups;
  // A config that is not set arrives as null and gives no groups, which collect() takes as no
  // restriction.
  if (!values.is_list()) return groups;
  for (const Value& value : values.as_list()) {
    if (value.is_null()) continue;
    const std::string joined = kelm::types::to_text(value);
    std::size_t begin = 0;
    // With " a, ,b" the pieces are " a", " " and "b", giving "a" and "b". The last piece sets
    // `end` to the size, so `begin` passes it and the loop stops; an empty text makes one round
    // and adds nothing.
    while (begin <= joined.size()) {
      std::size_t end = joined.find(',', begin);
      if (end == std::string::npos) end = joined.size();
      std::string_view piece(joined.data() + begin, end - begin);
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
      while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
      if (!piece.empty()) groups.emplace_back(piece);
      begin = end + 1;
    }
  }
  return groups;
}

// What the kiosk reads for one client, each once.
struct KioskData {
  // Unique ids in the order the memberships first name them, which is also the order of the
  // products in the answer.
  std::vector<std::string> offered;
  std::unordered_map<std::string, Map> on_depot;
  std::vector<Map> dependencies;
  std::unordered_map<std::string, Map> on_client;
  // Can hold several versions of one product; product_record() picks the one that matches the
  // depot.
  std::vector<Map> products;
  // Stays empty unless the caller asked for configs.
  Map settings;
};

// For records that share a product id the first one wins, since try_emplace leaves an existing
// entry alone. The key is built as its own string before the fields are moved into the map.
std::unordered_map<std::string, Map> by_product(Value records) {
  std::unordered_map<std::string, Map> map;
  for (Value& record : records.as_list()) {
    Map& fields = record.as_map();
    map.try_emplace(text(fields, "productId"), std::move(fields));
  }
  return map;
}

// Takes the records by value so that their maps can be moved out; order and duplicates are kept.
std::vector<Map> maps_of(Value records) {
  std::vector<Map> maps;
  maps.reserve(records.as_list().size());
  for (Value& record : records.as_list()) maps.push_back(std::move(record.as_map()));
  return maps;
}

KioskData collect(rpc::BackendProtocol& backend, const BoundArgs& args, const std::string& client_id,
                  bool add_configs) {
  KioskData data;
  const Value values = read(backend, args, "configState_getValues", {Value(), Value(List{client_id}), Value(true)});
  const Value* client_values = values.as_map().find(client_id);
  // A copy, because `values` is const and the settings loop at the end moves entries out. A client
  // without an entry gets an empty map, hence no group restriction and no settings.
  Map configs = client_values != nullptr && client_values->is_map() ? client_values->as_map() : Map{};

  Map membership_filter{{"groupType", "ProductGroup"}};
  const std::vector<std::string> groups = product_groups(field(configs, kGroupsConfig));
  // Added only when ids are configured; otherwise the filter asks for memberships of product
  // groups whatever their id.
  if (!groups.empty()) membership_filter.insert_or_assign("groupId", text_list(groups));
  std::unordered_set<std::string> seen;
  for (const Value& membership :
       read_list(backend, args, "objectToGroup_getObjects", {Value(List{"objectId"})}, std::move(membership_filter))) {
    std::string product_id = text(membership.as_map(), "objectId");
    // A product may sit in several groups but is offered once. insert() copies the id, so moving
    // it afterwards is fine.
    if (seen.insert(product_id).second) data.offered.push_back(std::move(product_id));
  }

  const Value depot_id = read(backend, args, "getDepotId", {Value(client_id)});
  // With nothing offered the four lookups are skipped and their containers stay empty, which leads
  // to an empty product list.
  if (!data.offered.empty()) {
    const Value offered = text_list(data.offered);
    data.on_depot =
        by_product(read(backend, args, "productOnDepot_getObjects", {}, Map{{"depotId", depot_id}, {"productId", offered}}));
    data.dependencies = maps_of(read(backend, args, "productDependency_getObjects", {}, Map{{"productId", offered}}));
    data.on_client = by_product(
        read(backend, args, "productOnClient_getObjects", {}, Map{{"clientId", client_id}, {"productId", offered}}));
    data.products = maps_of(read(backend, args, "product_getObjects", {}, Map{{"id", offered}}));
  }
  if (add_configs) {
    // Must run after product_groups() has read `configs`, because the values are moved out here,
    // the group ids among them.
    for (auto& [config_id, config_values] : configs.entries()) {
      if (config_id.starts_with(kSettingsPrefix)) data.settings.insert_or_assign(config_id, std::move(config_values));
    }
  }
  return data;
}

// Describes one dependency for the kiosk, with empty texts standing for "nothing required".
Map requirement(const Map& dependency) {
  Map entry{{"requiredProductId", field(dependency, "requiredProductId")},
            {"required", ""},
            {"preRequired", ""},
            {"postRequired", ""}};
  // The required action takes precedence; the installation status is used only when the action is
  // null or empty. With a null action and the status "installed", the value is "installed". If
  // both are blank, the entry keeps its empty texts.
  Value value = field(dependency, "requiredAction");
  if (value.is_null() || (value.is_string() && value.as_string().empty())) value = field(dependency, "requiredInstallationStatus");
  if (value.is_null() || (value.is_string() && value.as_string().empty())) return entry;
  const std::string type = text(dependency, "requirementType");
  if (type == "before") {
    entry.insert_or_assign("prerequired", std::move(value));
  } else if (type == "after") {
    entry.insert_or_assign("postrequired", std::move(value));
  } else {
    // Takes in any other requirement type, a null or missing one included.
    entry.insert_or_assign("required", std::move(value));
  }
  return entry;
}

// Joins the depot's version of a product with its dependencies, its product data and the client's
// state. `depot` supplies the version that the others are compared with.
Map product_record(const std::string& product_id, const KioskData& data, const Map& depot) {
  const std::string version_str = text(depot, "productVersion") + "-" + text(depot, "packageVersion");
  // These defaults hold for a product without a client record: nothing installed, no update and no
  // action. The client part below overwrites them.
  Map record{{"productId", product_id},
             {"productVersion", field(depot, "productVersion")},
             {"packageVersion", field(depot, "packageVersion")},
             {"versionStr", version_str},
             {"installedVerStr", ""},
             {"installedProdVer", ""},
             {"installedPackVer", ""},
             {"updatePossible", false},
             {"possibleAction", ""},
             {"installationStatus", ""},
             {"actionRequest", ""},
             {"actionResult", ""}};
  List requirements;
  for (const Map& dependency : data.dependencies) {
    if (text(dependency, "productId") == product_id) requirements.emplace_back(requirement(dependency));
  }
  record.insert_or_assign("requirements", Value(std::move(requirements)));

  // Both stay false when no product data fits the depot version, and then no action is offered.
  bool has_setup = false;
  bool has_uninstall = false;
  for (const Map& product : data.products) {
    // Id and both version parts must equal the depot's, so scripts and texts of another version
    // are not shown.
    if (text(product, "id") != product_id || !(field(product, "productVersion") == field(depot, "productVersion")) ||
        !(field(product, "packageVersion") == field(depot, "packageVersion"))) {
      continue;
    }
    has_setup = kelm::types::forceBool(field(product, "setupScript"));
    has_uninstall = kelm::types::forceBool(field(product, "uninstallScript"));
    record.insert_or_assign("hasSetup", has_setup);
    record.insert_or_assign("hasUninstall", has_uninstall);
    record.insert_or_assign("productName", field(product, "name"));
    record.insert_or_assign("description", field(product, "description"));
    record.insert_or_assign("advice", field(product, "advice"));
    record.insert_or_assign("priority", field(product, "priority"));
    record.insert_or_assign("productType", field(product, "type"));
    break;
  }

  const auto state = data.on_client.find(product_id);
  if (state != data.on_client.end()) {
    const Map& installed = state->second;
    const Value& product_version = field(installed, "productVersion");
    const Value& package_version = field(installed, "packageVersion");
    // Empty only when both parts are null; a product version "1.0" with a null package version
    // gives "1.0-".
    const std::string installed_str = product_version.is_null() && package_version.is_null()
                                          ? std::string()
                                          : text(installed, "productVersion") + "-" + text(installed, "packageVersion");
    record.insert_or_assign("installedVerStr", installed_str);
    record.insert_or_assign("installedProdVer", product_version);
    record.insert_or_assign("installedPackVer", package_version);
    // Any difference counts, not just a lower version: installed "2.0-1" against "1.0-3" on the
    // depot gives true, and so does an empty installed version.
    record.insert_or_assign("updatePossible", installed_str != version_str);
    const std::string status = text(installed, "installationStatus");
    // An action needs both a fitting status and the script for it. Any other status, or a missing
    // script, leaves the action empty.
    if (status == "not_installed" && has_setup) {
      record.insert_or_assign("possibleAction", "setup");
    } else if (status == "installed" && has_uninstall) {
      record.insert_or_assign("possibleAction", "uninstall");
    }
    record.insert_or_assign("installationStatus", field(installed, "installationStatus"));
    record.insert_or_assign("actionRequest", field(installed, "actionRequest"));
    record.insert_or_assign("actionResult", field(installed, "actionResult"));
  }
  return record;
}

Value kiosk_product_infos(rpc::BackendProtocol& backend, BoundArgs& args) {
  const std::string client_id = kelm::types::forceHostId(args[0]);
  const bool add_configs = kelm::types::forceBool(args[1]);
  // Done outside the try block, so the missing-client error reaches the caller with its own type.
  if (read(backend, args, "host_getIdents", {}, Map{{"type", "KelmClient"}, {"id", client_id}}).as_list().empty()) {
    throw kelm::exceptions::BackendMissingDataError(fmt::format("Client '{}' does not exist", client_id));
  }
  KioskData data;
  try {
    data = collect(backend, args, client_id, add_configs);
  } catch (const std::exception& error) {
    // The log entry gets the original exception; the caller gets a runtime_error that keeps only
    // its text.
    kiosk_log().log_exception(kelm::logging::ERROR, std::current_exception(), "Failed to collect kiosk data: {}",
                              kelm::exceptions::error_text(error));
    throw std::runtime_error(fmt::format("Failed to collect kiosk data: {}", kelm::exceptions::error_text(error)));
  }
  List products;
  for (const std::string& product_id : data.offered) {
    const auto depot = data.on_depot.find(product_id);
    // A product can be in an offered group without being on this client's depot; it is left out,
    // not treated as an error.
    if (depot == data.on_depot.end()) {
      kiosk_log().debug("Product '{}' not available on depot", product_id);
      continue;
    }
    products.emplace_back(product_record(product_id, data, depot->second));
  }
  if (!add_configs) return Value(std::move(products));
  return Value(Map{{"configStates", Value(std::move(data.settings))}, {"products", Value(std::move(products))}});
}

}  // namespace

void register_kiosk_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  rpc::MethodSpec spec{.name = "getKioskProductInfosForClient", .params = {{"clientId"}, {"addConfigs", Value(false)}}};
  spec.check_acl = false;
  // The handler keeps a reference to `backend`, which must therefore outlive the registered
  // method.
  spec.handler = [&backend](BoundArgs& args) { return ObjectValue(kiosk_product_infos(backend, args)); };
  registry.add(std::move(spec));
}

// constinit makes the compiler insist on static initialization, so the group is ready before any
// dynamic initializer runs.
constinit const rpc::MethodGroup kKioskGroup{.name = "RPCExtKioskMixin", .register_methods = &register_kiosk_methods};

}  // namespace vozarerid::backend::kiosk
