#include "common/system/network.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/testing/log_capture.hpp"

namespace kelm::system {
namespace {

using testing::ScopedSystemRoot;
using testing::TempDir;
using testing::write_file;

// Each address is a 32-bit word in little-endian hexadecimal, so 0101A8C0 reads backwards as
// C0.A8.01.01, or 192.168.1.1. The eth1 default route has metric 200 and stands before eth0's with
// 100, so taking the first match would fail the tests. The last row has a non-zero destination and
// is no default route.
const char* const kIpv4Routes =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth1\t00000000\t0102A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
    "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";

// The middle row is the only one expected to be chosen: the first has a prefix length of 40
// (hexadecimal), and the lo row has an all-zero destination too but no gateway and the highest
// possible metric.
const char* const kIpv6Routes =
    "fd000000000000000000000000000000 40 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000100 00000001 00000000 00000001 eth0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fe800000000000000000000000000001 00000400 00000001 00000000 00000003 eth0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200 lo\n";

TEST(Network, DefaultRoutes) {
  auto routes = parse_default_routes(kIpv4Routes, kIpv6Routes);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].family, AF_INET);
  EXPECT_EQ(routes[0].interface_name, "eth0");  // the lower metric
  EXPECT_EQ(routes[0].gateway, "192.168.1.1");
  EXPECT_TRUE(routes[0].is_default);
  EXPECT_EQ(routes[0].destination, std::nullopt);
  EXPECT_EQ(routes[1].family, AF_INET6);
  EXPECT_EQ(routes[1].interface_name, "eth0");
  EXPECT_EQ(routes[1].gateway, "fe80::1");
  EXPECT_TRUE(parse_default_routes("", "").empty());
}

TEST(Network, Resolver) {
  // "branch.lan" appears twice, once with a leading and a trailing dot, and "example.org" comes
  // from both a search and a domain line. The result keeps each once, in order of first
  // appearance; the domain line adds to the search list instead of replacing it.
  auto config = parse_resolver_config(
      "# generated\nsearch .branch.lan. example.org  branch.lan\n; old\ndomain example.org\n"
      "nameserver 10.0.0.53\nnameserver fe80::53%eth0\nnameserver not-an-address\nnameserver 2001:DB8::1\n");
  auto info = build_network_info({}, {}, {}, config, true);
  EXPECT_EQ(info.search_domains, (std::vector<std::string>{"branch.lan", "example.org"}));
  // Four nameserver lines give three entries, because "not-an-address" is dropped without failing
  // the rest.
  ASSERT_EQ(info.dns_nameservers.size(), 3u);
  EXPECT_EQ(info.dns_nameservers[0].family, AF_INET);
  EXPECT_EQ(info.dns_nameservers[0].address, "10.0.0.53");
  EXPECT_EQ(info.dns_nameservers[1].family, AF_INET6);
  // A name server keeps its zone, unlike an interface address, where "fe80::1234%eth0" becomes
  // "fe80::1234".
  EXPECT_EQ(info.dns_nameservers[1].address, "fe80::53%eth0");
  EXPECT_EQ(info.dns_nameservers[2].address, "2001:db8::1");
}

