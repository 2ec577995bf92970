#pragma once
// IPv4 and IPv6 addresses and networks: parsing of their text forms and the canonical
// (compressed, lower-case) text form.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::types {

struct IpAddress {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  // IPv4 uses the first 4 bytes; the rest stay zero.
  std::array<std::uint8_t, 16> bytes{};
  // IPv6 zone ("eth0", "1"), empty when none.
  std::string scope;

  bool is_v4() const { return family == Family::V4; }
  bool is_v6() const { return family == Family::V6; }
  // Number of address bits: 32 or 128.
  int bit_count() const { return is_v4() ? 32 : 128; }
  // IPv6 ::ffff:a.b.c.d.
  bool is_v4_mapped() const;
  // The IPv4 address inside an IPv4-mapped IPv6 address; itself otherwise.
  IpAddress unmapped() const;
  // Dotted decimal, or compressed lower-case IPv6 with "%scope" when there is one.
  std::string text() const;

  bool operator==(const IpAddress&) const = default;
};

struct IpNetwork {
  IpAddress address;
  int prefix_length = 0;

  // "<address>/<prefix length>".
  std::string text() const;
  // True when `other` is of the same family and its first prefix_length bits equal the network's.
  bool contains(const IpAddress& other) const;

  bool operator==(const IpNetwork&) const = default;
};

// Dotted decimal IPv4 (no leading zeros) or any standard IPv6 notation with an optional %scope.
// Throws kelm::exceptions::ValueError on anything else.
IpAddress parse_ip_address(std::string_view text);
// The same without an error: nullopt for a text that is no address.
std::optional<IpAddress> try_parse_ip_address(std::string_view text);

// "<address>/<prefix length or dotted mask>"; without a prefix, the host network. With `strict`,
// host bits set behind the prefix are an error; without, they are cleared.
// Throws kelm::exceptions::ValueError.
IpNetwork parse_ip_network(std::string_view text, bool strict = true);

}  // namespace kelm::types
