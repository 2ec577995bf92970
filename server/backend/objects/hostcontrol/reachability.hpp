#pragma once
// Whether client agents can be reached: connected to the message bus, or accepting a TCP
// connection on the agent port (`_host_control_reachable`, blocking probes with a connect
// time-out each, at most `maxConnections` at once); `hostControl_reachable`.

#include <chrono>
#include <string>
#include <vector>

#include "common/types/value.hpp"
#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/registry.hpp"

namespace vozarerid::backend::hostcontrol {

struct ProbeTarget {
  std::string client_id;
  std::string address;
};

// Probes each target's IPv4 address on `port` with `timeout` per connect, at most `limit` at once,
// polling `stop` every 0.5 s; client id to reachable, or an empty map once `stop` returned true.
kelm::types::Map probe_agents(const std::vector<ProbeTarget>& targets, std::uint16_t port, std::chrono::seconds timeout,
                              std::size_t limit, const std::function<bool()>& stop);

// "_host_control_reachable" and "hostControl_reachable".
void register_reachability_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry);

}  // namespace vozarerid::backend::hostcontrol
