#pragma once
// Calls to the client agents: over the message bus to agents connected to it (`_messagebus_rpc`,
// asynchronous, on the worker's loop) and directly by HTTPS to an agent's own control server
// (`_kelmclientd_rpc`, blocking, one thread per client and call), chosen by the setting
// `useMessagebus`; and the `hostControl_*` methods built on them.

#include <string>
#include <string_view>

#include "common/types/value.hpp"
#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/objects/hostcontrol/settings.hpp"

namespace vozarerid::backend::hostcontrol {

// The address that agent calls and probes use for a host: its `ipAddress`, or with
// `resolve_host_address` the IPv4 address of its id; BackendUnaccomplishableError "Failed to get
// ip address for host '<id>'" when there is none.
std::string host_address(const HostControlSettings& settings, const kelm::objects::BaseObject& host);

// "https://<address>:<port>/kelmclientd", an IPv6 address in brackets.
std::string kelmclientd_url(std::string_view address, std::int64_t port);

// "_messagebus_rpc", "_kelmclientd_rpc" and the agent-calling `hostControl_*` methods.
void register_agent_call_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry);

}  // namespace vozarerid::backend::hostcontrol
