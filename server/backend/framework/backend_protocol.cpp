#include "server/backend/framework/backend_protocol.hpp"

#include <algorithm>

#include "common/types/force.hpp"

namespace vozarerid::backend::rpc {

namespace {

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

void ChangeHooks::kelmpxeconfd_product_on_clients_updated(const kelm::objects::ObjectList& records) {
  const std::vector<std::string> clients = netboot_clients_of(records, true);
  if (!clients.empty()) kelmpxeconfd_hosts_updated(clients);
}

void ChangeHooks::kelmpxeconfd_product_on_clients_deleted(const kelm::objects::ObjectList& records) {
  const std::vector<std::string> clients = netboot_clients_of(records, false);
  if (!clients.empty()) kelmpxeconfd_hosts_updated(clients);
}

}  // namespace vozarerid::backend::rpc
