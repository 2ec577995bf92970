/*
 * Parses text into addresses and networks, and writes them back in canonical form.
 * try_parse_ip_address tries dotted decimal first, then IPv6 through inet_pton; the two throwing
 * parsers build on it and turn its empty result into a ValueError. A network is split at its first
 * slash, its prefix is read against the family just parsed, and only then are the bits behind the
 * prefix checked or cleared. Bit 0 is the top bit of byte 0 throughout, so masks, host bits and
 * containment share the same index arithmetic.
 */
#include "common/types/ip_address.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <optional>

#include "common/exceptions/errors.hpp"
#include "common/types/value.hpp"

namespace kelm::types {

namespace {

using exceptions::ValueError;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Dotted decimal: four octets of 1 to 3 digits, 0 to 255, no leading zeros.
bool parse_v4(std::string_view text, std::array<std::uint8_t, 16>& bytes) {
  std::size_t pos = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    // Stopping after three digits keeps value at 999 or less, so it cannot overflow.
    while (pos < text.size() && is_ascii_digit(text[pos]) && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    if (pos < text.size() && is_ascii_digit(text[pos])) return false;
    // Octets are stored as they are read, so a failed parse can leave the first ones in bytes.
    bytes[static_cast<std::size_t>(octet)] = static_cast<std::uint8_t>(value);
  }
  return pos == text.size();
}

// Fills scope before the host part is checked, so address is only meaningful when this returns
// true.
bool parse_v6(std::string_view text, IpAddress& address) {
  std::string_view host = text;
  const auto percent = text.find('%');
  if (percent != std::string_view::npos) {
    const std::string_view scope = text.substr(percent + 1);
    if (scope.empty() || scope.find_first_of("%/") != std::string_view::npos) return false;
    host = text.substr(0, percent);
    address.scope.assign(scope);
  }
  if (host.size() > INET6_ADDRSTRLEN) return false;
  // inet_pton needs a terminated string, which a view into a longer text does not give.
  const std::string terminated(host);
  in6_addr raw{};
  if (inet_pton(AF_INET6, terminated.c_str(), &raw) != 1) return false;
  address.family = IpAddress::Family::V6;
  for (std::size_t i = 0; i < 16; ++i) address.bytes[i] = raw.s6_addr[i];
  return true;
}

std::optional<int> prefix_from_mask(const IpAddress& mask) {
  int prefix = 0;
  bool in_host_part = false;
  for (int i = 0; i < mask.bit_count(); ++i) {
    const bool bit = (mask.bytes[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1;
    if (bit && in_host_part) return std::nullopt;
    if (bit) {
      ++prefix;
    } else {
      in_host_part = true;
    }
  }
  return prefix;
}

std::optional<int> parse_prefix(std::string_view text, const IpAddress& address) {
  // Without this check an empty text would pass as all digits and yield prefix 0.
  if (text.empty()) return std::nullopt;
  bool all_digits = true;
  for (char c : text) all_digits = all_digits && is_ascii_digit(c);
  if (all_digits) {
    // Three digits at most keep the sum small. Leading zeros are accepted within that length, so
    // "016" is 16.
    if (text.size() > 3) return std::nullopt;
    int prefix = 0;
    for (char c : text) prefix = prefix * 10 + (c - '0');
    if (prefix > address.bit_count()) return std::nullopt;
    return prefix;
  }
  if (!address.is_v4()) return std::nullopt;
  // A default address is IPv4, so prefix_from_mask looks at 32 bits.
  IpAddress mask;
  if (!parse_v4(text, mask.bytes)) return std::nullopt;
  return prefix_from_mask(mask);
}

bool host_bits_set(const IpAddress& address, int prefix) {
  for (int i = prefix; i < address.bit_count(); ++i) {
    if ((address.bytes[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1) return true;
  }
  return false;
}

void clear_host_bits(IpAddress& address, int prefix) {
  for (int i = prefix; i < address.bit_count(); ++i) {
    address.bytes[static_cast<std::size_t>(i / 8)] &= static_cast<std::uint8_t>(~(1u << (7 - i % 8)));
  }
}

}  // namespace

bool IpAddress::is_v4_mapped() const {
  if (!is_v6()) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

IpAddress IpAddress::unmapped() const {
  if (!is_v4_mapped()) return *this;
  // The result starts with an empty scope, so a zone on the mapped address is dropped.
  IpAddress v4;
  for (std::size_t i = 0; i < 4; ++i) v4.bytes[i] = bytes[12 + i];
  return v4;
}

std::string IpAddress::text() const {
  char buffer[64];
  if (is_v4()) {
    const int n = std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return std::string(buffer, static_cast<std::size_t>(n));
  }
  unsigned groups[8];
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
  // The first longest run of at least two zero groups becomes "::".
  int best_start = -1;
  // Starting at 1 and replacing only on a strictly longer run leaves single zeros alone and keeps
  // the earlier of two equal runs.
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out;
  out.reserve(40 + scope.size());
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own increment skips the last group of the run: with a start of 4 and a length
      // of 3, i becomes 6 and then 7.
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    const int n = std::snprintf(buffer, sizeof buffer, "%x", groups[i]);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  if (!scope.empty()) {
    out += '%';
    out += scope;
  }
  return out;
}

std::string IpNetwork::text() const { return address.text() + "/" + std::to_string(prefix_length); }

bool IpNetwork::contains(const IpAddress& other) const {
  if (other.family != address.family) return false;
  for (int i = 0; i < prefix_length; ++i) {
    const auto byte = static_cast<std::size_t>(i / 8);
    const int shift = 7 - i % 8;
    if (((address.bytes[byte] >> shift) & 1) != ((other.bytes[byte] >> shift) & 1)) return false;
  }
  return true;
}

std::optional<IpAddress> try_parse_ip_address(std::string_view text) {
  IpAddress address;
  if (parse_v4(text, address.bytes)) return address;
  // Drops what parse_v4 stored before failing; "12::1" leaves 12 in the first byte.
  address = IpAddress{};
  if (parse_v6(text, address)) return address;
  return std::nullopt;
}

IpAddress parse_ip_address(std::string_view text) {
  if (auto address = try_parse_ip_address(text)) return *std::move(address);
  throw ValueError(quote(text) + " does not appear to be an IPv4 or IPv6 address");
}

IpNetwork parse_ip_network(std::string_view text, bool strict) {
  const auto slash = text.find('/');
  const std::string_view address_text = text.substr(0, slash);
  IpNetwork network;
  auto address = try_parse_ip_address(address_text);
  if (!address) throw ValueError(quote(text) + " does not appear to be an IPv4 or IPv6 network");
  network.address = *std::move(address);
  // Full width is the default, so a plain address has no host bits and passes the strict check.
  network.prefix_length = network.address.bit_count();
  if (slash != std::string_view::npos) {
    const std::string_view prefix_text = text.substr(slash + 1);
    const auto prefix = parse_prefix(prefix_text, network.address);
    if (!prefix) throw ValueError(quote(prefix_text) + " is not a valid netmask");
    network.prefix_length = *prefix;
  }
  if (host_bits_set(network.address, network.prefix_length)) {
    if (strict) throw ValueError(std::string(text) + " has host bits set");
    clear_host_bits(network.address, network.prefix_length);
  }
  return network;
}

}  // namespace kelm::types
