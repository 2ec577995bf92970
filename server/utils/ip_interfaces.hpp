#pragma once
// Client addresses in their normal form, and the host's interface addresses.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/system/network.hpp"
#include "common/types/ip_address.hpp"

namespace vozarerid::utils {

using IpFamily = kelm::types::IpAddress::Family;

// The parsed address, an IPv4-mapped IPv6 address replaced by its IPv4 address, in compressed
// form or, with `exploded`, IPv6 written with all eight groups of four hex digits.
// kelm::exceptions::ValueError for a text that is no address.
std::string normalize_ip_address(std::string_view address, bool exploded = false);

// An interface address ("NamedIPv4Interface" or "NamedIPv6Interface" by its family): the
// address, its prefix length and the network they span, and the interface's name.
struct NamedIPInterface {
  kelm::types::IpAddress ip;
  int prefix_length = 0;
  kelm::types::IpNetwork network;
  std::string name;

  bool is_ipv6() const { return ip.is_v6(); }
  bool is_loopback() const;
  // "<address>/<prefix length>".
  std::string with_prefixlen() const;
  // "<address>/<prefix length> (<name>)".
  std::string to_string() const;
};

inline const std::vector<IpFamily> kAllIpFamilies = {IpFamily::V4, IpFamily::V6};

// The named interfaces of `addresses` (in the system's order) for each of `families` in order.
// Addresses of other families or without a netmask are left out; an address or netmask that does
// not form a valid interface is logged as warning "Invalid IP interface: <address>/<netmask>"
// and left out.
std::vector<NamedIPInterface> named_ip_interfaces(const std::vector<kelm::system::InterfaceAddress>& addresses,
                                                  const std::vector<IpFamily>& families = kAllIpFamilies);

// The same for the host's interfaces. Fails with kelm::system::SystemError when they cannot be listed.
std::vector<NamedIPInterface> get_ip_interfaces(const std::vector<IpFamily>& families = kAllIpFamilies);

// The first interface of `interfaces` whose address is no loopback address; none fails with
// std::runtime_error "No primary <families> interface found", the families being "IPv4" and
// "IPv6" in the order asked for, joined with "/".
NamedIPInterface primary_ip_interface(const std::vector<NamedIPInterface>& interfaces,
                                      const std::vector<IpFamily>& families = kAllIpFamilies);
NamedIPInterface get_primary_ip_interface(const std::vector<IpFamily>& families = kAllIpFamilies);

}  // namespace vozarerid::utils
