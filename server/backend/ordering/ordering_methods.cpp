#include "server/backend/ordering/ordering_methods.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/objects/force_object.hpp"
#include "common/objects/object_registry.hpp"
#include "common/types/force.hpp"
#include "server/backend/acl/ace.hpp"
#include "server/backend/framework/rpc_cache.hpp"
#include "server/backend/objects/products/product_dependencies.hpp"
#include "server/backend/objects/products/products.hpp"
#include "server/backend/ordering/action_groups.hpp"
#include "server/backend/ordering/backend_reads.hpp"
#include "server/backend/ordering/lookups.hpp"

namespace vozarerid::backend::ordering {

namespace {

using kelm::objects::BaseObject;
using kelm::objects::ObjectPtr;
using kelm::objects::ObjectValue;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using rpc::BoundArgs;
using rpc::MethodSpec;

std::string client_product_key(const BaseObject& record) {
  return text_of(record, "clientId") + '\x1f' + text_of(record, "productId");
}

ObjectList product_on_clients_of(const Value& argument) {
  return kelm::objects::forceObjectClassList(argument, kelm::objects::get_object_type("ProductOnClient"));
}

using ClientGroups = std::vector<std::pair<std::string, std::vector<ProductActionGroup>>>;

ClientGroups action_groups(const acl::CallContext& context, rpc::BackendProtocol& backend, const ObjectList& records,
                           const ActionGroupOptions& options = {}) {
  BackendReads reads(backend, context);
  return get_product_action_groups(reads, records, options);
}

// ---- action sequences ----

ObjectValue generate_sequence(const acl::CallContext& context, rpc::BackendProtocol& backend, const Value& argument) {
  const ObjectList records = product_on_clients_of(argument);
  std::unordered_set<std::string> given;
  for (const auto& record : records) given.insert(client_product_key(*record));
  ObjectList sequence;
  for (const auto& [client, groups] : action_groups(context, backend, records)) {
    for (const auto& group : groups) {
      for (const auto& record : group.product_on_clients) {
        if (given.contains(client_product_key(*record))) sequence.push_back(record);
      }
    }
  }
  return ObjectValue(sequence);
}

ObjectValue add_dependencies(const acl::CallContext& context, rpc::BackendProtocol& backend, const Value& argument) {
  ObjectList all;
  for (const auto& [client, groups] : action_groups(context, backend, product_on_clients_of(argument))) {
    for (const auto& group : groups) all.insert(all.end(), group.product_on_clients.begin(), group.product_on_clients.end());
  }
  return ObjectValue(all);
}

ObjectValue update_with_dependencies(const acl::CallContext& context, rpc::BackendProtocol& backend, const Value& argument) {
  const ObjectList records = backend.registry().call(context, "productOnClient_addDependencies", List{argument}).objects();
  (void)backend.registry().call(context, "productOnClient_updateObjects", List{kelm::objects::serialize(records)});
  return ObjectValue(records);
}

ObjectValue objects_with_sequence(rpc::BackendProtocol& backend, BoundArgs& args) {
  const Value& attributes = args[0];
  const bool listed = attributes.is_list() && !attributes.as_list().empty();
  if (listed) {
    const auto names = kelm::types::forceStringList(attributes);
    if (std::find(names.begin(), names.end(), "actionSequence") == names.end()) {
      return backend.registry().call(args.context(), "productOnClient_getObjects", List{attributes}, args.keywords);
    }
  }
  const ObjectList records =
      backend.registry().call(args.context(), "productOnClient_getObjects", List{attributes}, args.keywords).objects();
  std::unordered_map<std::string, Value> stored;
  for (const auto& record : records) stored.emplace(client_product_key(*record), record->get("actionRequest"));

  ActionGroupOptions options;
  if (backend.method_settings().product_dependency_log) options.debug_log = "poc_seq";
  List sequence;
  for (const auto& [client, groups] : action_groups(args.context(), backend, records, options)) {
    std::int64_t number = 0;
    for (const auto& group : groups) {
      ++number;
      for (const auto& record : group.product_on_clients) {
        const auto request = stored.find(client_product_key(*record));
        if (request == stored.end() || !request->second.is_string() || request->second.as_string().empty()) continue;
        record->set("actionRequest", request->second);
        if (request->second.as_string() == "none") record->set("actionSequence", std::int64_t{-1});
        Map form = record->serialize();
        const Value* priority = group.priorities.find(text_of(*record, "productId"));
        form.insert_or_assign("actionGroup", number);
        form.insert_or_assign("actionGroupPriority", group.priority);
        form.insert_or_assign("actionPriority", priority == nullptr ? Value() : *priority);
        sequence.emplace_back(std::move(form));
      }
    }
  }
  return ObjectValue(Value(std::move(sequence)));
}

ObjectValue client_action_groups(const acl::CallContext& context, rpc::BackendProtocol& backend, const Value& client_argument) {
  const std::string client_id = kelm::types::forceHostId(client_argument);
  const ObjectList records =
      backend.registry().call(context, "productOnClient_getObjects", List{Value()}, Map{{"clientId", client_id}}).objects();
  List result;
  for (const auto& [client, groups] : action_groups(context, backend, records)) {
    if (client != client_id) continue;
    for (const auto& group : groups) {
      List requested;
      for (const auto& record : group.product_on_clients) {
        const std::string request = text_of(*record, "actionRequest");
        if (request.empty() || request == "none") continue;
        requested.emplace_back(record->to_hash());
      }
      if (requested.empty()) continue;
      Map dependencies;
      for (const auto& [product, list] : group.dependencies) {
        List maps;
        for (const auto& dependency : list) maps.emplace_back(dependency->to_hash());
        dependencies.insert_or_assign(product, std::move(maps));
      }
      result.emplace_back(Map{{"priority", group.priority},
                              {"product_on_clients", std::move(requested)},
                              {"priorities", group.priorities},
                              {"dependencies", std::move(dependencies)},
                              {"sort_log", List(group.sort_log.begin(), group.sort_log.end())}});
    }
  }
  return ObjectValue(Value(std::move(result)));
}

// ---- product ordering ----

// True when the caller's entries of `method` restrict nothing: no "self" entry, no attribute
// lists. Takes the entries, so their permission errors end the call.
bool entries_unrestricted(const acl::CallContext& context, const rpc::BackendProtocol& backend, std::string_view method) {
  bool unrestricted = true;
  for (const acl::RPCACE& entry : backend.get_ace(context, method)) {
    if (entry.type == acl::AceType::self || !entry.allowed_attributes.empty() || !entry.denied_attributes.empty()) {
      unrestricted = false;
    }
  }
  return unrestricted;
}

// Takes the caller's entries of every read of the ordering; the shared cache serves only callers
// that those entries restrict in nothing.
bool ordering_cacheable(const acl::CallContext& context, const rpc::BackendProtocol& backend) {
  bool unrestricted = true;
  for (std::string_view method : kOrderingReadMethods) {
    if (!entries_unrestricted(context, backend, method)) unrestricted = false;
  }
  return unrestricted;
}

// Each action with the product attribute holding its script, in the order they are tried.
constexpr std::pair<std::string_view, std::string_view> kScriptActions[] = {
    {"setup", "setupScript"}, {"update", "updateScript"}, {"always", "alwaysScript"},
    {"once", "onceScript"},   {"custom", "customScript"}, {"uninstall", "uninstallScript"}};

// What the ordering and its engine read of products and of products on depots (the class comes
// with every read): the other columns, long texts among them, are never looked at, so they are not
// read nor turned into objects.
const std::vector<std::string> kOrderedProductColumns{"id",           "productVersion", "packageVersion",
                                                      "priority",     "setupScript",    "updateScript",
                                                      "alwaysScript", "onceScript",     "customScript",
                                                      "uninstallScript"};
const std::vector<std::string> kOrderedOnDepotColumns{"productId", "productVersion", "packageVersion", "depotId",
                                                      "productType"};

// The family's objects under the caller's entries of its getObjects, with only these columns.
ObjectList read_columns(rpc::BackendProtocol& backend, const acl::CallContext& context,
                        const rpc::ObjectTypeDescriptor& type, const std::vector<std::string>& columns, Map filter) {
  return rpc::read_family_objects(backend, type, backend.get_ace(context, type.method("getObjects")), columns, filter);
}

ObjectValue product_ordering(rpc::BackendProtocol& backend, const BoundArgs& args) {
  const Value& algorithm = args[1];
  if (!algorithm.is_null()) {
    const std::string name = kelm::types::to_text(algorithm);
    if (!name.empty() && name != "algorithm1") {
      throw kelm::exceptions::ValueError(fmt::format("Invalid sort algorithm '{}'", name));
    }
  }
  const std::string depot_id = kelm::types::to_text(args[0]);
  const ObjectList localboot_products = read_columns(backend, args.context(), product_family(), kOrderedProductColumns,
                                                     Map{{"type", "LocalbootProduct"}});
  // Product id to its versions, the first read of each version kept; the texts live in the
  // objects read above.
  std::unordered_map<std::string_view, std::vector<const BaseObject*>> products;
  products.reserve(localboot_products.size());
  for (const auto& product : localboot_products) {
    std::vector<const BaseObject*>& versions = products[text_of(*product, "id")];
    versions.push_back(product.get());
  }
  auto find_product = [&](const BaseObject& record) -> const BaseObject* {
    const auto versions = products.find(text_of(record, "productId"));
    if (versions == products.end()) return nullptr;
    const std::string& product_version = text_of(record, "productVersion");
    const std::string& package_version = text_of(record, "packageVersion");
    for (const BaseObject* product : versions->second) {
      if (text_of(*product, "productVersion") == product_version &&
          text_of(*product, "packageVersion") == package_version) {
        return product;
      }
    }
    return nullptr;
  };
  const auto& record_class = kelm::objects::get_object_type("ProductOnClient");
  std::vector<std::string_view> not_sorted;
  ObjectList records;
  const ObjectList on_depot = read_columns(backend, args.context(), product_on_depot_family(), kOrderedOnDepotColumns,
                                           Map{{"depotId", depot_id}, {"productType", "LocalbootProduct"}});
  not_sorted.reserve(on_depot.size());
  records.reserve(on_depot.size());
  for (const auto& record : on_depot) {
    const BaseObject* product = find_product(*record);
    if (product == nullptr) continue;
    const std::string& product_id = text_of(*record, "productId");
    not_sorted.push_back(product_id);
    for (const auto& [action, script] : kScriptActions) {
      if (text_of(*product, script).empty()) continue;
      // The records differ in product, type and request only: after the first, each starts as a
      // copy of it, which spares building and forcing the rest again.
      if (records.empty()) {
        records.push_back(std::make_shared<BaseObject>(record_class.construct({{"productId", product_id},
                                                                                {"productType", record->get("productType")},
                                                                                {"clientId", depot_id},
                                                                                {"installationStatus", "not_installed"},
                                                                                {"actionRequest", std::string(action)}})));
      } else {
        auto copy = std::make_shared<BaseObject>(*records.front());
        copy->set("productId", Value(product_id));
        copy->set("productType", record->get("productType"));
        copy->set("actionRequest", Value(std::string(action)));
        records.push_back(std::move(copy));
      }
      break;
    }
  }
  std::sort(not_sorted.begin(), not_sorted.end());
  // The engine reads these products and products on the depot again under the same entries;
  // where no entry restricts columns, rows or filters, it takes the records read here instead.
  // The records are the call's own: the engine's answer takes them over. Only the order is
  // answered, so the groups need no sort logs.
  ActionGroupOptions options;
  options.records_owned = true;
  options.sort_logs = false;
  if (entries_unrestricted(args.context(), backend, "product_getObjects") && entries_unrestricted(args.context(), backend, "productOnDepot_getObjects")) {
    options.known_products = localboot_products;
    options.known_products_on_depots = on_depot;
  }
  List sorted;
  sorted.reserve(records.size());
  for (const auto& [client, groups] : action_groups(args.context(), backend, records, options)) {
    for (const auto& group : groups) {
      for (const auto& record : group.product_on_clients) sorted.emplace_back(record->get("productId"));
    }
  }
  List unsorted;
  unsorted.reserve(not_sorted.size());
  for (std::string_view id : not_sorted) unsorted.emplace_back(std::string(id));
  return ObjectValue(Value(Map{{"not_sorted", std::move(unsorted)}, {"sorted", std::move(sorted)}}));
}

}  // namespace

void register_action_sequence_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  // Checked by the reads inside.
  MethodSpec generate{.name = "productOnClient_generateSequence", .params = {{"productOnClients"}}};
  generate.check_acl = false;
  generate.handler = [&backend](BoundArgs& args) { return generate_sequence(args.context(), backend, args[0]); };
  registry.add(std::move(generate));

