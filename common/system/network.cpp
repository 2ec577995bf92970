/*
 * Gathers the addresses, default routes and resolver settings of the host into one NetworkInfo.
 * get_network_info does the reading: interfaces from getifaddrs, routes and name servers from
 * files below the system root. The parse functions and build_network_info work on plain text and
 * records alone, so they can be used without a real network. Routes are settled before the
 * interfaces, because an interface record says whether a default route of its family leaves
 * through it.
 */
#include "common/system/network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <linux/if_packet.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/system/errors.hpp"
#include "common/system/paths.hpp"
#include "common/system/text_file.hpp"
#include "common/types/ip_address.hpp"
#include "common/utils/text.hpp"

namespace kelm::system {
namespace {

using types::IpAddress;

// The whole text must be hexadecimal digits: "0003" gives 3, while an empty text, "0x3" or "3 "
// gives none.
std::optional<std::uint64_t> parse_hex(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Takes the bytes in network order, the first byte of the address first. The family is set before
// bit_count() is asked, as that decides whether 4 or 16 bytes are copied.
IpAddress address_from_bytes(int family, const std::uint8_t* bytes) {
  IpAddress address;
  address.family = family == AF_INET6 ? IpAddress::Family::V6 : IpAddress::Family::V4;
  std::copy(bytes, bytes + address.bit_count() / 8, address.bytes.begin());
  return address;
}

// Keeps the route with the lowest metric, the first of equal ones.
void keep_best(std::optional<std::pair<std::uint64_t, NetworkRoute>>& best, std::uint64_t metric, NetworkRoute route) {
  if (!best || metric < best->first) best.emplace(metric, std::move(route));
}

// "/proc/net/route": Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the addresses are
// the kernel's 32-bit values in hexadecimal, in host byte order.
std::optional<NetworkRoute> default_ipv4_route(std::string_view table) {
  std::optional<std::pair<std::uint64_t, NetworkRoute>> best;
  // The first line holds the column headings, so the loop starts at 1.
  auto lines = utils::split(table, '\n');
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto fields = split_whitespace(lines[i]);
    // The mask, at index 7, is the last column needed.
    if (fields.size() < 8) continue;
    auto destination = parse_hex(fields[1]);
    auto gateway = parse_hex(fields[2]);
    auto flags = parse_hex(fields[3]);
    auto mask = parse_hex(fields[7]);
    std::uint64_t metric = 0;
    // The metric is decimal, unlike the addresses and flags. It stays 0 when it can't be read,
    // which ranks the route first.
    std::from_chars(fields[6].data(), fields[6].data() + fields[6].size(), metric);
    if (!destination || !gateway || !flags || !mask) continue;
    // A default route has both destination and mask 0; the mask matters, since a narrower route
    // can also start at 0.0.0.0. It must be up and lead to a gateway, so a default route straight
    // onto a link isn't reported.
    if (*destination != 0 || *mask != 0 || (*flags & RTF_UP) == 0 || (*flags & RTF_GATEWAY) == 0) continue;
    auto raw = static_cast<std::uint32_t>(*gateway);
    std::uint8_t bytes[4];
    // Copying the memory of the value undoes the host byte order without a swap. On a
    // little-endian machine "0101A8C0" is the value 0x0101A8C0, stored as C0 A8 01 01, which is
    // 192.168.1.1.
    std::memcpy(bytes, &raw, sizeof bytes);
    keep_best(best, metric, NetworkRoute{AF_INET, fields[0], address_from_bytes(AF_INET, bytes).text(), std::nullopt, true});
  }
  if (!best) return std::nullopt;
  return best->second;
}

// Two digits make one byte, already in network order, so no host byte order comes in as it does
// for IPv4. On failure `bytes` may be partly filled and must not be used.
bool parse_ipv6_hex(std::string_view hex, std::uint8_t (&bytes)[16]) {
  if (hex.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    auto byte = parse_hex(hex.substr(i * 2, 2));
    if (!byte) return false;
    bytes[i] = static_cast<std::uint8_t>(*byte);
  }
  return true;
}

// "/proc/net/ipv6_route": destination, its prefix length, source, its prefix length, next hop,
// metric, reference count, use count, flags, interface; numbers in hexadecimal.
std::optional<NetworkRoute> default_ipv6_route(std::string_view table) {
  std::optional<std::pair<std::uint64_t, NetworkRoute>> best;
  // This table has no heading line, so reading starts with the first one.
  for (const auto& line : utils::split(table, '\n')) {
    auto fields = split_whitespace(line);
    if (fields.size() < 10) continue;
    std::uint8_t destination[16];
    std::uint8_t next_hop[16];
    auto prefix = parse_hex(fields[1]);
    auto metric = parse_hex(fields[5]);
    auto flags = parse_hex(fields[8]);
    if (!parse_ipv6_hex(fields[0], destination) || !parse_ipv6_hex(fields[4], next_hop) || !prefix || !metric || !flags) {
      continue;
    }
    bool any_destination = std::all_of(std::begin(destination), std::end(destination), [](auto b) { return b == 0; });
    if (!any_destination || *prefix != 0) continue;
    // The kernel can hold default routes that only refuse traffic; RTF_REJECT marks them and they
    // are no way out.
    if ((*flags & RTF_UP) == 0 || (*flags & RTF_GATEWAY) == 0 || (*flags & RTF_REJECT) != 0) continue;
    keep_best(best, *metric,
              NetworkRoute{AF_INET6, fields[9], address_from_bytes(AF_INET6, next_hop).text(), std::nullopt, true});
  }
  if (!best) return std::nullopt;
  return best->second;
}

bool is_link_local(const IpAddress& address) {
  if (address.is_v4()) return address.bytes[0] == 169 && address.bytes[1] == 254;
  return address.bytes[0] == 0xfe && (address.bytes[1] & 0xc0) == 0x80;
}

bool is_loopback(const IpAddress& address) {
  if (address.is_v4()) return address.bytes[0] == 127;
  return std::all_of(address.bytes.begin(), address.bytes.begin() + 15, [](auto b) { return b == 0; }) &&
         address.bytes[15] == 1;
}

// The prefix length that a netmask text gives: a number, or a mask of contiguous one bits.
int prefix_length(const std::string& netmask_text, const IpAddress& address) {
  std::string_view mask = netmask_text;
  // Of a text such as "ffff:ffff:ffff:ffff::/64" only the part after the last slash counts.
  if (auto slash = mask.rfind('/'); slash != std::string_view::npos) mask = mask.substr(slash + 1);
  int length = 0;
  auto [end, ec] = std::from_chars(mask.data(), mask.data() + mask.size(), length);
  if (ec == std::errc() && end == mask.data() + mask.size()) {
    if (length < 0 || length > address.bit_count()) {
      throw SystemError(fmt::format("Invalid netmask '{}' of {}", netmask_text, address.text()));
    }
    return length;
  }
  IpAddress mask_address;
  try {
    mask_address = types::parse_ip_address(mask);
  } catch (const exceptions::ValueError&) {
    throw SystemError(fmt::format("Invalid netmask '{}' of {}", netmask_text, address.text()));
  }
  int prefix = 0;
  bool host_part = false;
  for (int bit = 0; bit < address.bit_count(); ++bit) {
    bool set = (mask_address.bytes[static_cast<std::size_t>(bit / 8)] >> (7 - bit % 8)) & 1;
    if (set && (host_part || mask_address.family != address.family)) {
      throw SystemError(fmt::format("Invalid netmask '{}' of {}", netmask_text, address.text()));
    }
    if (set) {
      ++prefix;
    } else {
      host_part = true;
    }
  }
  return prefix;
}

// netmask, broadcast and prefixlen of the network "<address>/<netmask>"; host bits may be set.
void set_network_fields(NetworkInterface& record, const IpAddress& address, const std::string& netmask_text) {
  int prefix = prefix_length(netmask_text, address);
  // Copied from the address to take over its family; the loop then overwrites the mask bytes and
  // sets the host bits of the broadcast.
  IpAddress mask = address;
  IpAddress broadcast = address;
  for (int i = 0; i < address.bit_count() / 8; ++i) {
    // The number of mask bits that fall into byte i: a prefix of 20 gives 8, 8, 4 and 0.
    int ones = std::clamp(prefix - i * 8, 0, 8);
    // The cast drops what the shift pushes above 8 bits: for 4 ones 0xff << 4 is 0xff0 and becomes
    // 0xf0.
    auto mask_byte = static_cast<std::uint8_t>(ones == 0 ? 0 : 0xff << (8 - ones));
    mask.bytes[static_cast<std::size_t>(i)] = mask_byte;
    broadcast.bytes[static_cast<std::size_t>(i)] |= static_cast<std::uint8_t>(~mask_byte);
  }
  record.netmask = mask.text();
  // Always calculated, for IPv6 too, where it is simply the last address of the network.
  record.broadcast = broadcast.text();
  record.prefixlen = prefix;
}

// Strips dots and blanks from both ends, so "example.org." and "example.org" count as the same
// domain; dots inside stay. A text of nothing else gives an empty string.
std::string trim_domain(std::string_view domain) {
  auto first = domain.find_first_not_of(". \t");
  if (first == std::string_view::npos) return {};
  auto last = domain.find_last_not_of(". \t");
  return std::string(domain.substr(first, last - first + 1));
}

// Two lower-case digits for each byte, so 0x02 0x0a becomes "02:0a"; the length comes from the
// caller because hardware addresses differ in size.
std::string mac_text(const unsigned char* bytes, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    if (i > 0) text += ':';
    text += fmt::format("{:02x}", bytes[i]);
  }
  return text;
}

// Splits the one list of the kernel in two: an interface appears there once for each address, and
// its hardware address is an entry of its own with the family AF_PACKET. Results are appended to
// both vectors, and the strings are copied before the list is freed.
void read_interfaces(std::vector<InterfaceAddress>& addresses, std::vector<LinkAddress>& links) {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throw SystemError(fmt::format("Failed to list network interfaces: {}", std::strerror(errno)));
  for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without any address still has an entry, with a null ifa_addr, which must be
    // tested before the family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    int family = entry->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto* link = reinterpret_cast<const struct sockaddr_ll*>(entry->ifa_addr);
      // Interfaces without a hardware address report a length of 0 and get no link record.
      if (link->sll_halen > 0) links.push_back({entry->ifa_name, mac_text(link->sll_addr, link->sll_halen)});
      continue;
    }
    if (family != AF_INET && family != AF_INET6) continue;
    // The address bytes lie at different places in the two socket structures, so the family picks
    // the cast. It is captured from the entry and serves the netmask and broadcast as well.
    auto text = [family](const struct sockaddr* address) {
      char buffer[INET6_ADDRSTRLEN] = {};
      const void* raw = family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<const struct sockaddr_in*>(address)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<const struct sockaddr_in6*>(address)->sin6_addr);
      return std::string(::inet_ntop(family, raw, buffer, sizeof buffer) != nullptr ? buffer : "");
    };
    InterfaceAddress address{entry->ifa_name, family, text(entry->ifa_addr), std::nullopt, std::nullopt};
    if (entry->ifa_netmask != nullptr) address.netmask = text(entry->ifa_netmask);
    // The field shares its storage with the peer address of a point-to-point link; only the flag
    // tells that it holds a broadcast address.
    if ((entry->ifa_flags & IFF_BROADCAST) != 0 && entry->ifa_broadaddr != nullptr) {
      address.broadcast = text(entry->ifa_broadaddr);
    }
    addresses.push_back(std::move(address));
  }
  ::freeifaddrs(list);
}

}  // namespace

