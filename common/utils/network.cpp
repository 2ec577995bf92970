#include "common/utils/network.hpp"

namespace kelm::utils {

bool ip_address_in_network(const types::IpAddress& address, const types::IpNetwork& network) {
  return network.contains(address.unmapped());
}

bool ip_address_in_network(std::string_view address, std::string_view network) {
  return ip_address_in_network(types::parse_ip_address(address), types::parse_ip_network(network, true));
}

bool ip_address_in_network(const types::IpAddress& address, std::string_view network) {
  return ip_address_in_network(address, types::parse_ip_network(network, true));
}

bool ip_address_in_network(std::string_view address, const types::IpNetwork& network) {
  return ip_address_in_network(types::parse_ip_address(address), network);
}

}  // namespace kelm::utils
