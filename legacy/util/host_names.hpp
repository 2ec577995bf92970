#pragma once
// Host names and addresses as the older library looks them up.

#include <string>
#include <string_view>

namespace kelm::legacy::util {

// With a name: its fully qualified form from the resolver. Without: $KELM_HOST_ID, else
// $KELM_HOSTNAME, when it is a valid FQDN; else this host's name, qualified by the resolver.
// The result goes through forceFqdn (ValueError "Bad fqdn: '<value>'" when it is none).
// `conf` is not used.
std::string getfqdn(const std::string& name = {}, const std::string& conf = {});

// Whether the address lies in the network (an IPv4-mapped IPv6 address counts as its IPv4
// address; different families never match). A network text with host bits set, and any text that
// is no address or network, raise ValueError.
bool ipAddressInNetwork(std::string_view ipAddress, std::string_view networkAddress);

}  // namespace kelm::legacy::util
