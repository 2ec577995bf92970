#pragma once
// For tests: a loopback TCP port that is free at the moment of asking.

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelm::testing {

// Binds `fd` to a loopback port the kernel hands out; the port, or 0.
inline int bind_local_port(int fd) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    return ntohs(address.sin_port);
  }
  return 0;
}

// The port the kernel hands out for an unbound loopback socket, or 0. Another process may take it
// before the caller binds it: good enough for servers that tests start a moment later.
inline int free_local_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int port = bind_local_port(fd);
  if (fd >= 0) ::close(fd);
  return port;
}

// Whether something listens on loopback port `port` and takes a connection.
inline bool accepts_local_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// A loopback TCP port that refuses connections for as long as this object lives: its socket is
// bound but never listens, so a connection attempt is refused and no other process (a server of a
// test running beside) can take the port.
class RefusingLocalPort {
 public:
  RefusingLocalPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)), port_(bind_local_port(fd_)) {}
  RefusingLocalPort(const RefusingLocalPort&) = delete;
  RefusingLocalPort& operator=(const RefusingLocalPort&) = delete;
  ~RefusingLocalPort() {
    if (fd_ >= 0) ::close(fd_);
  }

  // 0 when no port could be bound.
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

}  // namespace kelm::testing
