/*
 * Puts the ordering engine behind RPC methods: client records come back in execution order, a
 * depot's localboot products in dependency order. The sequence methods take or fetch records, pass
 * them through `action_groups`, then flatten or filter the groups it returns. Input and result are
 * matched by client and product id, because the engine may add records that dependencies call for.
 * The product ordering reads the depot itself, makes requests for the products that have a script
 * and shares its store with the engine. The two method groups at the end join these methods with
 * those for the underlying records.
 */
#include "server/backend/ordering/ordering_methods.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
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

// The separator keeps pairs apart that plain joining would merge: "ab" with "c" and "a" with "bc"
// give different keys. A field that holds no text counts as empty.
std::string client_product_key(const BaseObject& record) {
  return text_of(record, "clientId") + '\x1f' + text_of(record, "productId");
}

// Callers may pass plain maps, as a JSON request does; they become ProductOnClient objects here,
// before the engine sees them.
ObjectList product_on_clients_of(const Value& argument) {
  return kelm::objects::forceObjectClassList(argument, kelm::objects::get_object_type("ProductOnClient"));
}

using ClientGroups = std::vector<std::pair<std::string, std::vector<ProductActionGroup>>>;

// Each call gets its own store and reads bound to the caller's context, so records read under one
// caller's entries do not reach another call. The `false` tells the engine that the store holds
// nothing read beforehand.
ClientGroups action_groups(const acl::CallContext& context, rpc::BackendProtocol& backend, const ObjectList& records,
                           const ActionGroupOptions& options = {}) {
  BackendReads reads(backend, context);
  RecordStore store;
  return get_product_action_groups(reads, store, false, records, options);
}

// ---- action sequences ----

