/*
 * Turns a numeric address and a port into a listening descriptor with plain socket calls, throwing
 * every failure as one kind of error that names the address and the reason.
 */
#include "server/http/listen_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/system/errors.hpp"

namespace vozarerid::http {

int bind_listening_socket(const std::string& interface, std::uint16_t port, int backlog) {
  const bool v6 = interface.find(':') != std::string::npos;
  auto fail = [&](const std::string& reason) -> kelm::system::SystemError {
    return kelm::system::SystemError(fmt::format("Failed to bind to {}:{}: {}", interface, port, reason));
  };
  sockaddr_storage address{};
  socklen_t length = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, interface.c_str(), &a->sin6_addr) != 1) throw fail("invalid address");
    length = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (::inet_pton(AF_INET, interface.c_str(), &a->sin_addr) != 1) throw fail("invalid address");
    length = sizeof(sockaddr_in);
  }
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw fail(std::strerror(errno));
  const int on = 1;
  // The chain stops at the first call that fails, so errno belongs to that call. Both options must
  // be set before bind to count for it.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, backlog) != 0) {
    // close may overwrite errno, so the reason is kept first.
    const int error = errno;
    ::close(fd);
    throw fail(std::strerror(error));
  }
  return fd;
}

}  // namespace vozarerid::http
