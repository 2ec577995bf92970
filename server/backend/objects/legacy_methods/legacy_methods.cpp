/*
 * Assembles the complete method table of the older API and hands it to the registry. The table
 * begins with the one row defined here, getDepotId, and goes on with the rows of the config, host,
 * product, product state, license and depot groups. kLegacyGroup ties the group's name to
 * register_legacy_group, which builds the table anew on a call and passes it to
 * register_legacy_methods.
 */
#include "server/backend/objects/legacy_methods/legacy_methods.hpp"

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/types/force.hpp"
#include "server/backend/objects/legacy_methods/legacy_config.hpp"
#include "server/backend/objects/legacy_methods/legacy_depot.hpp"
#include "server/backend/objects/legacy_methods/legacy_hosts.hpp"
#include "server/backend/objects/legacy_methods/legacy_licenses.hpp"
#include "server/backend/objects/legacy_methods/legacy_products.hpp"
#include "server/backend/objects/legacy_methods/legacy_product_states.hpp"

namespace vozarerid::backend::legacy_methods {

namespace {

// The depot of a client, as the depot assignment names it.
Value get_depot_id(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const std::string client_id = kelm::types::forceHostId(args[0]);
  const Value entries = kelm::objects::to_value(
      call(backend, args, "configState_getClientToDepotserver", {}, Map{{"clientIds", List{client_id}}}));
  // Entries are matched by client id instead of taking the first one. An entry without a depotId
  // is passed over, so a client with no assignment ends in the exception below.
  for (const Value& entry : entries.as_list()) {
    const Map& map = entry.as_map();
    const Value* client = map.find("clientId");
    const Value* depot = map.find("depotId");
    if (client != nullptr && client->is_string() && client->as_string() == client_id && depot != nullptr) return *depot;
  }
  throw kelm::exceptions::BackendConfigurationError(
      fmt::format("Failed to get depot server for client '{}'", client_id));
}

}  // namespace

std::vector<LegacyMethod> legacy_methods() {
  std::vector<LegacyMethod> methods{
      {.name = "getDepotId",
       .params = {{"clientId"}},
       .deprecated = false,
       .alternative = "configState_getClientToDepotserver",
       .handler = &get_depot_id},
  };
  // Each temporary vector lives until its loop ends, so its rows can be moved out rather than
  // copied.
  for (LegacyMethod& method : legacy_config_methods()) methods.push_back(std::move(method));
  for (LegacyMethod& method : legacy_host_methods()) methods.push_back(std::move(method));
  for (LegacyMethod& method : legacy_product_methods()) methods.push_back(std::move(method));
  for (LegacyMethod& method : legacy_product_state_methods()) methods.push_back(std::move(method));
  for (LegacyMethod& method : legacy_license_methods()) methods.push_back(std::move(method));
  for (LegacyMethod& method : legacy_depot_methods()) methods.push_back(std::move(method));
  return methods;
}

void register_legacy_group(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  register_legacy_methods(backend, registry, legacy_methods());
}

// constinit has the object initialized at compile time, so other static initializers can already
// read it.
constinit const rpc::MethodGroup kLegacyGroup{.name = "RPCExtLegacyMixin", .register_methods = &register_legacy_group};

}  // namespace vozarerid::backend::legacy_methods
