/*
 * Connects the backend's change hooks to the DHCP and PXE control functions. Each override passes
 * its backend and its host ids or config states on unchanged to a free function of the same name,
 * and keeps nothing between calls. No exception is caught here, so one thrown by a control
 * function reaches the code that called the hook.
 */
#include "server/main/groups/netboot_hooks.hpp"

#include "server/backend/objects/dhcpd/host_control.hpp"
#include "server/backend/objects/pxe/pxeconfd_control.hpp"

namespace vozarerid::main {

void NetbootHooks::dhcpd_control_hosts_updated(backend::rpc::BackendProtocol& backend,
                                               const std::vector<std::string>& host_ids) {
  // The qualification is needed: the bare name would find this member first and call it again
  // without end. The parameter named backend does not get in the way, because lookup before "::"
  // ignores variables.
  backend::rpc::dhcpd_control_hosts_updated(backend, host_ids);
}

void NetbootHooks::dhcpd_control_hosts_deleted(backend::rpc::BackendProtocol& backend,
                                               const std::vector<std::string>& host_ids) {
  backend::rpc::dhcpd_control_hosts_deleted(backend, host_ids);
}

void NetbootHooks::dhcpd_control_config_states_updated(backend::rpc::BackendProtocol& backend,
                                                       const kelm::objects::ObjectList& states) {
  backend::rpc::dhcpd_control_config_states_updated(backend, states);
}

void NetbootHooks::kelmpxeconfd_hosts_updated(backend::rpc::BackendProtocol& backend,
                                              const std::vector<std::string>& host_ids) {
  // The PXE functions live in backend::pxe, unlike the DHCP ones in backend::rpc.
  backend::pxe::kelmpxeconfd_hosts_updated(backend, host_ids);
}

void NetbootHooks::kelmpxeconfd_hosts_deleted(backend::rpc::BackendProtocol& backend,
                                              const std::vector<std::string>& host_ids) {
  backend::pxe::kelmpxeconfd_hosts_deleted(backend, host_ids);
}

void NetbootHooks::kelmpxeconfd_config_states_updated(backend::rpc::BackendProtocol& backend,
                                                      const kelm::objects::ObjectList& states) {
  backend::pxe::kelmpxeconfd_config_states_updated(backend, states);
}

void NetbootHooks::kelmpxeconfd_config_states_deleted(backend::rpc::BackendProtocol& backend,
                                                      const kelm::objects::ObjectList& states) {
  backend::pxe::kelmpxeconfd_config_states_deleted(backend, states);
}

}  // namespace vozarerid::main