// Gives at most one route for each family, the IPv4 one first. An empty table just adds none.
std::vector<NetworkRoute> parse_default_routes(std::string_view ipv4_table, std::string_view ipv6_table) {
  std::vector<NetworkRoute> routes;
  if (auto route = default_ipv4_route(ipv4_table)) routes.push_back(std::move(*route));
  if (auto route = default_ipv6_route(ipv6_table)) routes.push_back(std::move(*route));
  return routes;
}

ResolverConfig parse_resolver_config(std::string_view text) {
  ResolverConfig config;
  for (const auto& line : utils::split(text, '\n')) {
    auto tokens = split_whitespace(line);
    // The test for an empty line has to come first, as the others look at the first word.
    if (tokens.empty() || tokens[0][0] == '#' || tokens[0][0] == ';') continue;
    if (tokens[0] == "nameserver" && tokens.size() > 1) {
      // Further words on the line are ignored.
      config.nameservers.push_back(tokens[1]);
    } else if (tokens[0] == "search" || tokens[0] == "domain") {
      // The domains of several lines add up in file order; build_network_info removes the
      // duplicates.
      config.search_domains.insert(config.search_domains.end(), tokens.begin() + 1, tokens.end());
    }
  }
  return config;
}

// Joins the separate readings into records, one for each usable address. They are grouped by
// interface in the order of first appearance, with IPv4 before IPv6 within each. An address that
// can't be parsed is skipped, but a bad netmask raises SystemError and ends the whole call.
NetworkInfo build_network_info(const std::vector<InterfaceAddress>& addresses, const std::vector<LinkAddress>& links,
                               std::vector<NetworkRoute> routes, const ResolverConfig& resolver,
                               bool include_link_local) {
  NetworkInfo info;
  // Moved in first, since the gateway test below reads info.routes and the parameter is empty from
  // here on.
  info.routes = std::move(routes);

  std::set<std::string> seen_domains;
  for (const auto& domain : resolver.search_domains) {
    auto trimmed = trim_domain(domain);
    // The set only detects repeats; the vector keeps the order of the search list, in which a
    // resolver tries the domains.
    if (!trimmed.empty() && seen_domains.insert(trimmed).second) info.search_domains.push_back(trimmed);
  }
  for (const auto& text : resolver.nameservers) {
    try {
      auto address = types::parse_ip_address(text);
      // Stores the text made from the parsed address, not the text that was read, so the spelling
      // is uniform.
      info.dns_nameservers.push_back({address.is_v6() ? AF_INET6 : AF_INET, address.text()});
    } catch (const exceptions::ValueError&) {
      // not an IP address: such a name server is left out
    }
  }

  std::vector<std::string> names;
  for (const auto& entry : addresses) {
    // A linear search instead of a set, because the order of the interfaces must be kept.
    if (std::find(names.begin(), names.end(), entry.name) == names.end()) names.push_back(entry.name);
  }
  for (const auto& name : names) {
    std::optional<std::string> mac;
    auto link = std::find_if(links.begin(), links.end(), [&](const LinkAddress& l) { return l.name == name; });
    if (link != links.end()) mac = link->mac_address;
    for (int family : {AF_INET, AF_INET6}) {
      // Decided for each family: an interface can carry the IPv4 default route and not the IPv6
      // one. All its addresses of that family get the same answer.
      bool gateway = std::any_of(info.routes.begin(), info.routes.end(), [&](const NetworkRoute& r) {
        return r.is_default && r.family == family && r.interface_name == name;
      });
      for (const auto& entry : addresses) {
        if (entry.name != name || entry.family != family) continue;
        IpAddress address;
        try {
          // Cuts off a zone such as "%eth0" in "fe80::1%eth0". Without a "%" find gives npos and
          // the whole text is kept.
          address = types::parse_ip_address(std::string_view(entry.address).substr(0, entry.address.find('%')));
        } catch (const exceptions::ValueError&) {
          continue;
        }
        if (is_link_local(address) && !include_link_local) continue;
        NetworkInterface record;
        record.family = family;
        record.name = name;
        record.address = address.text();
        // Without a netmask the network fields keep their initial values.
        if (entry.netmask) set_network_fields(record, address, *entry.netmask);
        record.mac_address = mac;
        record.is_loopback = is_loopback(address);
        record.is_link_local = is_link_local(address);
        record.is_default_gateway = gateway;
        info.interfaces.push_back(std::move(record));
      }
    }
  }
  return info;
}

