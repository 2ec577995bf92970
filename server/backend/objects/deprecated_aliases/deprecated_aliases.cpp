/*
 * Keeps older client method names working by turning each call into calls of newer methods. A
 * handler forces or checks the positional arguments and then goes through `call`, which looks the
 * target up in the registry by name and passes on the context of the original caller. The
 * registration function at the end ties names, parameters and handlers together, so the order of
 * parameters there must match the indexes the handlers read.
 */
#include "server/backend/objects/deprecated_aliases/deprecated_aliases.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/types/force.hpp"

namespace vozarerid::backend::deprecated_aliases {

namespace {

using kelm::objects::ObjectValue;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using rpc::BoundArgs;

// Goes through the registry instead of calling a C++ function, so the target method sees the
// caller's own context. The params and keywords are moved and cannot be used afterwards.
ObjectValue call(rpc::BackendProtocol& backend, const BoundArgs& args, std::string_view method, List params = {},
                 Map keywords = {}) {
  return backend.registry().call(args.context(), method, std::move(params), std::move(keywords));
}

// Neither null nor an empty text or list.
bool given(const Value& value) {
  if (value.is_null()) return false;
  if (value.is_string()) return !value.as_string().empty();
  if (value.is_list()) return !value.as_list().empty();
  // Other kinds count as given whatever their value, so false and 0 are conditions too.
  return true;
}

// Host name and domain are forced one by one before they are joined, then the whole is forced as a
// host id: "Server1" and "Example.ORG" give "server1.example.org". A dot within the host name is
// refused. The id is returned, not the result of the target.
Value create_server(rpc::BackendProtocol& backend, BoundArgs& args) {
  const std::string id =
      kelm::types::forceHostId(Value(kelm::types::forceHostname(args[0]) + "." + kelm::types::forceDomain(args[1])));
  call(backend, args, "host_createKelmConfigserver", {},
       Map{{"id", id}, {"description", args[2]}, {"notes", args[3]}});
  return Value(id);
}

// Shared by three aliases, so `args[0]` is a client, depot or server id depending on the name
// called. The type of the host plays no part.
Value delete_host(rpc::BackendProtocol& backend, BoundArgs& args) {
  call(backend, args, "host_delete", {Value(kelm::types::forceHostId(args[0]))});
  return Value();
}

// The group id goes on as received, whereas the host aliases force theirs first.
Value delete_group(rpc::BackendProtocol& backend, BoundArgs& args) {
  call(backend, args, "group_delete", {args[0]});
  return Value();
}

// The dependencies of the product's versions on the depots; an empty action or required product
// sets no condition. The required product class and the requirement type select nothing.
Value delete_product_dependency(rpc::BackendProtocol& backend, BoundArgs& args) {
  Map on_depot{{"productId", args[0]}};
  // Without a depot the filter holds the product id alone, so the versions on all depots are
  // taken.
  if (given(args[5])) on_depot.insert_or_assign("depotId", args[5]);
  const Value versions = kelm::objects::to_value(
      call(backend, args, "productOnDepot_getObjects", {Value(List{"productVersion", "packageVersion"})},
           std::move(on_depot)));
  List idents;
  for (const Value& version : versions.as_list()) {
    // `at` needs the three keys in each row. `productId` is read here although it is not among the
    // attributes asked for, so the answer has to carry it.
    const Map& fields = version.as_map();
    // Product version and package version come from the same row, so a dependency has to match
    // both together. "dict" makes the idents come back in the form in which they are handed on for
    // deletion.
    Map filter{{"returnType", "dict"},
               {"productId", fields.at("productId")},
               {"productVersion", fields.at("productVersion")},
               {"packageVersion", fields.at("packageVersion")}};
    if (given(args[1])) filter.insert_or_assign("productAction", args[1]);
    if (given(args[2])) filter.insert_or_assign("requiredProductId", args[2]);
    Value found = kelm::objects::to_value(call(backend, args, "productDependency_getIdents", {}, std::move(filter)));
    for (Value& ident : found.as_list()) idents.push_back(std::move(ident));
  }
  // One deletion for the idents of all versions, after the reading is done. When nothing matched,
  // the delete method is not called.
  if (!idents.empty()) call(backend, args, "productDependency_deleteObjects", {Value(std::move(idents))});
  return Value();
}

Value set_host_last_seen(rpc::BackendProtocol& backend, BoundArgs& args) {
  const std::string host_id = kelm::types::forceHostId(args[0]);
  const kelm::objects::ObjectList hosts = call(backend, args, "host_getObjects", {}, Map{{"id", host_id}}).objects();
  // Both checks come before the update, so an unknown host or one that is not a client leaves the
  // data unchanged.
  if (hosts.empty()) throw kelm::exceptions::BackendMissingDataError(fmt::format("Host '{}' not found", host_id));
  Map host = hosts.front()->to_hash();
  const Value* type = host.find("type");
  if (type == nullptr || !type->is_string() || type->as_string() != "KelmClient") {
    throw kelm::exceptions::BackendBadValueError(fmt::format("Host '{}' has no last seen time", host_id));
  }
  // The update sends the whole host as it was read, with this one field replaced. The timestamp is
  // not checked here.
  host.insert_or_assign("lastSeen", args[1]);
  call(backend, args, "host_updateObject", {Value(std::move(host))});
  return Value();
}

// The nine selection parameters of the older client lists.
const std::vector<rpc::Param>& client_list_params() {
  // Built once on first use and then shared; both aliases take a copy. `client_ids_list` reads by
  // position, with depotIds at 1, productId at 3, installationStatus at 4 and actionRequest at 5,
  // so a change of order here has to be made there too.
  static const std::vector<rpc::Param> kParams = [] {
    std::vector<rpc::Param> params;
    for (const char* name : {"serverId", "depotIds", "groupId", "productId", "installationStatus", "actionRequest",
                             "productVersion", "packageVersion", "hwFilter"}) {
      params.push_back({name, Value()});
    }
    return params;
  }();
  return kParams;
}

Value clients_list_of_hashes(rpc::BackendProtocol& backend, BoundArgs& args) {
  for (const Value& param : args.params) {
    // Null and empty values pass, so a client that fills the old positions with blanks still gets
    // its answer.
    if (given(param)) throw std::runtime_error("These parameters have been deprecated");
  }
  return kelm::objects::to_value(call(backend, args, "getClients"));
}

Value client_ids_list(rpc::BackendProtocol& backend, BoundArgs& args) {
  const Value& depot_ids = args[1];
  const Value& product_id = args[3];
  const Value& installation_status = args[4];
  const Value& action_request = args[5];
  // Looks at all nine parameters, to tell a call without conditions from one whose conditions have
  // no replacement. The first lists all clients, the second must fail instead of returning too
  // many.
  bool any = false;
  for (const Value& param : args.params) any = any || given(param);
  std::string method;
  List params;
  if (!any) {
    method = "getClientIDs";
  } else if (given(depot_ids)) {
    method = "getClientsOnDepot";
    params = {depot_ids};
  } else if (given(product_id)) {
    method = "getClientsWithProducts";
    params = {product_id};
    if (given(installation_status)) params.push_back(installation_status);
  } else if (given(action_request)) {
    method = "getClientsWithActionRequest";
    params = {action_request};
  } else {
    throw std::runtime_error("Missing parameters for mapping getClientIds_list to replacing method.");
  }
  return kelm::objects::to_value(call(backend, args, method, std::move(params)));
}

using Handler = Value (*)(rpc::BackendProtocol& backend, BoundArgs& args);

void add(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry, std::string name,
         std::vector<rpc::Param> params, std::string alternative, Handler handler, bool own_check = false) {
  rpc::MethodSpec spec{.name = std::move(name), .params = std::move(params)};
  spec.check_acl = own_check;
  // `handler` is copied but `backend` is captured by reference, so the backend must outlive the
  // registered method.
  spec.handler = [&backend, handler](BoundArgs& args) { return ObjectValue(handler(backend, args)); };
  registry.add(rpc::deprecated(std::move(spec), std::move(alternative)));
}

}  // namespace

void register_deprecated_alias_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  // Has no handler of its own; `alias_of` names the method that stands behind it.
  rpc::MethodSpec base{.name = "createKelmBase"};
  base.check_acl = false;
  base.alias_of = "backend_createBase";
  registry.add(rpc::deprecated(std::move(base), "backend_createBase"));

