#pragma once
// The host-control method group (`RPCHostControlMixin`): wake-on-LAN (wake_on_lan.hpp), the client-agent
// calls (agent_calls.hpp), reachability (reachability.hpp) and the
// guarded `hostControlSafe_*` twins of its methods. The group reads "hostcontrol.conf" into the
// process's settings holder (rpc::GroupServices::host_control) when the backend is built and on
// every reload; a reload whose file fails keeps the previous settings and fails.

#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/method_group.hpp"

namespace vozarerid::backend::hostcontrol {

class HostControlSettingsHolder;

extern const rpc::MethodGroup kHostControlGroup;

// The process's settings holder; std::runtime_error in a process without one.
HostControlSettingsHolder& host_control_settings(const rpc::BackendProtocol& backend);

}  // namespace vozarerid::backend::hostcontrol
