/*
 * Declares the hook object through which host and config-state changes reach the DHCP and PXE
 * controls, each hook receiving the backend to work with as an argument.
 */
#pragma once
// The change hooks of a daemon process: the network-boot controls' answers to host and
// config-state writes, run with the backend that made the write.

#include "server/backend/framework/backend_protocol.hpp"

namespace vozarerid::main {

// Adds no fields of its own, so nothing carries over from one hook call to the next. The override
// on each method makes the build fail if a signature drifts from ChangeHooks, where otherwise a
// new, unrelated method would appear.
class NetbootHooks : public backend::rpc::ChangeHooks {
 public:
  void dhcpd_control_hosts_updated(backend::rpc::BackendProtocol& backend,
                                   const std::vector<std::string>& host_ids) override;
  void dhcpd_control_hosts_deleted(backend::rpc::BackendProtocol& backend,
                                   const std::vector<std::string>& host_ids) override;
  void dhcpd_control_config_states_updated(backend::rpc::BackendProtocol& backend,
                                           const kelm::objects::ObjectList& states) override;
  void kelmpxeconfd_hosts_updated(backend::rpc::BackendProtocol& backend,
                                  const std::vector<std::string>& host_ids) override;
  void kelmpxeconfd_hosts_deleted(backend::rpc::BackendProtocol& backend,
                                  const std::vector<std::string>& host_ids) override;
  void kelmpxeconfd_config_states_updated(backend::rpc::BackendProtocol& backend,
                                          const kelm::objects::ObjectList& states) override;
  // Config-state deletions are overridden for PXE alone; the DHCP side here covers only
  // config-state updates.
  void kelmpxeconfd_config_states_deleted(backend::rpc::BackendProtocol& backend,
                                          const kelm::objects::ObjectList& states) override;
};

}  // namespace vozarerid::main
