/*
 * Checks address normalisation and the way from raw interface entries to named and primary
 * interfaces. Most tests feed the made-up entries of sample_addresses through named_ip_interfaces,
 * so their results do not depend on the machine. Only the last test reads the real host, and it
 * checks just what holds on any host.
 */
#include "server/utils/ip_interfaces.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <stdexcept>

#include "common/exceptions/errors.hpp"
#include "common/testing/log_capture.hpp"

namespace vozarerid::utils {
namespace {

using kelm::system::InterfaceAddress;

TEST(NormalizeIpAddressTest, CompressedAndExplodedForms) {
  struct Case {
    std::string address;
    bool exploded;
    std::string expected;
  };
  // A mapped address gives plain IPv4 with and without `exploded`; the other rows cover zero
  // filling, lower case, and the shortening of zero groups.
  const Case cases[] = {
      {"::ffff:192.168.1.1", false, "192.168.1.1"},
      {"::ffff:192.168.1.1", true, "192.168.1.1"},
      {"fe80::1", true, "fe80:0000:0000:0000:0000:0000:0000:0001"},
      {"FE80:0000:0000::0001", false, "fe80::1"},
      {"10.1.2.3", false, "10.1.2.3"},
      {"2001:db8::8:800:200c:417a", true, "2001:0db8:0000:0000:0008:0800:200c:417a"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_ip_address(c.address, c.exploded), c.expected) << c.address;
}

TEST(NormalizeIpAddressTest, NoAddressIsAValueError) {
  // In turn an empty text, a host name, an IPv4 address with three parts and an IPv6 address with
  // two "::".
  for (const char* text : {"", "localhost", "10.1.2", "fe80::1::2"}) {
    EXPECT_THROW(normalize_ip_address(text), kelm::exceptions::ValueError) << text;
  }
}

std::vector<InterfaceAddress> sample_addresses() {
  return {
      {"lo", AF_INET, "127.0.0.1", "255.0.0.0", std::nullopt},
      {"eth0", AF_INET, "192.168.10.5", "255.255.255.0", std::nullopt},
      {"lo", AF_INET6, "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", std::nullopt},
      {"eth0", AF_INET6, "fe80::a00:27ff:fe4e:66a1%eth0", "ffff:ffff:ffff:ffff::", std::nullopt},
      {"eth0", AF_INET, "10.0.0.9", std::nullopt, std::nullopt},
      {"eth1", AF_INET, "172.16.1.2", "255.0.255.0", std::nullopt},
      {"eth1", AF_INET6, "2001:db8::5", "ffff:ffff:ffff:ff00::", std::nullopt},
  };
}

TEST(NamedIpInterfacesTest, InterfacesInSystemOrderWithPrefixLengths) {
  // Has to exist before the call, which logs the warning checked at the end.
  kelm::testing::LogCapture log;
  std::vector<std::string> texts;
  for (const auto& interface : named_ip_interfaces(sample_addresses())) texts.push_back(interface.to_string());
  const std::vector<std::string> expected = {
      "127.0.0.1/8 (lo)",           "::1/128 (lo)", "192.168.10.5/24 (eth0)", "fe80::a00:27ff:fe4e:66a1/64 (eth0)",
      "2001:db8::5/56 (eth1)",
  };
  // lo comes first with both its addresses although eth0 stands between them in the input. The
  // zone "%eth0" is gone, and the mask ffff:ffff:ffff:ff00:: has become 3 * 16 + 8 = 56.
  EXPECT_EQ(texts, expected);
  EXPECT_TRUE(log.contains(kelm::logging::WARNING, "Invalid IP interface: 172.16.1.2/255.0.255.0"));
}

TEST(NamedIpInterfacesTest, FamiliesAreTakenInTheOrderAsked) {
  auto only_v6 = named_ip_interfaces(sample_addresses(), {IpFamily::V6});
  // One address each of lo, eth0 and eth1, so index 1 is the link-local address of eth0.
  ASSERT_EQ(only_v6.size(), 3u);
  EXPECT_TRUE(only_v6[1].is_ipv6());
  EXPECT_EQ(only_v6[1].prefix_length, 64);
  EXPECT_EQ(only_v6[1].network.text(), "fe80::/64");

  auto eth0 = named_ip_interfaces(sample_addresses(), {IpFamily::V4});
  // With IPv4 alone, lo and the first address of eth0 remain, which puts eth0 at index 1 again.
  EXPECT_EQ(eth0[1].network.text(), "192.168.10.0/24");
  EXPECT_EQ(eth0[1].name, "eth0");
}

TEST(PrimaryIpInterfaceTest, FirstNonLoopbackInterface) {
  auto interfaces = named_ip_interfaces(sample_addresses());
  EXPECT_EQ(primary_ip_interface(interfaces).to_string(), "192.168.10.5/24 (eth0)");
  auto v6 = named_ip_interfaces(sample_addresses(), {IpFamily::V6});
  // ::1 is passed over, but a link-local address is accepted: only loopback addresses are
  // excluded.
  EXPECT_EQ(primary_ip_interface(v6, {IpFamily::V6}).with_prefixlen(), "fe80::a00:27ff:fe4e:66a1/64");
}

TEST(PrimaryIpInterfaceTest, OnlyLoopbackNamesTheFamiliesAsked) {
  const std::vector<InterfaceAddress> loopback_only = {
      {"lo", AF_INET, "127.0.0.1", "255.0.0.0", std::nullopt},
      {"lo", AF_INET6, "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", std::nullopt},
  };
  struct Case {
    std::vector<IpFamily> families;
    std::string message;
  };
  // The last row reverses the families to show that the message follows the order asked for.
  const Case cases[] = {
      {kAllIpFamilies, "No primary IPv4/IPv6 interface found"},
      {{IpFamily::V6}, "No primary IPv6 interface found"},
      {{IpFamily::V6, IpFamily::V4}, "No primary IPv6/IPv4 interface found"},
  };
  for (const auto& c : cases) {
    try {
      primary_ip_interface(named_ip_interfaces(loopback_only, c.families), c.families);
      // Reached only if nothing was thrown; without it a missing exception would go unnoticed.
      ADD_FAILURE() << "expected: " << c.message;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST(GetIpInterfacesTest, HostInterfacesHaveNamesAndPrefixes) {
  // The loop also passes on a host that lists no interfaces.
  for (const auto& interface : get_ip_interfaces()) {
    EXPECT_FALSE(interface.name.empty());
    EXPECT_LE(interface.prefix_length, interface.ip.bit_count());
  }
}

}  // namespace
}  // namespace vozarerid::utils
