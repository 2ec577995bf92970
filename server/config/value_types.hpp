#pragma once
// The value types of the daemon options. Each converter takes a value from any source (a text from
// the command line, the configuration file or the environment, or an already typed value handed
// over by a caller) and returns the option's value, or throws kelm::exceptions::ValueError whose
// message is the reason the parser shows after "argument <option>: " ("invalid int value: 'x'",
// "Invalid ip address: <value>: <reason>", ...).

#include <cstdint>
#include <string_view>

#include "common/types/value.hpp"

namespace vozarerid::config {

enum class ValueType : std::uint8_t {
  text,
  integer,
  decimal,
  str_lower,                  // text in lower case
  str2bool,                   // "yes", "true", "y", "1" in any case give true, every other text false
  ip_address,                 // compressed text form of an IPv4 or IPv6 address
  network_address,            // compressed network text; a bare address is a host network
  network_address_or_domain,  // a network as above, else a DNS domain
};

// The name under which messages refer to the type ("int", "float", "str", ...).
std::string_view value_type_name(ValueType type);

kelm::types::Value convert_value(ValueType type, const kelm::types::Value& value);

bool str2bool(const kelm::types::Value& value);
std::string ip_address(std::string_view text);
std::string network_address(std::string_view text);
std::string network_address_or_domain(std::string_view text);

}  // namespace vozarerid::config