ObjectValue generate_sequence(const acl::CallContext& context, rpc::BackendProtocol& backend, const Value& argument) {
  const ObjectList records = product_on_clients_of(argument);
  // The engine's groups also hold records added for dependencies, so the given keys are noted
  // first and the result is filtered by them. Positions are not renumbered: if only a is given and
  // it needs b, b takes place 0 and is dropped, and a is returned with place 1.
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

// Joins the groups in the engine's order, client after client. A given record that the engine left
// out, such as one whose product the depot lacks, is missing here too.
ObjectValue add_dependencies(const acl::CallContext& context, rpc::BackendProtocol& backend, const Value& argument) {
  ObjectList all;
  for (const auto& [client, groups] : action_groups(context, backend, product_on_clients_of(argument))) {
    for (const auto& group : groups) all.insert(all.end(), group.product_on_clients.begin(), group.product_on_clients.end());
  }
  return ObjectValue(all);
}

// Calls both methods through the registry, not the functions above, so that each is checked under
// its own name. A caller refused the first one fails before anything is written.
ObjectValue update_with_dependencies(const acl::CallContext& context, rpc::BackendProtocol& backend, const Value& argument) {
  const ObjectList records = backend.registry().call(context, "productOnClient_addDependencies", List{argument}).objects();
  (void)backend.registry().call(context, "productOnClient_updateObjects", List{kelm::objects::serialize(records)});
  // These are the records as computed, not read back after the write.
  return ObjectValue(records);
}

ObjectValue objects_with_sequence(rpc::BackendProtocol& backend, BoundArgs& args) {
  const Value& attributes = args[0];
  // Only a nonempty list can opt out of the sequence. Null and an empty list go on to the ordering
  // below; a list without "actionSequence" gets the plain records and costs no engine run.
  const bool listed = attributes.is_list() && !attributes.as_list().empty();
  if (listed) {
    const auto names = kelm::types::forceStringList(attributes);
    if (std::find(names.begin(), names.end(), "actionSequence") == names.end()) {
      return backend.registry().call(args.context(), "productOnClient_getObjects", List{attributes}, args.keywords);
    }
  }
  const ObjectList records =
      backend.registry().call(args.context(), "productOnClient_getObjects", List{attributes}, args.keywords).objects();
  // Noted before the engine runs, so that the loop below can put the stored request back whatever
  // the engine's records carry by then. The keys also tell stored records from those added for
  // dependencies.
  std::unordered_map<std::string, Value> stored;
  for (const auto& record : records) stored.emplace(client_product_key(*record), record->get("actionRequest"));

  ActionGroupOptions options;
  if (backend.method_settings().product_dependency_log) options.debug_log = "poc_seq";
  List sequence;
  for (const auto& [client, groups] : action_groups(args.context(), backend, records, options)) {
    // Group numbers start at 1 again for each client. A group is counted even if all its records
    // are skipped below, so the numbers returned can have gaps.
    std::int64_t number = 0;
    for (const auto& group : groups) {
      ++number;
      for (const auto& record : group.product_on_clients) {
        const auto request = stored.find(client_product_key(*record));
        // Skips records that are not stored but were added for a dependency, and stored ones
        // without a request. The request also counts as missing when the caller's attribute list
        // did not include it.
        if (request == stored.end() || !request->second.is_string() || request->second.as_string().empty()) continue;
        record->set("actionRequest", request->second);
        // Whatever place the engine gave it, a record with nothing to do is reported with -1. This
        // has to happen before the record is serialized.
        if (request->second.as_string() == "none") record->set("actionSequence", std::int64_t{-1});
        Map form = record->serialize();
        const Value* priority = group.priorities.find(text_of(*record, "productId"));
        form.insert_or_assign("actionGroup", number);
        form.insert_or_assign("actionGroupPriority", group.priority);
        // A product for which the group holds no priority gets null; the key is present either
        // way.
        form.insert_or_assign("actionPriority", priority == nullptr ? Value() : *priority);
        sequence.emplace_back(std::move(form));
      }
    }
  }
  return ObjectValue(Value(std::move(sequence)));
}

ObjectValue client_action_groups(const acl::CallContext& context, rpc::BackendProtocol& backend, const Value& client_argument) {
  // The id is forced once, and the same text serves as the filter and for picking the client's
  // groups below.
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
        // Goes by the request the record carries after the engine ran, so products added for a
        // dependency stay in: if a is stored for setup and needs b, both b and a are listed.
        // productOnClient_getObjectsWithSequence would list only a.
        if (request.empty() || request == "none") continue;
        requested.emplace_back(record->to_hash());
      }
      // A group left without requested actions is dropped as a whole, along with its dependencies.
      if (requested.empty()) continue;
      // Takes over all dependencies of the group, including those of products whose records were
      // filtered out above.
      Map dependencies;
      for (const auto& [product, list] : group.dependencies) {
        List maps;
        for (const auto& dependency : list) maps.emplace_back(dependency->to_hash());
        dependencies.insert_or_assign(product, std::move(maps));
      }
      // The keys come out in the order written here, so moving a line changes the layout of the
      // answer.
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
  return !entries_restrict(backend.get_ace(context, method));
}

// Takes the caller's entries of every read of the ordering; the shared cache serves only callers
// that those entries restrict in nothing.
bool ordering_cacheable(const acl::CallContext& context, const rpc::BackendProtocol& backend) {
  // The loop goes on after the first restricted method on purpose: a right missing for a later
  // method must still end the call with its permission error.
  bool unrestricted = true;
  for (std::string_view method : kOrderingReadMethods) {
    if (!entries_unrestricted(context, backend, method)) unrestricted = false;
  }
  return unrestricted;
}

