#include "common/utils/network.hpp"

#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"

namespace kelm::utils {
namespace {

TEST(IpAddressInNetwork, Texts) {
  struct Case {
    const char* address;
    const char* network;
    bool expected;
  } cases[] = {
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.0.0.1", "10.0.0.0/8", false},
      {"::ffff:10.1.2.3", "10.0.0.0/8", true},
      {"::ffff:10.1.2.3", "::ffff:0:0/96", false},  // compared as its IPv4 address
      {"10.1.2.3", "::/0", false},
      {"2001:db8::1", "0.0.0.0/0", false},
      {"2001:db8::1", "2001:db8::/32", true},
      {"2001:db9::1", "2001:db8::/32", false},
      {"192.168.1.7", "192.168.1.0/255.255.255.0", true},
      {"192.168.1.7", "192.168.1.7", true},
      {"192.168.1.8", "192.168.1.7/32", false},
      {"0.0.0.0", "0.0.0.0/0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ip_address_in_network(c.address, c.network), c.expected) << c.address << " in " << c.network;
  }
}

TEST(IpAddressInNetwork, ParsedArguments) {
  const auto address = types::parse_ip_address("::ffff:192.168.0.1");
  const auto network = types::parse_ip_network("192.168.0.0/16");
  EXPECT_TRUE(ip_address_in_network(address, network));
  EXPECT_TRUE(ip_address_in_network(address, "192.168.0.0/24"));
  EXPECT_FALSE(ip_address_in_network("192.169.0.1", network));
}

TEST(IpAddressInNetwork, BadTextsAreValueErrors) {
  EXPECT_THROW(ip_address_in_network("10.1.2.3", "10.1.2.3/8"), exceptions::ValueError);
  EXPECT_THROW(ip_address_in_network("no address", "10.0.0.0/8"), exceptions::ValueError);
  EXPECT_THROW(ip_address_in_network("10.1.2.3", "10.0.0.0/33"), exceptions::ValueError);
  EXPECT_THROW(ip_address_in_network("10.1.2.3", ""), exceptions::ValueError);
}

}  // namespace
}  // namespace kelm::utils
