/*
 * Works out what the server announces and where. responder_scope turns the interface option into
 * an interface name and address families, service_addresses finds the addresses to publish for the
 * server's name, and build_service_record puts them together with names, port and version. The
 * look-ups come in through AddressSources, for which system_address_sources supplies the real
 * ones. IPv4 is required and its failure propagates, whereas a missing IPv6 address is tolerated.
 */
#include "server/zeroconf/service_record.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "common/logging/logger.hpp"

namespace vozarerid::zeroconf {
namespace {

using kelm::types::IpAddress;
using Family = IpAddress::Family;

kelm::logging::KELMLogger& zeroconf_log() { return kelm::logging::get_logger("vozarerid.zeroconf"); }

// A resolver that throws and one that returns an empty list end alike: no address, with the reason
// in `failure`. On success `failure` is left untouched.
std::optional<IpAddress> first_resolved(const std::string& fqdn, Family family, const AddressSources& sources,
                                        std::string& failure) {
  try {
    auto found = sources.resolve(fqdn, family);
    if (!found.empty()) return found.front();
    failure = "no address";
  } catch (const std::exception& error) {
    failure = error.what();
  }
  return std::nullopt;
}

std::vector<IpAddress> resolve_with_getaddrinfo(const std::string& name, Family family) {
  addrinfo hints{};
  hints.ai_family = family == Family::V6 ? AF_INET6 : AF_INET;
  // Without a socket type getaddrinfo would list the same address once for each type it supports.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &result); rc != 0) {
    // On an error there is no result list to free, so throwing here leaks nothing.
    throw std::runtime_error(::gai_strerror(rc));
  }
  std::vector<IpAddress> addresses;
  for (const addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
    IpAddress address;
    if (entry->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      address.family = Family::V4;
      std::memcpy(address.bytes.data(), &in->sin_addr, 4);
    } else if (entry->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      address.family = Family::V6;
      std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    addresses.push_back(address);
  }
  ::freeaddrinfo(result);
  return addresses;
}

}  // namespace

ResponderScope responder_scope(std::string_view interface_option,
                               const std::vector<kelm::system::InterfaceAddress>& addresses) {
  ResponderScope scope;
  const IpAddress option = kelm::types::parse_ip_address(interface_option);
  scope.ipv6 = option.is_v6();
  if (interface_option == "0.0.0.0" || interface_option == "::") return scope;
  for (const auto& entry : addresses) {
    const auto address = kelm::types::try_parse_ip_address(entry.address);
    if (!address) continue;
    // The system lists link-local addresses with their zone, such as "fe80::1%eth1"; clearing it
    // lets the option "fe80::1" match.
    IpAddress unscoped = *address;
    unscoped.scope.clear();
    // The loop goes on after a match, so a later interface with the same address replaces an
    // earlier one.
    if (unscoped == option) scope.interface_name = entry.name;
  }
  // With an empty address list the name stays unset, which means all interfaces.
  if (!scope.interface_name && !addresses.empty()) scope.interface_name = addresses.front().name;
  return scope;
}

std::pair<IpAddress, std::optional<IpAddress>> service_addresses(const std::string& fqdn,
                                                                 const AddressSources& sources) {
  std::string failure;
  std::optional<IpAddress> ipv4 = first_resolved(fqdn, Family::V4, sources, failure);
  if (!ipv4) {
    zeroconf_log().warning("Failed to get IPv4 address for '{}': {}", fqdn, failure);
    // Not guarded, unlike the IPv6 fallback below: an exception here ends the call, so `ipv4`
    // holds a value at the return.
    ipv4 = sources.primary_interface(Family::V4).ip;
  }
  std::optional<IpAddress> ipv6 = first_resolved(fqdn, Family::V6, sources, failure);
  if (!ipv6) {
    zeroconf_log().debug("Failed to get IPv6 address for '{}': {}", fqdn, failure);
    try {
      ipv6 = sources.primary_interface(Family::V6).ip;
    } catch (const std::exception& error) {
      zeroconf_log().debug("Failed to get primary IPv6 interface: {}", error.what());
    }
  }
  return {*ipv4, ipv6};
}

// For "config.example.org" the host name becomes "config.example.org." and the instance name "KELM
// config service._kelmcs._tcp.local."; AvahiResponder::publish shortens both again for avahi.
// Service type, weight and priority keep their defaults.
ServiceRecord build_service_record(const std::string& fqdn, std::uint16_t port, std::string version, IpAddress ipv4,
                                   std::optional<IpAddress> ipv6) {
  ServiceRecord record;
  record.instance_name = fmt::format("{}.{}", kServiceInstanceLabel, kServiceType);
  record.host_name = fqdn + ".";
  record.port = port;
  record.txt.emplace_back("version", std::move(version));
  record.ipv4 = std::move(ipv4);
  record.ipv6 = std::move(ipv6);
  return record;
}

// The functions in the bundle capture nothing, so it is cheap to build for each registration.
AddressSources system_address_sources() {
  return AddressSources{
      resolve_with_getaddrinfo,
      [](Family family) { return utils::get_primary_ip_interface({family}); },
  };
}

}  // namespace vozarerid::zeroconf
