#pragma once
// Client addresses inside key names: the colons of IPv6 addresses would split a key's parts.

#include <string>
#include <string_view>

namespace vozarerid::redis {

// An address containing ":" becomes its normalised exploded form (an IPv4-mapped IPv6 address
// becomes the IPv4 address) with every ":" replaced by "."; other addresses are unchanged.
// "fe80::1" → "fe80.0000.0000.0000.0000.0000.0000.0001". Throws kelm::exceptions::ValueError for
// text with ":" that is no IPv6 address.
std::string ip_address_to_redis_key(std::string_view address);

// A key part with more than three "." is an exploded IPv6 address and gets its ":" back.
std::string ip_address_from_redis_key(std::string_view key_part);

}  // namespace vozarerid::redis
