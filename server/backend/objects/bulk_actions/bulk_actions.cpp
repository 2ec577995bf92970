/*
 * Registers RPC methods that pick clients of one product by matching its versions, depot records
 * and client records with the client-to-depot assignment, and that answer with the chosen client
 * ids. A handler builds a ProductView for its call; the view reads through the method registry on
 * first use and keeps the result, so the selection helpers can ask for the same list repeatedly.
 * Selection works on sets of client ids, and the chosen set is then turned into product-on-client
 * records that go out in one write. The writing handlers load the product versions first, because
 * that step raises the error for an unknown product.
 */
#include "server/backend/objects/bulk_actions/bulk_actions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/types/force.hpp"
#include "common/utils/version.hpp"

namespace vozarerid::backend::bulk_actions {

namespace {

using kelm::objects::ObjectList;
using kelm::objects::ObjectValue;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using rpc::BoundArgs;
using rpc::MethodSpec;

kelm::logging::KELMLogger& bulk_log() { return kelm::logging::get_logger("vozarerid.backend.admintasks"); }

// A field that is null or not a string reads as empty, so callers can compare without checking the
// type. The reference points into the object or at the static empty string, so it must not outlive
// the object.
const std::string& text_of(const kelm::objects::BaseObject& object, std::string_view field) {
  static const std::string kEmpty;
  const Value& value = object.get(field);
  return value.is_string() ? value.as_string() : kEmpty;
}

// Key for matching a depot record to a product version by exact text. The separator keeps the two
// parts apart: without it "1.0" with "11" and "1.01" with "1" would both give "1.011".
std::string version_of(const kelm::objects::BaseObject& object) {
  return text_of(object, "productVersion") + '\x1f' + text_of(object, "packageVersion");
}

// Whether a client's version differs from its depot's; texts that are no versions differ when
// they are not the same.
bool versions_differ(const kelm::objects::BaseObject& client, const kelm::objects::BaseObject& depot) {
  const std::string client_version =
      kelm::utils::combine_versions(text_of(client, "productVersion"), text_of(client, "packageVersion"));
  const std::string depot_version =
      kelm::utils::combine_versions(text_of(depot, "productVersion"), text_of(depot, "packageVersion"));
  try {
    // Equality is decided by the version comparison rather than by the raw text; the text
    // comparison below serves only when that comparison raises ValueError.
    return !kelm::utils::compare_versions(client_version, "==", depot_version);
  } catch (const kelm::exceptions::ValueError&) {
    return client_version != depot_version;
  }
}

// What one call reads, each once.
class ProductView {
 public:
  // The id is normalised once here, so later filters and messages use the same form. The view
  // keeps references to the backend and the arguments and must therefore stay within the handler
  // call that created it.
  ProductView(rpc::BackendProtocol& backend, const BoundArgs& args, const Value& product_id)
      : backend_(backend), args_(args), product_id_(kelm::types::forceProductId(product_id)) {}

  const std::string& product_id() const { return product_id_; }

  // Every version of the product; BackendMissingDataError "<missing_text>" when there is none.
  const ObjectList& products(std::string_view missing_text) {
    // The emptiness check runs only on the first load, so the text passed by that first caller is
    // the one that reaches the user. Handlers that need the error have to make this call before
    // using anything that depends on the versions.
    if (!products_) {
      products_ = call("product_getObjects", Map{{"id", product_id_}}).objects();
      if (products_->empty()) {
        throw kelm::exceptions::BackendMissingDataError(fmt::format(fmt::runtime(missing_text), product_id_));
      }
    }
    return *products_;
  }

  // Depot id to its clients.
  const std::unordered_map<std::string, std::vector<std::string>>& depot_clients() {
    if (!depot_clients_) {
      depot_clients_.emplace();
      // The converted value is held in a named variable because the loop walks a list inside it; a
      // temporary would be gone before the first entry is read.
      const Value entries = kelm::objects::to_value(call("configState_getClientToDepotserver", {}));
      for (const Value& entry : entries.as_list()) {
        const Map& map = entry.as_map();
        const Value* client = map.find("clientId");
        const Value* depot = map.find("depotId");
        // An entry lacking either id as a string cannot be assigned to a depot, so its client is
        // left out of the depot-based selections.
        if (client == nullptr || depot == nullptr || !client->is_string() || !depot->is_string()) continue;
        (*depot_clients_)[depot->as_string()].push_back(client->as_string());
      }
    }
    return *depot_clients_;
  }

  // The returned list stays in place for the life of the view, so callers may keep references and
  // pointers into it.
  const ObjectList& on_depots() {
    if (!on_depots_) on_depots_ = call("productOnDepot_getObjects", Map{{"productId", product_id_}}).objects();
    return *on_depots_;
  }

