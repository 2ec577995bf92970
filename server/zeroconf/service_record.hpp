#pragma once
// What a configuration server announces by DNS-SD, and on which interface and address families.
// Plain functions over injected look-ups, so that the choices are tested without a network or a
// responder; zeroconf.hpp feeds them the system's answers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/system/network.hpp"
#include "common/types/ip_address.hpp"
#include "server/utils/ip_interfaces.hpp"

namespace vozarerid::zeroconf {

inline constexpr std::string_view kServiceType = "_kelmcs._tcp.local.";
// The instance label; the full instance name is "<label>.<service type>".
inline constexpr std::string_view kServiceInstanceLabel = "KELM config service";

struct ServiceRecord {
  std::string service_type = std::string(kServiceType);
  std::string instance_name;
  // The FQDN followed by ".".
  std::string host_name;
  std::uint16_t port = 0;
  int weight = 0;
  int priority = 0;
  std::vector<std::pair<std::string, std::string>> txt;
  std::optional<kelm::types::IpAddress> ipv4;
  std::optional<kelm::types::IpAddress> ipv6;
};

// Where the responder works: one interface by name (none: every interface) and the families.
struct ResponderScope {
  std::optional<std::string> interface_name;
  bool ipv4 = true;
  bool ipv6 = false;
};

// For option `interface`: "0.0.0.0" and "::" mean every interface; another address selects the
// interface that carries it (the last in the system's order), or the first listed interface when
// none does. IPv6 joins IPv4 when the option is an IPv6 address.
ResponderScope responder_scope(std::string_view interface_option,
                               const std::vector<kelm::system::InterfaceAddress>& addresses);

// The addresses of a name in one family, in the resolver's order; fails with a readable error.
using Resolver = std::function<std::vector<kelm::types::IpAddress>(const std::string& name,
                                                                   kelm::types::IpAddress::Family family)>;
// The primary interface of one family; fails when there is none.
using PrimaryInterface = std::function<utils::NamedIPInterface(kelm::types::IpAddress::Family family)>;

struct AddressSources {
  Resolver resolve;
  PrimaryInterface primary_interface;
};

// The first IPv4 and IPv6 address of `fqdn`, each falling back to the primary interface of its
// family when the name does not resolve in it. Without any IPv4 address the primary interface's
// error reaches the caller; without IPv6 the record simply has none.
std::pair<kelm::types::IpAddress, std::optional<kelm::types::IpAddress>> service_addresses(
    const std::string& fqdn, const AddressSources& sources);

ServiceRecord build_service_record(const std::string& fqdn, std::uint16_t port, std::string version,
                                   kelm::types::IpAddress ipv4, std::optional<kelm::types::IpAddress> ipv6);

// The system's resolver (getaddrinfo) and primary interfaces.
AddressSources system_address_sources();

}  // namespace vozarerid::zeroconf
