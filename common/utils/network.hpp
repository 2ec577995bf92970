#pragma once
// Address-in-network tests for texts or already parsed addresses and networks.

#include <string_view>

#include "common/types/ip_address.hpp"

namespace kelm::utils {

// True when `network` contains `address`. An IPv4-mapped IPv6 address counts as its IPv4
// address; an address of one family is never inside a network of the other. Texts are parsed
// here: a network text with host bits set (10.1.2.3/8) and any text that is no address or
// network throw kelm::exceptions::ValueError.
bool ip_address_in_network(const types::IpAddress& address, const types::IpNetwork& network);
bool ip_address_in_network(std::string_view address, std::string_view network);
bool ip_address_in_network(const types::IpAddress& address, std::string_view network);
bool ip_address_in_network(std::string_view address, const types::IpNetwork& network);

}  // namespace kelm::utils
