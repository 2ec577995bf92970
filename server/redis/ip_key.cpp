#include "server/redis/ip_key.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "common/types/ip_address.hpp"

namespace vozarerid::redis {

std::string ip_address_to_redis_key(std::string_view address) {
  // Texts without a colon (IPv4 addresses, names) are keys as they are.
  if (address.find(':') == std::string_view::npos) return std::string(address);
  const kelm::types::IpAddress parsed = kelm::types::parse_ip_address(address);
  if (parsed.is_v4_mapped()) return parsed.unmapped().text();
  // The exploded form with dots for colons, so that the key's own separator stays unambiguous.
  std::string key;
  key.reserve(39 + 1 + parsed.scope.size());
  for (std::size_t i = 0; i < parsed.bytes.size(); i += 2) {
    if (i > 0) key.push_back('.');
    fmt::format_to(std::back_inserter(key), "{:02x}{:02x}", parsed.bytes[i], parsed.bytes[i + 1]);
  }
  if (!parsed.scope.empty()) key.append("%").append(parsed.scope);
  return key;
}

std::string ip_address_from_redis_key(std::string_view key_part) {
  std::string text(key_part);
  if (std::count(text.begin(), text.end(), '.') > 3) std::replace(text.begin(), text.end(), '.', ':');
  return text;
}

}  // namespace vozarerid::redis
