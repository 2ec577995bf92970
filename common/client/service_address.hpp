#pragma once
// Addresses of services: "[https://][user[:password]@]host[:port][/path]" texts normalised to a
// base address and a path, and the test whether an address names this host.

#include <optional>
#include <string>
#include <string_view>

namespace kelm::client {

inline constexpr int kDefaultServicePort = 4447;

struct ServiceAddress {
  // "https://[<user info>@]<host>:<port>"; an IPv6 host fully expanded and in brackets.
  std::string base_url;
  // Empty, or "/" and the path without leading and trailing "/".
  std::string path;
  std::string host;
  int port = kDefaultServicePort;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// kelm::exceptions::ValueError "Protocol <scheme> not supported" for a scheme other than https,
// and a value error for a port that is no number.
ServiceAddress normalize_service_address(std::string_view address);

// True when the host of the address is a loopback name or address, an address of one of this
// host's interfaces or one of its names. Cached per address text for the life of the process.
// ValueError "Invalid service address: <address>" for an address without a host.
bool is_local_address(std::string_view address);

// The host of a normalised address, lower case and without brackets.
std::string bare_host(const ServiceAddress& address);

}  // namespace kelm::client