  const Value none;
  // The last two parameters default to null, which `create_server` passes on as it is.
  add(backend, registry, "createServer", {{"serverName"}, {"domain"}, {"description", none}, {"notes", none}},
      "host_createKelmConfigserver", &create_server);
  add(backend, registry, "deleteClient", {{"clientId"}}, "host_delete", &delete_host);
  add(backend, registry, "deleteDepot", {{"depotId"}}, "host_delete", &delete_host);
  add(backend, registry, "deleteServer", {{"serverId"}}, "host_delete", &delete_host);
  add(backend, registry, "deleteGroup", {{"groupId"}}, "group_delete", &delete_group);
  add(backend, registry, "deleteProductDependency",
      {{"productId"},
       {"action", Value("")},
       {"requiredProductId", Value("")},
       {"requiredProductClassId", Value("")},
       {"requirementType", Value("")},
       {"depotIds", none}},
      "productDependency_delete", &delete_product_dependency, true);
  add(backend, registry, "setHostLastSeen", {{"hostId"}, {"timestamp"}}, "host_updateObject", &set_host_last_seen);
  // The alternative announced to clients differs from the method the handler calls, which is
  // `getClients`.
  add(backend, registry, "getClients_listOfHashes", client_list_params(), "host_getObjects", &clients_list_of_hashes);

  // Filled in by hand because `add` has no way to pass a drop version.
  rpc::MethodSpec ids{.name = "getClientIds_list", .params = client_list_params()};
  ids.check_acl = false;
  ids.drop_version = "4.4";
  ids.alternative_method = "getClientIDs";
  ids.handler = [&backend](BoundArgs& args) { return ObjectValue(client_ids_list(backend, args)); };
  registry.add(std::move(ids));
}

// Constant initialization lets other static initializers read the group at any time during
// start-up.
constinit const rpc::MethodGroup kDeprecatedGroup{.name = "RPCExtDeprecatedMixin",
                                                  .register_methods = &register_deprecated_alias_methods};

}  // namespace vozarerid::backend::deprecated_aliases
