/*
 * Answers older method names by running the newer methods by name for the same caller and
 * reshaping their answers. The table at the end binds each name to its parameters, its alternative
 * and a handler; a handler reads its arguments by position and passes them on through run or
 * run_list. Most handlers are a single inner call, while the depot comparison and the inventory
 * number combine several. Errors of an inner call are not caught here, so the caller sees them as
 * they are.
 */
#include "server/backend/objects/legacy_methods/legacy_depot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "common/exceptions/errors.hpp"
#include "common/types/force.hpp"

namespace vozarerid::backend::legacy_methods {

namespace {
namespace depot_rows {

Value run(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, std::string_view method, List params = {},
          Map keywords = {}) {
  return kelm::objects::to_value(call(backend, args, method, std::move(params), std::move(keywords)));
}

// The list a method answers, for the caller to own.
List run_list(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, std::string_view method, List params = {},
              Map keywords = {}) {
  Value value = run(backend, args, method, std::move(params), std::move(keywords));
  // The list is moved out of the local value, which is about to be destroyed anyway, and so isn't
  // copied.
  return std::move(value.as_list());
}

// The older names of the depot file services run the `depot_` methods by name, so the path rule
// and the caller's rights for those methods apply unchanged.
Value md5_sum(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  // The older name has one parameter, so the second argument of the newer method is fixed to
  // false.
  return run(backend, args, "depot_getMD5Sum", {args[0], Value(false)});
}
Value rsync_signature(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  return run(backend, args, "depot_librsyncSignature", {args[0]});
}
Value disk_space_usage(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  return run(backend, args, "depot_getDiskSpaceUsage", {args[0]});
}
Value host_public_key(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  return run(backend, args, "depot_getHostRSAPublicKey");
}

// Without a user name the credentials method answers for the depot user of the global
// configuration.
Value depot_user_password(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  // A host id that wasn't given is passed as null.
  const Value credentials =
      run(backend, args, "user_getCredentials", {}, Map{{"hostId", given(args[0]) ? args[0] : Value()}});
  return credentials.as_map().at("password");
}

// Doesn't return false: anything but a plain true becomes an authentication error, so callers must
// be ready for an exception.
Value user_is_admin(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const Value admin = run(backend, args, "accessControl_userIsAdmin");
  if (!admin.is_bool() || !admin.as_bool()) throw kelm::exceptions::BackendAuthenticationError("User is not an admin");
  return Value(true);
}

Value depots_synchronous(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  Map filter{{"type", "KelmDepotserver"}};
  // An empty list of ids is treated like no ids at all and compares all depots.
  if (given(args[0]) && !(args[0].is_list() && args[0].as_list().empty())) filter.insert_or_assign("id", args[0]);
  const Value depots = run(backend, args, "host_getIdents", {}, std::move(filter));
  if (depots.as_list().empty()) throw kelm::exceptions::BackendMissingDataError("No depots found");
  // A single depot has nothing to differ from, so its products aren't read.
  if (depots.as_list().size() == 1) return Value(true);
  std::optional<std::string> previous;
  for (const Value& depot : depots.as_list()) {
    std::vector<std::string> products;
    for (const Value& ident : run_list(backend, args, "productOnDepot_getIdents", {},
                                  Map{{"returnType", "dict"}, {"depotId", kelm::types::to_text(depot)}})) {
      const Map& fields = ident.as_map();
      // One text per product, such as "a;1.0;1". Other fields, such as the lock, don't enter the
      // comparison.
      products.push_back(fmt::format("{};{};{}", text_or_empty(fields, "productId"),
                                     text_or_empty(fields, "productVersion"), text_or_empty(fields, "packageVersion")));
    }
    // The order in which the idents arrive must not count as a difference between depots.
    std::sort(products.begin(), products.end());
    std::string list = fmt::format("{}", fmt::join(products, "|"));
    // Comparing each depot with the one before is enough, since equality carries along the chain;
    // the first difference ends the search.
    if (previous && *previous != list) return Value(false);
    previous = std::move(list);
  }
  return Value(true);
}

// Reads the whole host, changes one field and writes the object back, so the other fields go back
// as they were read. Looking the host up first turns an unknown id into an error before anything
// is written.
Value set_inventory_number(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const std::string host_id = kelm::types::forceHostId(args[0]);
  std::vector<Map> hosts = call_maps(backend, args, "host_getObjects", {}, Map{{"id", host_id}});
  if (hosts.empty()) throw kelm::exceptions::BackendMissingDataError(fmt::format("Host '{}' not found", host_id));
  hosts.front().insert_or_assign("inventoryNumber", args[1]);
  run(backend, args, "host_updateObject", {Value(std::move(hosts.front()))});
  return Value();
}

}  // namespace depot_rows
}  // namespace

// Handlers use args[0] and args[1], so the order of .params must match them. A parameter with a
// Value() beside its name, like depotIds, may be left out.
std::vector<LegacyMethod> legacy_depot_methods() {
  using namespace depot_rows;
  return {
      {.name = "getMD5Sum", .params = {{"filename"}}, .alternative = "depot_getMD5Sum", .handler = &md5_sum},
      {.name = "librsyncSignature",
       .params = {{"filename"}},
       .alternative = "depot_librsyncSignature",
       .handler = &rsync_signature},
      {.name = "getDiskSpaceUsage",
       .params = {{"path"}},
       .alternative = "depot_getDiskSpaceUsage",
       .handler = &disk_space_usage},
      {.name = "getHostRSAPublicKey",
       .params = {},
       .alternative = "depot_getHostRSAPublicKey",
       .handler = &host_public_key},
      {.name = "getWexfoldPassword",
       .params = {{"hostId"}},
       .alternative = "user_getCredentials",
       .handler = &depot_user_password},
      {.name = "userIsAdmin", .params = {}, .alternative = "accessControl_userIsAdmin", .handler = &user_is_admin},
      {.name = "areDepotsSynchronous",
       .params = {{"depotIds", Value()}},
       .alternative = "productOnDepot_getIdents",
       .handler = &depots_synchronous},
      {.name = "setHostInventoryNumber",
       .params = {{"hostId"}, {"inventoryNumber"}},
       .alternative = "host_updateObject",
       .handler = &set_inventory_number},
  };
}

}  // namespace vozarerid::backend::legacy_methods