// Joins the depot's products with their product records, orders those with a script as if they
// were requested on a client named like the depot, and returns both the plain and the ordered list
// of ids.
ObjectValue product_ordering(rpc::BackendProtocol& backend, const BoundArgs& args) {
  const Value& algorithm = args[1];
  // Null and empty text select the default. Another unknown name is refused before anything is
  // read.
  if (!algorithm.is_null()) {
    const std::string name = kelm::types::to_text(algorithm);
    if (!name.empty() && name != "algorithm1") {
      throw kelm::exceptions::ValueError(fmt::format("Invalid sort algorithm '{}'", name));
    }
  }
  const std::string depot_id = kelm::types::to_text(args[0]);
  BackendReads reads(backend, args.context());
  // The engine asks for the dependencies of every product ordered.
  reads.read_all_dependencies(true);
  RecordStore store;
  // Reads all versions, including ones the depot does not hold; the depot's records pick the right
  // one below.
  reads.read_products(store, Map{{"type", "LocalbootProduct"}});
  // Product number to the positions of its versions in the store, in the order read.
  std::vector<std::vector<std::uint32_t>> versions(store.product_count());
  for (std::size_t i = 0; i < store.products.size(); ++i) {
    versions[store.products[i].id].push_back(static_cast<std::uint32_t>(i));
  }
  // Finds the product of exactly the version and package version on the depot. The depot read may
  // add product numbers after `versions` was sized, so the range check must come before the index;
  // such a number has no localboot product among those read. The pointer leads into the store, so
  // use it before further products are read.
  auto find_product = [&](const OnDepotRecord& record) -> const ProductRecord* {
    if (record.product >= versions.size()) return nullptr;
    for (std::uint32_t position : versions[record.product]) {
      const ProductRecord& product = store.products[position];
      if (product.product_version == record.product_version && product.package_version == record.package_version) {
        return &product;
      }
    }
    return nullptr;
  };
  // The records from this position on are the ones the next read appends; the loop below looks at
  // no others.
  const std::size_t first_on_depot = store.on_depots.size();
  reads.read_products_on_depots(store, Map{{"depotId", depot_id}, {"productType", "LocalbootProduct"}});
  // Each product's request as the client record of the depot would hold it: its texts forced as
  // that record's fields force them, each distinct text once. Product ids read above are kept as
  // they are when the record forces them as the read did.
  const auto& record_class = kelm::objects::get_object_type("ProductOnClient");
  const auto& on_depot_class = kelm::objects::get_object_type("ProductOnDepot");
  auto field_of = [](const kelm::objects::ObjectClass& cls, std::string_view name) { return *cls.field_index(name); };
  const std::size_t product_field = field_of(record_class, "productId");
  const auto& record_product = record_class.fields()[product_field];
  const auto& read_product = on_depot_class.fields()[field_of(on_depot_class, "productId")];
  // A setter could change the id in a way that cannot be compared here, so one on either class
  // rules the shortcut out.
  const bool ids_as_read = record_product.setter == nullptr && read_product.setter == nullptr &&
                           record_product.force == read_product.force;
  // One scratch record serves all values: `forced` writes a field, reads back what the field made
  // of it and interns that text before a later write replaces it. A result that is not text
  // becomes the empty text.
  BaseObject forcing(record_class);
  auto forced = [&](std::string_view field, const Value& value) {
    const std::size_t index = field_of(record_class, field);
    forcing.set(index, value);
    const Value& result = forcing.value(index);
    return result.is_string() ? store.intern(result.as_string()) : kEmptyText;
  };
  std::unordered_map<TextId, TextId> forced_types;
  std::array<TextId, std::size(kScriptActions)> forced_requests;
  // `forced` answers a missing text with kEmptyText, which leaves kNullText free to mark actions
  // not forced yet.
  forced_requests.fill(kNullText);
  std::string client_id;
  TextId not_installed = kEmptyText;
  std::vector<ProductRequest> requests;
  std::vector<ProductIndex> not_sorted;
  requests.reserve(store.on_depots.size() - first_on_depot);
  not_sorted.reserve(store.on_depots.size() - first_on_depot);
  for (std::size_t i = first_on_depot; i < store.on_depots.size(); ++i) {
    const OnDepotRecord& record = store.on_depots[i];
    const ProductRecord* product = find_product(record);
    if (product == nullptr) continue;
    // Despite the name, this list takes all products found, also those that are sorted: for a, b
    // and c where a needs b, it is a, b, c and the sorted list is b, a, c.
    not_sorted.push_back(record.product);
    // A product without a script is listed but not ordered. The check also guards the bit search
    // below, which ends only at a set bit: scripts 6 (binary 110) fails at bit 0 and stops at
    // action 1.
    if (product->scripts == 0) continue;
    if (requests.empty()) {
      // As the first record would be built: the client first, then the rest.
      client_id = store.text(forced("clientId", Value(depot_id)));
      not_installed = forced("installationStatus", Value("not_installed"));
    }
    // The first action with a script, in the order of kScriptActions.
    std::size_t action = 0;
    while ((product->scripts & (1u << action)) == 0) ++action;
    ProductIndex product_id = record.product;
    // Forcing may yield another text, and with it another product number, so the request uses the
    // number of the forced id.
    if (!ids_as_read) product_id = store.product_index(forced("productId", Value(store.product_id(record.product))));
    // The first record of a type reserves the slot and fills it; later ones of that type reuse the
    // text.
    auto [type, fresh] = forced_types.try_emplace(record.product_type, kEmptyText);
    if (fresh) {
      type->second = forced("productType", record.product_type == kNullText ? Value() : Value(store.text(record.product_type)));
    }
    if (forced_requests[action] == kNullText) {
      forced_requests[action] = forced("actionRequest", Value(std::string(kScriptActions[action])));
    }
    requests.push_back({.product = product_id,
                        .product_type = type->second,
                        .action_request = forced_requests[action],
                        .installation_status = not_installed});
  }
  // Product numbers do not follow the alphabet, so the ids themselves are compared. The requests
  // keep the order in which they were read.
  std::sort(not_sorted.begin(), not_sorted.end(),
            [&](ProductIndex a, ProductIndex b) { return store.product_id(a) < store.product_id(b); });
  // The engine reads these products and products on the depot again under the same entries;
  // where no entry restricts columns, rows or filters, it takes the records read here instead.
  const bool known = entries_unrestricted(args.context(), backend, "product_getObjects") &&
                     entries_unrestricted(args.context(), backend, "productOnDepot_getObjects");
  List sorted;
  sorted.reserve(requests.size());
  // Can yield more products than were requested: a netboot product that a localboot product
  // requires is listed too. The reserved size is therefore only a starting point.
  for (ProductIndex product : get_product_order(reads, store, known, client_id, requests)) {
    sorted.emplace_back(store.product_id(product));
  }
  List unsorted;
  unsorted.reserve(not_sorted.size());
  for (ProductIndex id : not_sorted) unsorted.emplace_back(store.product_id(id));
  return ObjectValue(Value(Map{{"not_sorted", std::move(unsorted)}, {"sorted", std::move(sorted)}}));
}

}  // namespace

