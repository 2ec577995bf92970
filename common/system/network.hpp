#pragma once
// The host's network configuration: interface addresses (getifaddrs), default gateways
// ("/proc/net/route" and "/proc/net/ipv6_route") and the resolver configuration
// ("/etc/resolv.conf"), the files read below the system root.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::system {

// One address of an interface. Addresses are texts in their canonical form.
struct NetworkInterface {
  int family = 0;  // AF_INET or AF_INET6
  std::string name;
  std::string address;
  std::optional<std::string> netmask;
  std::optional<std::string> broadcast;
  std::optional<int> prefixlen;
  std::optional<std::string> mac_address;
  bool is_loopback = false;
  bool is_link_local = false;
  bool is_default_gateway = false;
};

struct NetworkRoute {
  int family = 0;
  std::string interface_name;
  std::string gateway;
  std::optional<std::string> destination;
  bool is_default = false;
};

struct DNSNameserver {
  int family = 0;
  std::string address;
};

struct NetworkInfo {
  std::vector<NetworkInterface> interfaces;
  std::vector<NetworkRoute> routes;
  std::vector<DNSNameserver> dns_nameservers;
  std::vector<std::string> search_domains;
};

// Resolver problems are logged and leave the name servers and search domains empty; other
// failures raise SystemError.
NetworkInfo get_network_info(bool include_link_local = true);

// The raw facts get_network_info builds on, in the form the system reports them.

// One interface address as getifaddrs lists it: an address text, possibly with a "%<zone>", a
// netmask text (a mask, or "<mask>/<length>") when there is one, and the broadcast address of an
// interface that broadcasts.
struct InterfaceAddress {
  std::string name;
  int family = 0;
  std::string address;
  std::optional<std::string> netmask;
  std::optional<std::string> broadcast = {};
};

// Every address of every interface, in the order the system lists them (getifaddrs); fails with
// SystemError when the interfaces cannot be listed.
std::vector<InterfaceAddress> get_interface_addresses();

// The link-layer (hardware) address of an interface, lower-case hexadecimal bytes joined by ":".
struct LinkAddress {
  std::string name;
  std::string mac_address;
};

// The link-layer address of every interface that has one, in the order the system lists them.
std::vector<LinkAddress> get_link_addresses();

struct ResolverConfig {
  std::vector<std::string> search_domains;
  std::vector<std::string> nameservers;
};

// The default route of each family that has one (the one with the lowest metric), from the
// texts of "/proc/net/route" and "/proc/net/ipv6_route".
std::vector<NetworkRoute> parse_default_routes(std::string_view ipv4_table, std::string_view ipv6_table);

// The "nameserver", "search" and "domain" lines of a resolv.conf text.
ResolverConfig parse_resolver_config(std::string_view text);

NetworkInfo build_network_info(const std::vector<InterfaceAddress>& addresses, const std::vector<LinkAddress>& links,
                               std::vector<NetworkRoute> routes, const ResolverConfig& resolver,
                               bool include_link_local);

}  // namespace kelm::system