std::vector<InterfaceAddress> get_interface_addresses() {
  std::vector<InterfaceAddress> addresses;
  std::vector<LinkAddress> links;
  // One call reads both kinds; the link addresses are dropped here, as the interface addresses are
  // in get_link_addresses.
  read_interfaces(addresses, links);
  return addresses;
}

std::vector<LinkAddress> get_link_addresses() {
  std::vector<InterfaceAddress> addresses;
  std::vector<LinkAddress> links;
  read_interfaces(addresses, links);
  return links;
}

NetworkInfo get_network_info(bool include_link_local) {
  std::vector<InterfaceAddress> addresses;
  std::vector<LinkAddress> links;
  // Asks the running kernel directly, so a changed system root affects the files below but not the
  // interfaces. A failure here is passed on to the caller.
  read_interfaces(addresses, links);
  // A missing table counts as empty and gives no route; the IPv6 one doesn't exist on a kernel
  // without IPv6.
  auto ipv4_table = read_text_file_if_exists(utils::fixed_path(paths::kProcNetRoute)).value_or("");
  auto ipv6_table = read_text_file_if_exists(utils::fixed_path(paths::kProcNetIpv6Route)).value_or("");
  ResolverConfig resolver;
  try {
    resolver = parse_resolver_config(read_text_file(utils::fixed_path(paths::kResolvConf)));
  } catch (const SystemError& error) {
    // Without a readable resolver file, name servers and search domains stay empty and the rest is
    // still returned.
    logging::logger().warning("Failed to get nameservers from Resolver: {}", error.what());
  }
  return build_network_info(addresses, links, parse_default_routes(ipv4_table, ipv6_table), resolver,
                            include_link_local);
}

}  // namespace kelm::system