// The handlers hold a reference to `backend`, which must outlive the registry that keeps them.
void register_action_sequence_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  // Checked by the reads inside.
  MethodSpec generate{.name = "productOnClient_generateSequence", .params = {{"productOnClients"}}};
  generate.check_acl = false;
  // Computes an order and stores nothing.
  generate.changes_state = false;
  generate.handler = [&backend](BoundArgs& args) { return generate_sequence(args.context(), backend, args[0]); };
  registry.add(std::move(generate));

  // Returns the records with their dependencies and stores nothing.
  MethodSpec add{.name = "productOnClient_addDependencies", .params = {{"productOnClients"}}, .changes_state = false};
  // Unlike its neighbours this method keeps the default access check, so the caller needs the
  // right to its name as well as to the reads inside.
  add.handler = [&backend](BoundArgs& args) { return add_dependencies(args.context(), backend, args[0]); };
  registry.add(std::move(add));

  // Checked by the two methods it calls.
  MethodSpec update{.name = "productOnClient_updateObjectsWithDependencies", .params = {{"productOnClients"}}};
  update.check_acl = false;
  update.handler = [&backend](BoundArgs& args) { return update_with_dependencies(args.context(), backend, args[0]); };
  registry.add(std::move(update));

  // Both read under the entries of productOnClient_getObjects.
  MethodSpec sequence{.name = "productOnClient_getObjectsWithSequence", .params = {{"attributes", Value()}}};
  // Further keyword arguments are collected as the filter and passed on unchanged to
  // productOnClient_getObjects.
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
  // Asked before a stored answer is served. A caller without one of the read rights gets the
  // permission error here, even when the answer is in the cache.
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

// The extern declaration in the header gives this constant external linkage. It is initialized at
// compile time, so static initializers elsewhere can use it whatever their order.
constinit const rpc::MethodGroup kProductDependencyGroup{.name = "RPCProductDependencyMixin",
                                                         .register_methods = &register_product_dependency_group};
constinit const rpc::MethodGroup kProductOnClientGroup{.name = "RPCProductOnClientMixin",
                                                       .register_methods = &register_product_on_client_group};

}  // namespace vozarerid::backend::ordering
