/*
 * Checks the choices behind the announcement without a network or a daemon. Interface selection
 * runs against a fixed address list, and address selection against a resolver and primary
 * interfaces answered from tables. The tables throw for missing entries, so one case can walk
 * through the fallback from name to primary interface to failure. The remaining tests pin the log
 * levels of the fallbacks and the exact names in the finished record.
 */
#include "server/zeroconf/service_record.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "common/logging/levels.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/log_capture.hpp"

namespace vozarerid::zeroconf {
namespace {

using kelm::system::InterfaceAddress;
using kelm::types::IpAddress;
using kelm::types::parse_ip_address;
using Family = IpAddress::Family;

const std::vector<InterfaceAddress> kInterfaces = {
    {"lo", 2, "127.0.0.1", "255.0.0.0"},
    {"eth0", 2, "192.0.2.10", "255.255.255.0"},
    {"eth0", 10, "2001:db8::10", "ffff:ffff:ffff:ffff::"},
    {"eth1", 2, "198.51.100.7", "255.255.255.0"},
    {"eth1", 10, "fe80::1%eth1", "ffff:ffff:ffff:ffff::"},
    {"eth2", 2, "198.51.100.7", "255.255.255.0"},
};

// Runs each option against the same list. The two wildcard rows expect no interface name, and
// `ipv6` follows the family of the option and not what the chosen interface carries.
TEST(ResponderScope, InterfaceAndFamiliesFollowTheInterfaceOption) {
  struct Case {
    const char* option;
    std::optional<std::string> interface_name;
    bool ipv6;
  };
  const Case cases[] = {
      {"0.0.0.0", std::nullopt, false},
      {"::", std::nullopt, true},
      {"192.0.2.10", "eth0", false},
      {"2001:db8::10", "eth0", true},
      // The last interface carrying the address wins.
      {"198.51.100.7", "eth2", false},
      // A link-local address matches without its zone.
      {"fe80::1", "eth1", true},
      // Carried by none: the first listed interface.
      {"203.0.113.1", "lo", false},
  };
  for (const auto& c : cases) {
    // Names the option in a failure message, since all rows share the same expectations below.
    SCOPED_TRACE(c.option);
    const ResponderScope scope = responder_scope(c.option, kInterfaces);
    EXPECT_EQ(scope.interface_name, c.interface_name);
    // IPv4 stays on even for an IPv6 option; the families are added, not exchanged.
    EXPECT_TRUE(scope.ipv4);
    EXPECT_EQ(scope.ipv6, c.ipv6);
  }
}

// A resolver answering from a table; names or families missing fail like getaddrinfo.
AddressSources sources(std::map<std::pair<std::string, Family>, std::vector<std::string>> names,
                       std::map<Family, std::string> primaries) {
  // Both lambdas copy their table, because they outlive the parameters of this function.
  return AddressSources{
      [names](const std::string& name, Family family) {
        auto found = names.find({name, family});
        // The text comes back in the warning that UnresolvedIPv4IsLoggedAsWarning expects, so the
        // two must change together.
        if (found == names.end()) throw std::runtime_error("Name or service not known");
        std::vector<IpAddress> out;
        for (const auto& text : found->second) out.push_back(parse_ip_address(text));
        return out;
      },
      [primaries](Family family) {
        auto found = primaries.find(family);
        if (found == primaries.end()) {
          // The family is part of the message so that the tests can tell which fallback failed.
          throw std::runtime_error(family == Family::V4 ? "No primary IPv4 interface found"
                                                        : "No primary IPv6 interface found");
        }
        utils::NamedIPInterface interface;
        interface.ip = parse_ip_address(found->second);
        // Only fills the field; service_addresses reads nothing but `ip`.
        interface.name = "eth0";
        return interface;
      }};
}

// Each row gives the table of names, the table of primary interfaces and the pair expected from
// them. A null `ipv6` means that the record goes without one.
TEST(ServiceAddresses, ResolvedAddressesFirstThenThePrimaryInterfaces) {
  struct Case {
    const char* name;
    std::map<std::pair<std::string, Family>, std::vector<std::string>> names;
    std::map<Family, std::string> primaries;
    std::string ipv4;
    std::optional<std::string> ipv6;
  };
  const std::string fqdn = "config.example.org";
  // Rows leave out what must not be needed. In "no IPv6 anywhere" there are no primary interfaces
  // at all, so asking for the IPv4 one although the name resolved would throw and fail the row.
  // The row with an empty answer has the name in its table but no addresses, which differs from a
  // missing name: the resolver returns normally instead of throwing.
  const Case cases[] = {
      {"both resolve, first address each",
       {{{fqdn, Family::V4}, {"192.0.2.1", "192.0.2.2"}}, {{fqdn, Family::V6}, {"2001:db8::1", "2001:db8::2"}}},
       {{Family::V4, "10.0.0.1"}, {Family::V6, "2001:db8::99"}},
       "192.0.2.1",
       "2001:db8::1"},
      {"no IPv4 name: primary IPv4 interface",
       {{{fqdn, Family::V6}, {"2001:db8::1"}}},
       {{Family::V4, "10.0.0.1"}},
       "10.0.0.1",
       "2001:db8::1"},
      {"an empty answer counts as unresolved",
       {{{fqdn, Family::V4}, {}}},
       {{Family::V4, "10.0.0.1"}},
       "10.0.0.1",
       std::nullopt},
      {"no IPv6 anywhere: no IPv6 address", {{{fqdn, Family::V4}, {"192.0.2.1"}}}, {}, "192.0.2.1", std::nullopt},
      {"no IPv6 name: primary IPv6 interface",
       {{{fqdn, Family::V4}, {"192.0.2.1"}}},
       {{Family::V6, "2001:db8::99"}},
       "192.0.2.1",
       "2001:db8::99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ipv4, ipv6] = service_addresses(fqdn, sources(c.names, c.primaries));
    EXPECT_EQ(ipv4.text(), c.ipv4);
    // Compared as optional text, so a failure prints readable addresses and an absent one equals
    // std::nullopt.
    EXPECT_EQ(ipv6 ? std::optional<std::string>(ipv6->text()) : std::nullopt, c.ipv6);
  }
}

// Nothing resolves and only IPv4 has a primary interface, so both families take their fallback.
// The IPv4 miss is a warning, while the IPv6 one, though it ends without an address, stays at
// debug level.
TEST(ServiceAddresses, UnresolvedIPv4IsLoggedAsWarning) {
  kelm::testing::LogCapture capture;
  service_addresses("config.example.org", sources({}, {{Family::V4, "10.0.0.1"}}));
  EXPECT_TRUE(capture.contains(kelm::logging::WARNING,
                               "Failed to get IPv4 address for 'config.example.org': Name or service not known"));
  EXPECT_TRUE(capture.contains(kelm::logging::DEBUG, "Failed to get primary IPv6 interface: No primary IPv6 interface found"));
}

// With both tables empty the resolver's error is swallowed and the primary interface's error is
// the one that reaches the caller.
TEST(ServiceAddresses, WithoutAnyIPv4AddressTheRegistrationFails) {
  EXPECT_EQ(kelm::testing::error_of([] { service_addresses("config.example.org", sources({}, {})); }),
            "No primary IPv4 interface found");
}

// The literal strings pin what clients see on the network, including the trailing dots and the
// defaults that build_service_record leaves alone.
TEST(ServiceRecord, CarriesNamesPortVersionAndAddresses) {
  const ServiceRecord record = build_service_record("config.example.org", 4448, "4.3.55.1",
                                                    parse_ip_address("192.0.2.1"), parse_ip_address("2001:db8::1"));
  EXPECT_EQ(record.service_type, "_kelmcs._tcp.local.");
  EXPECT_EQ(record.instance_name, "KELM config service._kelmcs._tcp.local.");
  EXPECT_EQ(record.host_name, "config.example.org.");
  EXPECT_EQ(record.port, 4448);
  EXPECT_EQ(record.weight, 0);
  EXPECT_EQ(record.priority, 0);
  // Also proves that "version" is the sole TXT pair.
  EXPECT_THAT(record.txt, ::testing::ElementsAre(std::pair<std::string, std::string>("version", "4.3.55.1")));
  EXPECT_EQ(record.ipv4->text(), "192.0.2.1");
  EXPECT_EQ(record.ipv6->text(), "2001:db8::1");
}

}  // namespace
}  // namespace vozarerid::zeroconf