TEST(Network, Interfaces) {
  // The input order is mixed on purpose. Expected records are grouped by interface in order of
  // first appearance, IPv4 before IPv6 within each, and otherwise in listing order. The netmasks
  // cover the plain mask, the mask with "/64", a bare length of "128" and none at all.
  std::vector<InterfaceAddress> addresses = {
      {"lo", AF_INET, "127.0.0.1", "255.0.0.0", std::nullopt},
      {"eth0", AF_INET6, "fe80::1234%eth0", "ffff:ffff:ffff:ffff::", std::nullopt},
      {"eth0", AF_INET6, "2001:db8::10", "ffff:ffff:ffff:ffff::/64", std::nullopt},
      {"eth0", AF_INET, "192.168.1.23", "255.255.255.0", std::nullopt},
      {"eth0", AF_INET, "169.254.3.4", "255.255.0.0", std::nullopt},
      {"tun0", AF_INET, "10.8.0.6", std::nullopt, std::nullopt},
      {"lo", AF_INET6, "::1", "128", std::nullopt},
  };
  std::vector<LinkAddress> links = {{"eth0", "52:54:00:12:34:56"}, {"lo", "00:00:00:00:00:00"}};
  // With no IPv6 table only eth0's IPv4 records may be flagged as default gateway, which shows
  // that the flag depends on interface and family together.
  auto routes = parse_default_routes(kIpv4Routes, "");
  auto info = build_network_info(addresses, links, routes, {}, true);

  struct Expected {
    std::string name;
    int family;
    std::string address;
    std::optional<std::string> netmask;
    std::optional<std::string> broadcast;
    std::optional<int> prefixlen;
    std::optional<std::string> mac;
    bool loopback;
    bool link_local;
    bool gateway;
  };
  const Expected expected[] = {
      {"lo", AF_INET, "127.0.0.1", "255.0.0.0", "127.255.255.255", 8, "00:00:00:00:00:00", true, false, false},
      {"lo", AF_INET6, "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::1", 128, "00:00:00:00:00:00", true, false,
       false},
      {"eth0", AF_INET, "192.168.1.23", "255.255.255.0", "192.168.1.255", 24, "52:54:00:12:34:56", false, false, true},
      {"eth0", AF_INET, "169.254.3.4", "255.255.0.0", "169.254.255.255", 16, "52:54:00:12:34:56", false, true, true},
      {"eth0", AF_INET6, "fe80::1234", "ffff:ffff:ffff:ffff::", "fe80::ffff:ffff:ffff:ffff", 64, "52:54:00:12:34:56",
       false, true, false},
      {"eth0", AF_INET6, "2001:db8::10", "ffff:ffff:ffff:ffff::", "2001:db8::ffff:ffff:ffff:ffff", 64,
       "52:54:00:12:34:56", false, false, false},
      {"tun0", AF_INET, "10.8.0.6", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false, false},
  };
  // Must stop the test on a mismatch, since the loop below indexes both sequences together.
  ASSERT_EQ(info.interfaces.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& got = info.interfaces[i];
    const auto& want = expected[i];
    SCOPED_TRACE(want.address);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.family, want.family);
    EXPECT_EQ(got.address, want.address);
    EXPECT_EQ(got.netmask, want.netmask);
    EXPECT_EQ(got.broadcast, want.broadcast);
    EXPECT_EQ(got.prefixlen, want.prefixlen);
    EXPECT_EQ(got.mac_address, want.mac);
    EXPECT_EQ(got.is_loopback, want.loopback);
    EXPECT_EQ(got.is_link_local, want.link_local);
    EXPECT_EQ(got.is_default_gateway, want.gateway);
  }

  auto without_link_local = build_network_info(addresses, links, routes, {}, false);
  EXPECT_EQ(without_link_local.interfaces.size(), std::size(expected) - 2);
  for (const auto& record : without_link_local.interfaces) EXPECT_FALSE(record.is_link_local);
}

TEST(Network, FromTheSystemWithoutResolverConfiguration) {
  TempDir dir;
  // Only the IPv4 table exists below the temporary root. The single route expected further down
  // shows that an absent IPv6 table adds nothing and raises no error.
  write_file(dir / "proc/net/route", kIpv4Routes);
  ScopedSystemRoot root(dir.path());
  kelm::testing::LogCapture log;
  auto info = get_network_info();
  EXPECT_TRUE(log.contains(logging::WARNING, "Failed to get nameservers from Resolver: Failed to read '" + dir.path() +
                                                 "/etc/resolv.conf': No such file or directory"));
  EXPECT_TRUE(info.dns_nameservers.empty());
  EXPECT_TRUE(info.search_domains.empty());
  ASSERT_EQ(info.routes.size(), 1u);
  EXPECT_EQ(info.routes[0].gateway, "192.168.1.1");
  bool loopback = false;
  for (const auto& record : info.interfaces) loopback = loopback || record.address == "127.0.0.1";
  EXPECT_TRUE(loopback);
}

TEST(Network, InterfaceAddressesWithBroadcastAndLinkAddresses) {
  bool loopback = false;
  for (const auto& address : get_interface_addresses()) {
    if (address.address != "127.0.0.1") continue;
    loopback = true;
    // The loopback interface does not broadcast.
    EXPECT_EQ(address.broadcast, std::nullopt);
  }
  EXPECT_TRUE(loopback);
  for (const auto& link : get_link_addresses()) {
    EXPECT_FALSE(link.name.empty());
    // n bytes of two digits joined by ":" take 3n - 1 characters, so the remainder is 2: six bytes
    // give 17. An empty text gives 0 and fails.
    EXPECT_EQ(link.mac_address.size() % 3, 2u) << link.mac_address;
    EXPECT_EQ(link.mac_address.find_first_not_of("0123456789abcdef:"), std::string::npos) << link.mac_address;
  }
}

}  // namespace
}  // namespace kelm::system
