/*
 * Brings IP addresses into one normal form and turns the system's raw interface entries into
 * addresses with prefix length and network. get_ip_interfaces reads the host's entries and hands
 * them to named_ip_interfaces, which groups them by interface and has make_interface convert each
 * one. An entry that cannot be converted raises a ValueError, which is logged there and costs only
 * that entry. primary_ip_interface then picks from the finished list, so its choice depends on the
 * order built before.
 */
#include "server/utils/ip_interfaces.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "server/utils/accessors.hpp"

namespace vozarerid::utils {
namespace {

using kelm::types::IpAddress;

int socket_family(IpFamily family) { return family == IpFamily::V6 ? AF_INET6 : AF_INET; }

// Each pair of bytes forms one group and keeps its leading zeros: the bytes 0x0d and 0xb8 give
// "0db8". IPv4 has no longer form and is returned as usual.
std::string exploded_text(const IpAddress& address) {
  if (address.is_v4()) return address.text();
  std::string text;
  for (std::size_t i = 0; i < 16; i += 2) {
    if (i > 0) text += ':';
    text += fmt::format("{:02x}{:02x}", address.bytes[i], address.bytes[i + 1]);
  }
  if (!address.scope.empty()) text += "%" + address.scope;
  return text;
}

int leading_one_bits(const IpAddress& mask) {
  int count = 0;
  for (int bit = 0; bit < mask.bit_count(); ++bit) {
    if (((mask.bytes[static_cast<std::size_t>(bit / 8)] >> (7 - bit % 8)) & 1) == 0) break;
    ++count;
  }
  return count;
}

// A dotted netmask must be a run of one bits followed by zero bits.
int ipv4_prefix_length(std::string_view netmask) {
  const IpAddress mask = kelm::types::parse_ip_address(netmask);
  if (!mask.is_v4()) throw kelm::exceptions::ValueError("not an IPv4 netmask");
  const int prefix = leading_one_bits(mask);
  for (int bit = prefix; bit < 32; ++bit) {
    if ((mask.bytes[static_cast<std::size_t>(bit / 8)] >> (7 - bit % 8)) & 1) {
      throw kelm::exceptions::ValueError("not a contiguous netmask");
    }
  }
  return prefix;
}

// Requires an entry with a netmask, which is dereferenced unchecked; named_ip_interfaces skips the
// others.
NamedIPInterface make_interface(const kelm::system::InterfaceAddress& entry, IpFamily family) {
  NamedIPInterface result;
  result.name = entry.name;
  if (family == IpFamily::V6) {
    // Cuts off the zone, so "fe80::1%eth0" is parsed as "fe80::1". Without a '%' find gives npos
    // and the whole text is kept.
    result.ip = kelm::types::parse_ip_address(std::string_view(entry.address).substr(0, entry.address.find('%')));
    const IpAddress mask = kelm::types::parse_ip_address(*entry.netmask);
    if (!mask.is_v6()) throw kelm::exceptions::ValueError("not an IPv6 netmask");
    result.prefix_length = leading_one_bits(mask);
  } else {
    result.ip = kelm::types::parse_ip_address(entry.address);
    result.prefix_length = ipv4_prefix_length(*entry.netmask);
  }
  if ((family == IpFamily::V6) != result.ip.is_v6()) throw kelm::exceptions::ValueError("address of another family");
  result.network = kelm::types::parse_ip_network(result.with_prefixlen(), /*strict=*/false);
  return result;
}

std::string family_names(const std::vector<IpFamily>& families) {
  std::string names;
  for (IpFamily family : families) {
    if (!names.empty()) names += '/';
    names += family == IpFamily::V6 ? "IPv6" : "IPv4";
  }
  return names;
}

}  // namespace

std::string normalize_ip_address(std::string_view address, bool exploded) {
  const IpAddress parsed = kelm::types::parse_ip_address(address).unmapped();
  return exploded ? exploded_text(parsed) : parsed.text();
}

bool NamedIPInterface::is_loopback() const {
  if (ip.is_v4()) return ip.bytes[0] == 127;
  return std::all_of(ip.bytes.begin(), ip.bytes.begin() + 15, [](auto b) { return b == 0; }) && ip.bytes[15] == 1;
}

std::string NamedIPInterface::with_prefixlen() const { return fmt::format("{}/{}", ip.text(), prefix_length); }

std::string NamedIPInterface::to_string() const { return fmt::format("{} ({})", with_prefixlen(), name); }

std::vector<NamedIPInterface> named_ip_interfaces(const std::vector<kelm::system::InterfaceAddress>& addresses,
                                                  const std::vector<IpFamily>& families) {
  // Interfaces in the order of their first address, each with its addresses in system order.
  std::vector<std::string> names;
  for (const auto& entry : addresses) {
    if (std::find(names.begin(), names.end(), entry.name) == names.end()) names.push_back(entry.name);
  }
  std::vector<NamedIPInterface> result;
  for (const auto& name : names) {
    for (const auto& entry : addresses) {
      if (entry.name != name) continue;
      // An entry has a single family, so this list works as a filter; the order of the result
      // comes from `addresses`.
      for (IpFamily family : families) {
        if (entry.family != socket_family(family) || !entry.netmask) continue;
        try {
          result.push_back(make_interface(entry, family));
        } catch (const kelm::exceptions::ValueError&) {
          get_logger().warning("Invalid IP interface: {}/{}", entry.address, *entry.netmask);
        }
      }
    }
  }
  return result;
}

std::vector<NamedIPInterface> get_ip_interfaces(const std::vector<IpFamily>& families) {
  return named_ip_interfaces(kelm::system::get_interface_addresses(), families);
}

NamedIPInterface primary_ip_interface(const std::vector<NamedIPInterface>& interfaces,
                                      const std::vector<IpFamily>& families) {
  for (const auto& interface : interfaces) {
    if (!interface.is_loopback()) return interface;
  }
  // Also reached with an empty list, for example when every entry was left out before.
  throw std::runtime_error(fmt::format("No primary {} interface found", family_names(families)));
}

NamedIPInterface get_primary_ip_interface(const std::vector<IpFamily>& families) {
  return primary_ip_interface(get_ip_interfaces(families), families);
}

}  // namespace vozarerid::utils