  const ObjectList& on_clients() {
    if (!on_clients_) on_clients_ = call("productOnClient_getObjects", Map{{"productId", product_id_}}).objects();
    return *on_clients_;
  }

  // The product type of the product on the client's depot.
  std::string product_type_on_depot_of(const std::string& client) {
    // The map is built from the cached lists on the first request. An empty map counts as not
    // built, so when no depot with a record has clients the loop runs again, but without new
    // queries.
    if (client_types_.empty()) {
      for (const auto& record : on_depots()) {
        auto depot = depot_clients().find(text_of(*record, "depotId"));
        if (depot == depot_clients().end()) continue;
        // The first depot record that reaches a client decides its type; try_emplace leaves an
        // existing entry alone.
        for (const std::string& id : depot->second) client_types_.try_emplace(id, text_of(*record, "productType"));
      }
    }
    auto found = client_types_.find(client);
    // Empty when the client's depot holds no record of the product.
    return found == client_types_.end() ? std::string() : found->second;
  }

  // The clients of the depots that hold exactly one of the product versions whose `script` is set.
  std::set<std::string> clients_offered(std::string_view script) {
    std::unordered_set<std::string> versions;
    // The callers have already loaded the versions with their own error text, so the empty text
    // here is not used for a message.
    for (const auto& product : products("")) {
      if (!text_of(*product, script).empty()) versions.insert(version_of(*product));
    }
    std::set<std::string> clients;
    for (const auto& record : on_depots()) {
      // The match is on the exact version the depot holds. If 1.0-1 has the script and 2.0-1 has
      // not, a depot holding 2.0-1 contributes no clients, even though another version of the
      // product would qualify.
      if (!versions.contains(version_of(*record))) continue;
      auto depot = depot_clients().find(text_of(*record, "depotId"));
      if (depot != depot_clients().end()) clients.insert(depot->second.begin(), depot->second.end());
    }
    return clients;
  }

  // Runs the method under the caller's context, with no positional arguments and the filter as the
  // named ones.
  ObjectValue call(std::string_view method, Map filter) {
    return backend_.registry().call(args_.context(), method, {}, std::move(filter));
  }
  // Sends the whole list as the single positional argument. With nothing to write no call is made,
  // so callers can pass an empty selection without checking it.
  void write(std::string_view method, List records) {
    if (records.empty()) return;
    (void)backend_.registry().call(args_.context(), method, List{Value(std::move(records))});
  }

