/*
 * Builds the table of older API methods that deal with products and implements them on top of the
 * newer object methods. A handler reads its positional arguments, turns them into filters or
 * object maps, runs methods such as product_getObjects or productOnDepot_createObjects through the
 * backend and reshapes the answer. Product data comes from two kinds of object, the product and
 * its entry on a depot, which are matched by product id, product version and package version.
 * Handlers keep no state between calls; the order of a method's parameter list is the contract
 * with the handler that indexes it.
 */
#include "server/backend/objects/legacy_methods/legacy_products.hpp"

#include <fmt/format.h>

#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/exceptions/errors.hpp"
#include "common/types/force.hpp"

namespace vozarerid::backend::legacy_methods {

namespace {

using kelm::exceptions::BackendMissingDataError;

// Used where a result is needed as one plain Value; code that wants objects or maps goes to `call`
// or `call_maps` directly. `params` are positional, while filters travel by name in `keywords`.
Value run_product(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, std::string_view method, List params = {},
                  Map keywords = {}) {
  return kelm::objects::to_value(call(backend, args, method, std::move(params), std::move(keywords)));
}

// The given list, or none for null, "" and [].
Value list_or_none(const Value& value) {
  // A single id is wrapped, so "d1" becomes ["d1"] and callers can use as_list after one null
  // check. Null means that no depots were named, and each caller picks its own default for that.
  if (!given(value) || (value.is_list() && value.as_list().empty())) return Value();
  return value.is_list() ? value : Value(List{value});
}

std::string versions_key(const Value& id, const Value& product_version, const Value& package_version) {
  // The separator keeps neighbouring parts from running together: versions "1" and "12" would
  // otherwise give the same key as versions "11" and "2".
  return kelm::types::to_text(id) + '\x1f' + kelm::types::to_text(product_version) + '\x1f' +
         kelm::types::to_text(package_version);
}

[[noreturn]] void missing_version(const Map& entry) {
  // `entry` is a product-on-depot map, so the message names the versions that the depot refers to.
  // As the function doesn't return, callers can use the looked-up product right after their check.
  throw BackendMissingDataError(fmt::format("Product with id '{}', productVersion '{}', packageVersion '{}' not found",
                                            text_or_empty(entry, "productId"), text_or_empty(entry, "productVersion"),
                                            text_or_empty(entry, "packageVersion")));
}

// ---- locks ----

void set_locked(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, bool locked) {
  // Reads the matching depot entries, changes one field in each and writes them back together. The
  // filter narrows only the read; the update goes by the entries themselves.
  Map filter{{"productId", args[0]}};
  // With no depots named, the filter holds just the product id and the change reaches whichever
  // depots have the product.
  if (Value depots = list_or_none(args[1]); !depots.is_null()) filter.insert_or_assign("depotId", std::move(depots));
  List entries;
  for (Map& entry : call_maps(backend, args, "productOnDepot_getObjects", {}, std::move(filter))) {
    entry.insert_or_assign("locked", locked);
    entries.emplace_back(std::move(entry));
  }
  // No match is an error and nothing is written. A depot list that matches in part passes: the
  // depots without the product are left alone.
  if (entries.empty()) {
    throw BackendMissingDataError(
        fmt::format("Product '{}' not found on given depots", kelm::types::to_text(args[0])));
  }
  run_product(backend, args, "productOnDepot_updateObjects", List{Value(std::move(entries))});
}

Value lock_product(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  set_locked(backend, args, true);
  return Value();
}

Value unlock_product(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  set_locked(backend, args, false);
  return Value();
}

Value product_locks(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  // Groups the locked depot entries by product, giving product id to list of depot ids. Products
  // without a lock don't appear, so no locks at all gives an empty map.
  Map filter{{"locked", true}};
  if (Value depots = list_or_none(args[0]); !depots.is_null()) filter.insert_or_assign("depotId", std::move(depots));
  Map locks;
  for (const Map& entry : call_maps(backend, args, "productOnDepot_getObjects", {}, std::move(filter))) {
    Value& depots = locks[text_or_empty(entry, "productId")];
    // The subscript leaves a null for a product met for the first time, which must become a list
    // before as_list is used. With 'a' locked on d1 and d2, the first entry makes [d1] and the
    // second [d1, d2].
    if (depots.is_null()) depots = Value(List{});
    depots.as_list().push_back(entry.at("depotId"));
  }
  return Value(std::move(locks));
}

// ---- creation ----

// Parameters of createProduct after `productType`, in order.
enum CreateParam : std::size_t {
  // The values double as argument positions, from 0 for kProductId to 16 for kDepotIds. They must
  // follow the order in create_params, or the handlers below would read the wrong argument without
  // any error.
  kProductId,
  kName,
  kProductVersion,
  kPackageVersion,
  kLicenseRequired,
  kSetupScript,
  kUninstallScript,
  kUpdateScript,
  kAlwaysScript,
  kOnceScript,
  kPriority,
  kDescription,
  kAdvice,
  kProductClassNames,
  kPxeConfigTemplate,
  kWindowsSoftwareIds,
  kDepotIds,
};

// `at(i)` is the argument of createProduct's parameter i (after the type).
template <typename At>
void create_product(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, const Value& product_type, At at) {
  // The type is checked before anything is written, so an unknown type leaves no product behind.
  // The forced class name, such as LocalbootProduct, then serves both the product and its depot
  // entries.
  const std::string type = kelm::types::forceProductType(product_type);
  Map product{{"type", type}};
  // Pairs a position with the attribute name that the product object uses, which differs from the
  // parameter name for productId, stored as "id". The order of the pairs is free, since `at` goes
  // by index.
  for (auto [index, name] : {std::pair{kProductId, "id"}, {kName, "name"}, {kProductVersion, "productVersion"},
                             {kPackageVersion, "packageVersion"}, {kLicenseRequired, "licenseRequired"},
                             {kSetupScript, "setupScript"}, {kUninstallScript, "uninstallScript"},
                             {kUpdateScript, "updateScript"}, {kAlwaysScript, "alwaysScript"},
                             {kOnceScript, "onceScript"}, {kPriority, "priority"}, {kDescription, "description"},
                             {kAdvice, "advice"}, {kWindowsSoftwareIds, "windowsSoftwareIds"}}) {
    product.insert_or_assign(name, at(index));
  }
  // The template is an attribute of netboot products here, so for other types it isn't even asked
  // for.
  if (type == "NetbootProduct") product.insert_or_assign("pxeConfigTemplate", at(kPxeConfigTemplate));
  run_product(backend, args, "product_createObjects", List{Value(List{Value(product)})});

  Value depots = list_or_none(at(kDepotIds));
  // Without named depots the product is put on every host that the KelmDepotserver filter returns.
  // This differs from products_hash, whose default comes from getDepotIds_list.
  if (depots.is_null()) depots = run_product(backend, args, "host_getIdents", List{"str"}, Map{{"type", "KelmDepotserver"}});
  // The depot entries get the forced forms of id and versions, so a product created as "Local" is
  // entered on the depots as "local".
  const std::string product_id = kelm::types::forceProductId(at(kProductId));
  const std::string product_version = kelm::types::forceProductVersion(at(kProductVersion));
  const std::string package_version = kelm::types::forcePackageVersion(at(kPackageVersion));
  List entries;
  for (const Value& depot : depots.as_list()) {
    entries.emplace_back(Map{{"type", "ProductOnDepot"},
                             {"productId", product_id},
                             {"productType", type},
                             {"productVersion", product_version},
                             {"packageVersion", package_version},
                             {"depotId", depot}});
  }
  // With no depots to serve, the product is still created but no depot entry is written.
  if (!entries.empty()) run_product(backend, args, "productOnDepot_createObjects", List{Value(std::move(entries))});
}

Value create_product_method(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  // The type sits at position 0, so the rest is shifted by one: kProductId (0) reads args[1] and
  // kDepotIds (16) reads args[17].
  create_product(backend, args, args[0], [&args](std::size_t index) -> const Value& { return args[index + 1]; });
  return Value();
}

Value create_localboot_product(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  // Static because the lambda returns a reference, which must stay valid after the lambda has
  // ended.
  static const Value kNoTemplate("");
  create_product(backend, args, Value("localboot"), [&args](std::size_t index) -> const Value& {
    if (index == kPxeConfigTemplate) return kNoTemplate;
    // This method has no template parameter, so positions after it move down by one:
    // kWindowsSoftwareIds (15) reads args[14] and kDepotIds (16) reads args[15]. Positions before
    // the template are unchanged.
    return args[index < kPxeConfigTemplate ? index : index - 1];
  });
  return Value();
}

Value create_netboot_product(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  // The parameter list includes the template but no type, so it matches CreateParam position for
  // position.
  create_product(backend, args, Value("netboot"), [&args](std::size_t index) -> const Value& { return args[index]; });
  return Value();
}

// ---- product maps ----

Value product_hash(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const std::string product_id = kelm::types::to_text(args[0]);
  // Without a depot there is nothing to select a version by, so the first product returned for the
  // id is used, whatever its version.
  if (!given(args[1])) {
    const ObjectList products = call(backend, args, "product_getObjects", {}, Map{{"id", args[0]}}).objects();
    if (products.empty()) throw BackendMissingDataError(fmt::format("No product with id '{}' found", product_id));
    return Value(product_to_hash(*products.front()));
  }
  // With a depot the lookup takes two steps: the depot entry tells which versions are installed
  // there, then the product is fetched by id and those versions. If d2 holds 'a' in 2.0-1, the
  // answer is that version even when 1.0-1 exists too.
  const std::vector<Map> entries =
      call_maps(backend, args, "productOnDepot_getObjects", {}, Map{{"productId", args[0]}, {"depotId", args[1]}});
  if (entries.empty()) {
    throw BackendMissingDataError(fmt::format("No product with id '{}' on depot '{}' found", product_id,
                                              kelm::types::to_text(args[1])));
  }
  const Map& entry = entries.front();
  const ObjectList products =
      call(backend, args, "product_getObjects", {},
           Map{{"id", args[0]}, {"productVersion", entry.at("productVersion")}, {"packageVersion", entry.at("packageVersion")}})
          .objects();
  // The depot entry exists but its product doesn't, which is reported differently from a product
  // that isn't on the depot.
  if (products.empty()) missing_version(entry);
  return Value(product_to_hash(*products.front()));
}

Map products_hash(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, const Value& depot_ids_arg) {
  Value depots = list_or_none(depot_ids_arg);
  // The default is whatever getDepotIds_list returns, which can be fewer depots than there are; a
  // depot left out there can still be named explicitly.
  if (depots.is_null()) depots = run_product(backend, args, "getDepotIds_list");
  // Fetches the products once and indexes them by id and versions, so that each depot entry costs
  // a lookup instead of another backend call.
  std::unordered_map<std::string, kelm::objects::ObjectPtr> products;
  for (const auto& product : call(backend, args, "product_getObjects").objects()) {
    products.try_emplace(versions_key(product->get("id"), product->get("productVersion"), product->get("packageVersion")),
                         product);
  }
  Map result;
  for (const Map& entry : call_maps(backend, args, "productOnDepot_getObjects", {}, Map{{"depotId", depots}})) {
    const auto product =
        products.find(versions_key(entry.at("productId"), entry.at("productVersion"), entry.at("packageVersion")));
    // One entry that points to a missing product fails the whole call; a partial map is not
    // returned.
    if (product == products.end()) missing_version(entry);
    Value& depot = result[text_or_empty(entry, "depotId")];
    // The first product of a depot turns the fresh null into a map. Depots without entries
    // therefore have no key in the result, not an empty map.
    if (depot.is_null()) depot = Value(Map{});
    depot.as_map().insert_or_assign(text_or_empty(entry, "productId"), product_to_hash(*product->second));
  }
  return result;
}

Value products_hash_method(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  return Value(products_hash(backend, args, args[0]));
}

Value products_list(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  List list;
  // Without a depot the list holds every product version once, independent of depots: 'a' in 1.0
  // and 2.0 gives two elements. With a depot it holds just the versions entered there.
  if (!given(args[0])) {
    for (const auto& product : call(backend, args, "product_getObjects").objects()) list.emplace_back(product_to_hash(*product));
    return Value(std::move(list));
  }
  // Wrapping the id in a list reuses products_hash for one depot. Its map is local, so the product
  // maps can be moved out of it.
  Map by_depot = products_hash(backend, args, Value(List{args[0]}));
  for (auto& [depot, products] : by_depot) {
    for (auto& [id, product] : products.as_map()) list.push_back(std::move(product));
  }
  return Value(std::move(list));
}

// ---- product id lists ----

Value product_ids(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, const Value& product_type,
                  const Value& object_id, const Value& installation_status) {
  // Stays null, meaning no type filter, unless the argument is exactly "localboot" or "netboot".
  // The comparison respects case, so "LocalBoot" lists products of both types.
  Value type;
  if (product_type.is_string() && product_type.as_string() == "localboot") type = Value("LocalbootProduct");
  if (product_type.is_string() && product_type.as_string() == "netboot") type = Value("NetbootProduct");
  List ids;
  // With a host the ids come from what is entered for that host; without one they come from the
  // product definitions, and the installation status plays no part.
  if (given(object_id)) {
    const std::string host_id = kelm::types::forceHostId(object_id);
    const std::vector<Map> hosts = call_maps(backend, args, "host_getObjects", List{Value(List{"id"})}, Map{{"id", host_id}});
    // An unknown host is an error, so that it can't be mistaken for a host with no products.
    if (hosts.empty()) throw BackendMissingDataError(fmt::format("Host '{}' not found", host_id));
    const std::string host_type = text_or_empty(hosts.front(), "type");
    Map filter;
    if (!type.is_null()) filter.insert_or_assign("productType", type);
    std::string method = "productOnClient_getIdents";
    // The host's type decides which entries to read: depot and config servers have products on a
    // depot, other hosts have products on a client. The id must go into the matching filter field.
    if (host_type == "KelmDepotserver" || host_type == "KelmConfigserver") {
      method = "productOnDepot_getIdents";
      filter.insert_or_assign("depotId", host_id);
    } else {
      filter.insert_or_assign("clientId", host_id);
      // The status narrows client entries alone. For a depot it is ignored, so asking for
      // "installed" there still returns the depot's full list.
      if (given(installation_status)) filter.insert_or_assign("installationStatus", installation_status);
    }
    const Value idents = run_product(backend, args, method, List{"dict"}, std::move(filter));
    for (const Value& ident : idents.as_list()) {
      // Ids keep the order of the idents and are not made unique here, unlike in the branch
      // without a host.
      ids.push_back(ident.as_map().at("productId"));
    }
    return Value(std::move(ids));
  }
  Map filter;
  if (!type.is_null()) filter.insert_or_assign("type", type);
  // An ident exists for each product version, so the same id can come back several times. The set
  // reduces 'a' 1.0 and 'a' 2.0 to one "a" and also sorts the result.
  std::set<std::string> unique;
  const Value idents = run_product(backend, args, "product_getIdents", List{"dict"}, std::move(filter));
  for (const Value& ident : idents.as_list()) {
    unique.insert(text_or_empty(ident.as_map(), "id"));
  }
  for (const std::string& id : unique) ids.emplace_back(id);
  return Value(std::move(ids));
}

Value product_ids_method(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  return product_ids(backend, args, args[0], args[1], args[2]);
}

Value localboot_ids(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  return product_ids(backend, args, Value("localboot"), args[0], args[1]);
}

Value netboot_ids(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  return product_ids(backend, args, Value("netboot"), args[0], args[1]);
}

// Shared parameter list of the three creation methods. The two flags drop the type or the
// template, giving 18, 17 or 16 parameters for the combinations in use, and each handler's index
// shift relies on exactly that. The first names have no default and so must be given.
std::vector<rpc::Param> create_params(bool with_type, bool with_template) {
  const Value none;
  std::vector<rpc::Param> params;
  if (with_type) params.push_back({"productType"});
  for (const char* name : {"productId", "name", "productVersion", "packageVersion"}) params.push_back({name});
  params.push_back({"licenseRequired", Value(false)});
  for (const char* name : {"setupScript", "uninstallScript", "updateScript", "alwaysScript", "onceScript"}) {
    params.push_back({name, Value("")});
  }
  params.push_back({"priority", Value(0)});
  params.push_back({"description", Value("")});
  params.push_back({"advice", Value("")});
  params.push_back({"productClassNames", none});
  if (with_template) params.push_back({"pxeConfigTemplate", Value("")});
  params.push_back({"windowsSoftwareIds", none});
  params.push_back({"depotIds", none});
  return params;
}

}  // namespace

// The `params` order of each entry must match the indices its handler reads. getProduct_hash is
// the one entry explicitly marked as not deprecated, and it names no alternative.
std::vector<LegacyMethod> legacy_product_methods() {
  const Value none;
  return {
      {.name = "lockProduct",
       .params = {{"productId"}, {"depotIds", none}},
       .alternative = "productOnDepot_updateObjects",
       .handler = &lock_product},
      {.name = "unlockProduct",
       .params = {{"productId"}, {"depotIds", none}},
       .alternative = "productOnDepot_updateObjects",
       .handler = &unlock_product},
      {.name = "getProductLocks_hash",
       .params = {{"depotIds", none}},
       .alternative = "productOnDepot_getObjects",
       .handler = &product_locks},
      {.name = "createProduct",
       .params = create_params(true, true),
       .alternative = "product_insertObject",
       .handler = &create_product_method},
      {.name = "createLocalBootProduct",
       .params = create_params(false, false),
       .alternative = "product_insertObject",
       .handler = &create_localboot_product},
      {.name = "createNetBootProduct",
       .params = create_params(false, true),
       .alternative = "product_insertObject",
       .handler = &create_netboot_product},
      {.name = "getProduct_hash",
       .params = {{"productId"}, {"depotId", none}},
       .deprecated = false,
       .alternative = {},
       .handler = &product_hash},
      {.name = "getProducts_hash",
       .params = {{"depotIds", none}},
       .alternative = "product_getObjects",
       .handler = &products_hash_method},
      {.name = "getProducts_listOfHashes",
       .params = {{"depotId", none}},
       .alternative = "product_getObjects",
       .handler = &products_list},
      {.name = "getProductIds_list",
       .params = {{"productType", none}, {"objectId", none}, {"installationStatus", none}},
       .alternative = "product_getIdents",
       .handler = &product_ids_method},
      {.name = "getLocalBootProductIds_list",
       .params = {{"objectId", none}, {"installationStatus", none}},
       .alternative = "product_getIdents",
       .handler = &localboot_ids},
      {.name = "getNetBootProductIds_list",
       .params = {{"objectId", none}, {"installationStatus", none}},
       .alternative = "product_getIdents",
       .handler = &netboot_ids},
  };
}

}  // namespace vozarerid::backend::legacy_methods
