#pragma once
// The DHCP host-entry control: keeps the host declarations of the DHCP server's configuration file
// in step with the clients. The change hooks run after host and config-state writes and either
// change the file here or send the work to the client's depot as dhcpd_updateHost and
// dhcpd_deleteHost, which a depot runs itself. Every change is followed by a restart of the DHCP
// server through the process's reload thread.
//
// The process's DhcpdControl (GroupServices::dhcpd) holds the settings, the DHCP lock and the
// reload thread; a process without one (the manager, the checks) runs no hooks.

#include <string>
#include <vector>

#include "common/objects/base_object.hpp"
#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/method_group.hpp"

namespace vozarerid::dhcpd {
class DhcpdControl;
}

namespace vozarerid::backend::rpc {

// The hooks; they do nothing unless DHCP control is enabled and the backend's events are.
void dhcpd_control_hosts_updated(BackendProtocol& backend, dhcpd::DhcpdControl& control,
                                 const std::vector<std::string>& host_ids);
void dhcpd_control_hosts_deleted(BackendProtocol& backend, dhcpd::DhcpdControl& control,
                                 const std::vector<std::string>& host_ids);
void dhcpd_control_config_states_updated(BackendProtocol& backend, dhcpd::DhcpdControl& control,
                                         const kelm::objects::ObjectList& states);

// The same with the backend's process control; nothing in a process without one.
void dhcpd_control_hosts_updated(BackendProtocol& backend, const std::vector<std::string>& host_ids);
void dhcpd_control_hosts_deleted(BackendProtocol& backend, const std::vector<std::string>& host_ids);
void dhcpd_control_config_states_updated(BackendProtocol& backend, const kelm::objects::ObjectList& states);

// The work itself: writes or removes one client's declaration and triggers a restart. When the
// file cannot be read or written (lock time-out, parse error, conflict, full disk) the file stays
// as it was, no restart follows and BackendIOError "Failed to update dhcpd configuration for client
// <id>: <cause>" (or "Failed to remove client <id> from the dhcpd configuration: <cause>") goes to
// the caller: a host write that called the hook has been stored, and its answer says that the
// declaration is not in the file.
void dhcpd_update_host(BackendProtocol& backend, dhcpd::DhcpdControl& control, const kelm::objects::BaseObject& host);
void dhcpd_delete_host(dhcpd::DhcpdControl& control, const std::string& host_id);

// "RPCDHCPDControlMixin": dhcpd_updateHost and dhcpd_deleteHost; reads the settings when the
// backend is made and again on a settings reload; on shutdown waits up to 3 s for a busy reload.
extern const MethodGroup kDhcpdControlGroup;

}  // namespace vozarerid::backend::rpc