 private:
  rpc::BackendProtocol& backend_;
  const BoundArgs& args_;
  std::string product_id_;
  // The optionals separate "not read yet" from "read and empty"; an empty answer is kept and not
  // queried again.
  std::optional<ObjectList> products_;
  std::optional<std::unordered_map<std::string, std::vector<std::string>>> depot_clients_;
  std::optional<ObjectList> on_depots_;
  std::optional<ObjectList> on_clients_;
  std::unordered_map<std::string, std::string> client_types_;
};

constexpr std::string_view kNoProduct = "No product with id '{}'";

// The set makes the answer sorted and free of duplicates.
Value client_list(const std::set<std::string>& clients) { return Value(List(clients.begin(), clients.end())); }

// The clients whose record of the product is installed with another version than their depot's.
std::set<std::string> outdated_clients(ProductView& view) {
  std::unordered_map<std::string, const kelm::objects::BaseObject*> client_records;
  // The pointers refer to records owned by the view's cached list, so the view has to outlive this
  // map.
  for (const auto& record : view.on_clients()) client_records.try_emplace(text_of(*record, "clientId"), record.get());
  std::set<std::string> outdated;
  for (const auto& on_depot : view.on_depots()) {
    auto depot = view.depot_clients().find(text_of(*on_depot, "depotId"));
    if (depot == view.depot_clients().end()) continue;
    for (const std::string& client : depot->second) {
      auto found = client_records.find(client);
      // A client without a record has nothing installed that could be outdated.
      if (found == client_records.end()) continue;
      const std::string& status = text_of(*found->second, "installationStatus");
      // Records in these states describe no installation, so their version is not compared; for
      // example an "unknown" record with 0.9-1 is skipped although its depot holds 1.0-1.
      if (status.empty() || status == "not_installed" || status == "none" || status == "unknown") continue;
      // Any difference counts, not only an older version: with 2.0-1 on the depot, a client at
      // 1.0-1 and one at 3.0-1 are both chosen.
      if (versions_differ(*found->second, *on_depot)) outdated.insert(client);
    }
  }
  return outdated;
}

// The record that setting one action request writes: the request, an empty progress and, unless
// the request is "none", the result "none"; the rest of a stored record stays.
Map request_record(ProductView& view, const std::string& client, const std::optional<std::string>& request) {
  Map record{{"type", "ProductOnClient"},
             {"productId", view.product_id()},
             {"productType", view.product_type_on_depot_of(client)},
             {"clientId", client}};
  // Without a request, or with an empty one, the record carries only its identifying fields.
  // "setup" adds an empty progress and the result "none", while "none" clears the progress and
  // leaves the result out.
  if (request && !request->empty()) {
    record.append_unique("actionRequest", *request);
    record.append_unique("actionProgress", "");
    if (*request != "none") record.append_unique("actionResult", "none");
  }
  return record;
}

// Builds one record per client and hands them over in a single update. Clients need no stored
// record beforehand, since the identifying fields and the product type are supplied here.
void set_requests(ProductView& view, const std::set<std::string>& clients, const std::optional<std::string>& request) {
  List records;
  records.reserve(clients.size());
  for (const std::string& client : clients) records.emplace_back(request_record(view, client, request));
  view.write("productOnClient_updateObjects", std::move(records));
}

ObjectValue where_outdated(rpc::BackendProtocol& backend, const BoundArgs& args, bool with_dependencies) {
  // The request is converted before the product is looked up, so an invalid request fails without
  // any query.
  const std::optional<std::string> request = kelm::types::forceActionRequest(args[0]);
  ProductView view(backend, args, args[1]);
  (void)view.products(kNoProduct);
  const std::set<std::string> clients = outdated_clients(view);
  if (!with_dependencies) {
    set_requests(view, clients, request);
    return ObjectValue(client_list(clients));
  }
  // The client records exist (an outdated client has one): each takes the request, the
  // dependencies add what they require.
  List records;
  // Starts from the full stored record, so result and progress go out with their present values;
  // the plain variant above resets them instead.
  for (const auto& record : view.on_clients()) {
    if (!clients.contains(text_of(*record, "clientId"))) continue;
    Map fields = record->to_hash();
    // to_hash may already hold the field, hence the overwrite. A missing or empty request becomes
    // "none" here, whereas request_record would leave the field out.
    fields.insert_or_assign("actionRequest", request.value_or("").empty() ? std::string("none") : *request);
    records.emplace_back(std::move(fields));
  }
  view.write("productOnClient_updateObjectsWithDependencies", std::move(records));
  return ObjectValue(client_list(clients));
}

ObjectValue setup_where_not_installed(rpc::BackendProtocol& backend, const BoundArgs& args) {
  ProductView view(backend, args, args[0]);
  (void)view.products(kNoProduct);
  // Starting from the depots' clients rather than from the client records keeps those clients that
  // have no record of the product yet.
  std::set<std::string> clients = view.clients_offered("setupScript");
  if (clients.empty()) {
    bulk_log().info("No clients found where 'setup' is possible.");
    return ObjectValue(Value(List{}));
  }
  for (const auto& record : view.on_clients()) {
    // Only the exact status "installed" removes a client; one that is "unknown" or "not_installed"
    // still gets the setup. If this empties the set, nothing is written and the answer is an empty
    // list.
    if (text_of(*record, "installationStatus") == "installed") clients.erase(text_of(*record, "clientId"));
  }
  set_requests(view, clients, "setup");
  return ObjectValue(client_list(clients));
}

// The clients among `candidates` whose depot offers a version with `script`.
std::set<std::string> offered_among(ProductView& view, const std::set<std::string>& candidates, std::string_view script) {
  std::set<std::string> chosen;
  // Walks the offered clients and keeps those that are candidates, so a client on a depot whose
  // version lacks the script drops out.
  for (const std::string& client : view.clients_offered(script)) {
    if (candidates.contains(client)) chosen.insert(client);
  }
  return chosen;
}

std::set<std::string> clients_with(ProductView& view, std::string_view field, std::string_view value) {
  std::set<std::string> clients;
  for (const auto& record : view.on_clients()) {
    // A missing field reads as empty and so does not match a non-empty value. Clients without a
    // record of the product cannot appear in the result.
    if (text_of(*record, field) == value) clients.insert(text_of(*record, "clientId"));
  }
  return clients;
}

// Chooses installed clients first and then narrows them to depots whose version has the script. An
// unknown product raises an error with `missing`; a product installed nowhere is only logged with
// `none_installed` and answered with an empty list. Both texts are format strings that take the
// product id.
ObjectValue request_where_installed(rpc::BackendProtocol& backend, const BoundArgs& args, std::string_view missing,
                                    std::string_view none_installed, std::string_view script, const std::string& request) {
  ProductView view(backend, args, args[0]);
  (void)view.products(missing);
  const std::set<std::string> installed = clients_with(view, "installationStatus", "installed");
  if (installed.empty()) {
    bulk_log().notice(fmt::runtime(none_installed), view.product_id());
    return ObjectValue(Value(List{}));
  }
  const std::set<std::string> chosen = offered_among(view, installed, script);
  set_requests(view, chosen, request);
  return ObjectValue(client_list(chosen));
}

// "setup" on the chosen clients, changing nothing else of their records.
ObjectValue setup_only(rpc::BackendProtocol& backend, const BoundArgs& args, std::string_view field,
                       std::string_view value, std::string_view none_found) {
  ProductView view(backend, args, args[0]);
  const ObjectList& products = view.products(kNoProduct);
  const std::set<std::string> candidates = clients_with(view, field, value);
  if (candidates.empty()) {
    bulk_log().notice(fmt::runtime(none_found), view.product_id());
    return ObjectValue(Value(List{}));
  }
  const std::set<std::string> chosen = offered_among(view, candidates, "setupScript");
  // The list has at least one entry, since loading it raises an error otherwise. One type, taken
  // from the last version listed, is used for all chosen clients; request_record looks it up per
  // depot instead.
  const std::string product_type(products.back()->getType());
  List records;
  for (const std::string& client : chosen) {
    // Progress and result are left out on purpose of the update: a client whose last action failed
    // still shows "failed" beside the new request.
    records.emplace_back(Map{{"type", "ProductOnClient"},
                             {"productId", view.product_id()},
                             {"productType", product_type},
                             {"clientId", client},
                             {"actionRequest", "setup"}});
  }
  view.write("productOnClient_updateObjects", std::move(records));
  return ObjectValue(client_list(chosen));
}

void add(rpc::MethodRegistry& registry, std::string name, std::vector<rpc::Param> params, rpc::BlockingHandler handler) {
  MethodSpec spec{.name = std::move(name), .params = std::move(params)};
  // Turned off here because the methods called through the view do the checking under the caller's
  // context.
  spec.check_acl = false;
  spec.handler = std::move(handler);
  registry.add(rpc::deprecated(std::move(spec)));
}

}  // namespace

// The handlers capture the backend by reference, so it must outlive the registry entries made
// here.
void register_bulk_action_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  // Does not load the product versions, so an unknown product gives an empty list rather than an
  // error.
  add(registry, "getClientsWithOutdatedProduct", {{"productId"}}, [&backend](BoundArgs& args) {
    ProductView view(backend, args, args[0]);
    return ObjectValue(client_list(outdated_clients(view)));
  });
  add(registry, "setActionRequestWhereOutdated", {{"actionRequest"}, {"productId"}},
      [&backend](BoundArgs& args) { return where_outdated(backend, args, false); });
  add(registry, "setActionRequestWhereOutdatedWithDependencies", {{"actionRequest"}, {"productId"}},
      [&backend](BoundArgs& args) { return where_outdated(backend, args, true); });
  add(registry, "setupWhereNotInstalled", {{"productId"}},
      [&backend](BoundArgs& args) { return setup_where_not_installed(backend, args); });
  // The error text for a missing product ends in "found" here, unlike the shared one; callers see
  // the difference.
  add(registry, "updateWhereInstalled", {{"productId"}}, [&backend](BoundArgs& args) {
    return request_where_installed(backend, args, "No product with id '{}' found", "No clients with product {} installed.",
                                   "updateScript", "update");
  });
  add(registry, "uninstallWhereInstalled", {{"productId"}}, [&backend](BoundArgs& args) {
    return request_where_installed(backend, args, kNoProduct, "No clients have {} installed.", "uninstallScript",
                                   "uninstall");
  });
  add(registry, "setupWhereInstalled", {{"productId"}}, [&backend](BoundArgs& args) {
    return setup_only(backend, args, "installationStatus", "installed", "No clients have {} installed.");
  });
  // Selects by the result of the last action, not by the installation status, so a client that is
  // not installed but whose last action failed is included.
  add(registry, "setupWhereFailed", {{"productId"}}, [&backend](BoundArgs& args) {
    return setup_only(backend, args, "actionResult", "failed", "No clients have {} with installation status \"failed\".");
  });
}

// Constant initialisation makes the group usable from other static initialisers whatever their
// order. The extern declaration in the header gives this const object external linkage.
constinit const rpc::MethodGroup kAdminTasksGroup{.name = "RPCExtAdminTasksMixin",
                                                  .register_methods = &register_bulk_action_methods};

}  // namespace vozarerid::backend::bulk_actions
