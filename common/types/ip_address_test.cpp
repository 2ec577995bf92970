/*
 * Checks address and network parsing through the public functions, mostly with tables of input and
 * expected text. Going through text() tests the parser and the printer together. Failure cases
 * also pin the exact error messages, so a change of wording in the implementation shows up here.
 */
#include "common/types/ip_address.hpp"

#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"

namespace kelm::types {
namespace {

TEST(IpAddressTest, ParsesAndPrintsCanonicalForms) {
  const struct {
    const char* input;
    const char* text;
    bool v4;
  } cases[] = {
      {"0.0.0.0", "0.0.0.0", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"::", "::", false},
      {"::1", "::1", false},
      {"1::", "1::", false},
      {"0001:0DB8:0000:0000:0000:0000:0000:0001", "1:db8::1", false},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", false},   // the longest zero run is compressed
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4", false}, // of equal runs, the first
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7", false},  // a single zero group stays
      {"::1.2.3.4", "::102:304", false},
      {"::ffff:1.2.3.4", "::ffff:102:304", false},
      {"fe80::1%eth0", "fe80::1%eth0", false},
  };
  for (const auto& c : cases) {
    const IpAddress address = parse_ip_address(c.input);
    EXPECT_EQ(address.text(), c.text) << c.input;
    EXPECT_EQ(address.is_v4(), c.v4) << c.input;
  }
}

TEST(IpAddressTest, UnmapsOnlyV4MappedAddresses) {
  EXPECT_EQ(parse_ip_address("::ffff:10.1.2.3").unmapped().text(), "10.1.2.3");
  EXPECT_TRUE(parse_ip_address("::ffff:10.1.2.3").unmapped().is_v4());
  // Bytes 10 and 11 are zero here, not 0xff, so the address stays IPv6; 10.1 prints as a01 and 2.3
  // as 203.
  EXPECT_EQ(parse_ip_address("::10.1.2.3").unmapped().text(), "::a01:203");
  EXPECT_EQ(parse_ip_address("10.1.2.3").unmapped().text(), "10.1.2.3");
}

TEST(IpAddressTest, RefusesMalformedTexts) {
  // Each text goes through both the throwing and the optional parser, which must agree. A zone is
  // refused on IPv4, and an embedded IPv4 part may not have leading zeros either.
  for (const char* input : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.256", "1.2.3.4 ", " 1.2.3.4", "1.2.3.-4",
                            "1..2.3", "1.2.3.4%eth0", "1:2", ":::", "1::2::3", "12345::", "fe80::1%", "fe80::1%a%b",
                            "g::1", "::ffff:1.2.3.04", "1.2.3.0004"}) {
    EXPECT_THROW(parse_ip_address(input), exceptions::ValueError) << input;
    EXPECT_FALSE(try_parse_ip_address(input)) << input;
  }
  try {
    parse_ip_address("x");
    // Reached only when nothing was thrown.
    FAIL();
  } catch (const exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "'x' does not appear to be an IPv4 or IPv6 address");
  }
}

TEST(IpNetworkTest, ParsesPrefixesAndMasks) {
  const struct {
    const char* input;
    const char* text;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.0.0.0/255.0.0.0", "10.0.0.0/8"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"0.0.0.0/0.0.0.0", "0.0.0.0/0"},
      {"10.1.2.3", "10.1.2.3/32"},
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"10.1.0.0/016", "10.1.0.0/16"},
      {"2001:db8::", "2001:db8::/128"},
      {"2001:0DB8::/32", "2001:db8::/32"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ip_network(c.input).text(), c.text) << c.input;
  // With strict off, the 24 bits behind the prefix are cleared instead of refused.
  EXPECT_EQ(parse_ip_network("10.1.2.3/8", false).text(), "10.0.0.0/8");
}

TEST(IpNetworkTest, RefusesBadPrefixesAndHostBits) {
  // A bad address is reported with the whole text, a bad prefix only with the part after the
  // slash.
  const struct {
    const char* input;
    const char* error;
  } cases[] = {
      {"10.1.2.3/8", "10.1.2.3/8 has host bits set"},
      {"10.0.0.0/33", "'33' is not a valid netmask"},
      {"10.0.0.0/", "'' is not a valid netmask"},
      {"10.0.0.0/+8", "'+8' is not a valid netmask"},
      {"10.0.0.0/255.0.255.0", "'255.0.255.0' is not a valid netmask"},
      {"2001:db8::/255.255.0.0", "'255.255.0.0' is not a valid netmask"},
      {"2001:db8::/129", "'129' is not a valid netmask"},
      {"10.0.0/8", "'10.0.0/8' does not appear to be an IPv4 or IPv6 network"},
      {"/8", "'/8' does not appear to be an IPv4 or IPv6 network"},
  };
  for (const auto& c : cases) {
    try {
      parse_ip_network(c.input);
      // A non-fatal failure, so the remaining rows still run.
      ADD_FAILURE() << c.input << " was accepted";
    } catch (const exceptions::ValueError& error) {
      EXPECT_STREQ(error.what(), c.error) << c.input;
    }
  }
}

TEST(IpNetworkTest, ContainsComparesThePrefixBits) {
  // A /23 covers two bytes and seven bits of the third. Third bytes 0 and 1 differ only in the bit
  // behind the prefix, while 2 sets bit 22, which is inside it.
  const IpNetwork network = parse_ip_network("192.168.0.0/23");
  EXPECT_TRUE(network.contains(parse_ip_address("192.168.1.255")));
  EXPECT_FALSE(network.contains(parse_ip_address("192.168.2.0")));
  // A mapped address is still IPv6 and does not match an IPv4 network unless the caller unmaps it
  // first.
  EXPECT_FALSE(network.contains(parse_ip_address("::ffff:192.168.1.1")));
  EXPECT_TRUE(parse_ip_network("0.0.0.0/0").contains(parse_ip_address("8.8.8.8")));
  // Ten bits take in the top two of the second byte: 0x80 and 0xbf both start with 10, 0xc0 starts
  // with 11.
  EXPECT_TRUE(parse_ip_network("fe80::/10").contains(parse_ip_address("febf::1")));
  EXPECT_FALSE(parse_ip_network("fe80::/10").contains(parse_ip_address("fec0::1")));
}

}  // namespace
}  // namespace kelm::types
