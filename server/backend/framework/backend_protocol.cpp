/*
 * Finds the clients whose boot configuration is affected by changed product records, and looks up
 * a client's depot through the method registry. The update and delete hooks share one helper and
 * both end in kelmpxeconfd_hosts_updated, so a control that overrides that method receives both
 * kinds of change.
 */
#include "server/backend/framework/backend_protocol.hpp"

#include <algorithm>

#include "common/types/force.hpp"
#include "server/backend/framework/registry.hpp"

namespace vozarerid::backend::rpc {

namespace {

// Lists each client once, in the order of its first matching record: two netboot records of one
// client give one entry.
std::vector<std::string> netboot_clients_of(const kelm::objects::ObjectList& records, bool with_request_only) {
  std::vector<std::string> clients;
  for (const auto& record : records) {
    const kelm::types::Value& type = record->get("productType");
    if (!type.is_string() || type.as_string() != "NetbootProduct") continue;
    if (with_request_only) {
      const kelm::types::Value& request = record->get("actionRequest");
      if (request.is_null() || kelm::types::to_text(request).empty()) continue;
    }
    std::string client = kelm::types::to_text(record->get("clientId"));
    if (std::find(clients.begin(), clients.end(), client) == clients.end()) clients.push_back(std::move(client));
  }
  return clients;
}

}  // namespace

std::optional<std::string> responsible_depot_id(MethodRegistry& registry, const acl::CallContext& context,
                                                std::string_view client_id) {
  const kelm::types::Value result = kelm::objects::to_value(registry.call(
      context, "configState_getClientToDepotserver", {},
      kelm::types::Map{{"clientIds", kelm::types::List{std::string(client_id)}}}));
  // An answer of another shape gives none instead of an error, for example [{"depotId": null}].
  if (!result.is_list() || result.as_list().empty() || !result.as_list().front().is_map()) return std::nullopt;
  const kelm::types::Value* depot = result.as_list().front().as_map().find("depotId");
  if (depot == nullptr || !depot->is_string()) return std::nullopt;
  return depot->as_string();
}

void ChangeHooks::kelmpxeconfd_product_on_clients_updated(BackendProtocol& backend,
                                                          const kelm::objects::ObjectList& records) {
  const std::vector<std::string> clients = netboot_clients_of(records, true);
  // The hook is not called with an empty list.
  if (!clients.empty()) kelmpxeconfd_hosts_updated(backend, clients);
}

void ChangeHooks::kelmpxeconfd_product_on_clients_deleted(BackendProtocol& backend,
                                                          const kelm::objects::ObjectList& records) {
  // A deleted record counts whatever its action request was, hence false.
  const std::vector<std::string> clients = netboot_clients_of(records, false);
  if (!clients.empty()) kelmpxeconfd_hosts_updated(backend, clients);
}

}  // namespace vozarerid::backend::rpc