  MethodSpec add{.name = "productOnClient_addDependencies", .params = {{"productOnClients"}}};
  add.handler = [&backend](BoundArgs& args) { return add_dependencies(args.context(), backend, args[0]); };
  registry.add(std::move(add));

  // Checked by the two methods it calls.
  MethodSpec update{.name = "productOnClient_updateObjectsWithDependencies", .params = {{"productOnClients"}}};
  update.check_acl = false;
  update.handler = [&backend](BoundArgs& args) { return update_with_dependencies(args.context(), backend, args[0]); };
  registry.add(std::move(update));

  // Both read under the entries of productOnClient_getObjects.
  MethodSpec sequence{.name = "productOnClient_getObjectsWithSequence", .params = {{"attributes", Value()}}};
  sequence.keywords = "filter";
  sequence.check_acl = false;
  sequence.handler = [&backend](BoundArgs& args) { return objects_with_sequence(backend, args); };
  registry.add(std::move(sequence));

  MethodSpec groups{.name = "productOnClient_getActionGroups", .params = {{"clientId"}}};
  groups.check_acl = false;
  groups.handler = [&backend](BoundArgs& args) { return client_action_groups(args.context(), backend, args[0]); };
  registry.add(std::move(groups));
}

void register_product_ordering_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  MethodSpec ordering{.name = "getProductOrdering", .params = {{"depotId"}, {"sortAlgorithm", Value()}}};
  ordering.check_acl = false;
  ordering.use_cache = std::string(rpc::kProductOrderingCache);
  ordering.use_cache_if = [&backend](const acl::CallContext& context) { return ordering_cacheable(context, backend); };
  ordering.handler = [&backend](BoundArgs& args) { return product_ordering(backend, args); };
  registry.add(std::move(ordering));
}

namespace {

void register_product_dependency_group(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  rpc::register_product_dependency_methods(backend, registry);
  register_product_ordering_methods(backend, registry);
}

void register_product_on_client_group(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  rpc::register_product_on_client_methods(backend, registry);
  register_action_sequence_methods(backend, registry);
}

}  // namespace

constinit const rpc::MethodGroup kProductDependencyGroup{.name = "RPCProductDependencyMixin",
                                                         .register_methods = &register_product_dependency_group};
constinit const rpc::MethodGroup kProductOnClientGroup{.name = "RPCProductOnClientMixin",
                                                       .register_methods = &register_product_on_client_group};

}  // namespace vozarerid::backend::ordering
