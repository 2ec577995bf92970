#pragma once
// Wake-on-LAN: `hostControl_start` sends each host's magic packet to the broadcast targets of the
// host-control settings, from this server or, on a configuration server, from the depot that is
// responsible for the client (as `network_sendBroadcast` over the message bus).

#include <string>
#include <string_view>

#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/registry.hpp"

namespace vozarerid::backend::hostcontrol {

// Six bytes 0xFF and the six bytes of `hardware_address` ("00:11:22:33:44:55") sixteen times:
// 102 bytes. kelm::exceptions::ValueError for a text that is no hardware address.
std::string magic_packet(std::string_view hardware_address);

void register_wake_on_lan_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry);

}  // namespace vozarerid::backend::hostcontrol
