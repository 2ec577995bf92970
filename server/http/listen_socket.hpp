#pragma once
// The listening socket of a worker. Every worker of a node binds its own socket on the same
// address and port with SO_REUSEPORT, so the kernel spreads the connections without a
// dispatcher process. The socket is never inherited by child processes.

#include <cstdint>
#include <string>

namespace vozarerid::http {

// A TCP socket bound to (`interface`, `port`) and listening with `backlog`: IPv6 when the
// address holds ":", else IPv4; SO_REUSEADDR and SO_REUSEPORT set; close-on-exec. Returns the
// descriptor; kelm::system::SystemError "Failed to bind to <interface>:<port>: <reason>" when the
// address is invalid or the bind or listen fails.
int bind_listening_socket(const std::string& interface, std::uint16_t port, int backlog);

}  // namespace vozarerid::http
