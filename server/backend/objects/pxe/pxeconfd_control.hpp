#pragma once
// The PXE daemon control (`RPCKelmPXEConfdControlMixin`): the change hooks that tell the PXE
// configuration daemon of the client's responsible depot to update or remove a client's boot
// configuration, forwarding to that depot as kelmpxeconfd_updatePXEBootConfiguration or
// kelmpxeconfd_deletePXEBootConfiguration (which a depot queues for its own daemon), or queueing
// the command in this process's control (rpc::GroupServices::pxe, pxeconfd_notifier.hpp).
//
// A process without a control (the manager, the checks) runs no hooks.

#include <string>
#include <vector>

#include "common/objects/base_object.hpp"
#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/method_group.hpp"

namespace vozarerid::backend::pxe {

// The hooks; they do nothing unless the control is enabled and the backend's events are.
void kelmpxeconfd_hosts_updated(rpc::BackendProtocol& backend, const std::vector<std::string>& host_ids);
void kelmpxeconfd_hosts_deleted(rpc::BackendProtocol& backend, const std::vector<std::string>& host_ids);
void kelmpxeconfd_config_states_updated(rpc::BackendProtocol& backend, const kelm::objects::ObjectList& states);
void kelmpxeconfd_config_states_deleted(rpc::BackendProtocol& backend, const kelm::objects::ObjectList& states);

// "RPCKelmPXEConfdControlMixin": the two kelmpxeconfd_* methods; reads the settings when the
// backend is made and on every reload; on shutdown waits for the pending commands.
extern const rpc::MethodGroup kPxeConfdControlGroup;

}  // namespace vozarerid::backend::pxe
