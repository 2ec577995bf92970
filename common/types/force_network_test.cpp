/*
 * Runs the host name, address, network and URL functions on literal inputs and compares the
 * normalised text or the exact error message. Each test builds a table of rows and passes them one
 * by one to check; rows ending in true expect an error. Some of the messages come from the address
 * and network parsers rather than from the forcing functions, so a change in wording there shows
 * up here as well.
 */
#include <gtest/gtest.h>

#include "common/types/force.hpp"
#include "common/types/force_test_util.hpp"

namespace kelm::types {
namespace {

using testing::check;
using testing::TextCase;

// The host part follows a stricter rule than the domain: "abc.do_main.de" passes but
// "a_b.domain.de" fails. A name needs at least three parts, so "client1.local" is refused. One
// final dot is dropped from an fqdn, while forceDomain keeps it, as in "domain.local.".
TEST(ForceNetworkTest, HostIdsAndDomains) {
  // These pin the limit for the first label: 64 characters pass, 65 fail.
  const std::string label64(64, 'a');
  const std::string label65(65, 'a');
  const TextCase cases[] = {
      {KELM_FN(forceHostId), Value("Client1.Domain.Local."), "client1.domain.local"},
      {KELM_FN(forceFqdn), Value("abc.do_main.de"), "abc.do_main.de"},
      {KELM_FN(forceFqdn), Value("pc-1.sub-net--x.straße.de"), "pc-1.sub-net--x.straße.de"},
      {KELM_FN(forceFqdn), Value(label64 + ".domain.de"), label64 + ".domain.de"},
      {KELM_FN(forceHostId), Value("client1.local"), "Bad fqdn: 'client1.local'", true},
      {KELM_FN(forceHostId), Value("a_b.domain.de"), "Bad fqdn: 'a_b.domain.de'", true},
      {KELM_FN(forceHostId), Value("-a.domain.de"), "Bad fqdn: '-a.domain.de'", true},
      {KELM_FN(forceHostId), Value("a.domain-.de"), "Bad fqdn: 'a.domain-.de'", true},
      {KELM_FN(forceHostId), Value("a.domain.d"), "Bad fqdn: 'a.domain.d'", true},
      {KELM_FN(forceHostId), Value(label65 + ".domain.de"), "Bad fqdn: '" + label65 + ".domain.de'", true},
      {KELM_FN(forceHostId), Value("a.domain.de.."), "Bad fqdn: 'a.domain.de..'", true},
      {KELM_FN(forceHostId), Value(), "Bad fqdn: 'none'", true},
      {KELM_FN(forceHostname), Value("PC-01"), "pc-01"},
      {KELM_FN(forceHostname), Value("pc.01"), "Bad hostname: 'pc.01'", true},
      {KELM_FN(forceDomain), Value("Domain.Local."), "domain.local."},
      {KELM_FN(forceDomain), Value("local"), "Bad domain: 'local'", true},
  };
  for (const auto& c : cases) check(c);
}

// Whatever separators come in, even mixed or none, the result uses colons. Empty text is returned
// as it is, but null reads as "none" and fails. The messages carry the text without quotes, unlike
// most others.
TEST(ForceNetworkTest, HardwareAddresses) {
  const TextCase cases[] = {
      {KELM_FN(forceHardwareAddress), Value("AA-BB-CC-DD-EE-FF"), "aa:bb:cc:dd:ee:ff"},
      {KELM_FN(forceHardwareAddress), Value("aabbccddeeff"), "aa:bb:cc:dd:ee:ff"},
      {KELM_FN(forceHardwareAddress), Value("aa:bb-cc:dd:ee:ff"), "aa:bb:cc:dd:ee:ff"},
      {KELM_FN(forceHardwareAddress), Value(""), ""},
      {KELM_FN(forceHardwareAddress), Value("aa:bb:cc:dd:ee"), "Invalid hardware address: aa:bb:cc:dd:ee", true},
      {KELM_FN(forceHardwareAddress), Value("aa::bb:cc:dd:ee:ff"), "Invalid hardware address: aa::bb:cc:dd:ee:ff", true},
      {KELM_FN(forceHardwareAddress), Value(), "Invalid hardware address: none", true},
  };
  for (const auto& c : cases) check(c);
}

TEST(ForceNetworkTest, IpAddresses) {
  const TextCase cases[] = {
      {KELM_FN(forceIPAddress), Value("192.168.1.1"), "192.168.1.1"},
      {KELM_FN(forceIpAddress), Value("::ffff:192.168.1.1"), "192.168.1.1"},
      {KELM_FN(forceIPAddress), Value("FE80:0:0:0:0:0:0:1"), "fe80::1"},
      {KELM_FN(forceIPAddress), Value("fe80::1%eth0"), "fe80::1%eth0"},
      {KELM_FN(forceIPAddress), Value("2001:db8:0:0:1:0:0:1"), "2001:db8::1:0:0:1"},
      {KELM_FN(forceIPAddress), Value(3232235777), "Invalid ip address: '3232235777'", true},
      {KELM_FN(forceIPAddress), Value(Bytes("1.2.3.4")), "Invalid ip address: '1.2.3.4'", true},
      {KELM_FN(forceIPAddress), Value(), "Invalid ip address: 'None'", true},
      {KELM_FN(forceIPAddress), Value("192.168.01.1"),
       "'192.168.01.1' does not appear to be an IPv4 or IPv6 address", true},
      {KELM_FN(forceIPAddress), Value("host"), "'host' does not appear to be an IPv4 or IPv6 address", true},
  };
  for (const auto& c : cases) check(c);
}

// "client.local" falls between the two name rules: it has too few parts for an fqdn, and its dot
// rules it out as a host name. The mapped address in upper case shows that address parsing also
// copes with the lowered text.
TEST(ForceNetworkTest, HostAddressTriesAddressThenNames) {
  const TextCase cases[] = {
      {KELM_FN(forceHostAddress), Value("::FFFF:10.0.0.1"), "10.0.0.1"},
      {KELM_FN(forceHostAddress), Value("Client.Domain.Local."), "client.domain.local"},
      {KELM_FN(forceHostAddress), Value("Client"), "client"},
      {KELM_FN(forceHostAddress), Value("client.local"), "Invalid host address: 'client.local'", true},
      {KELM_FN(forceHostAddress), Value("a b"), "Invalid host address: 'a b'", true},
  };
  for (const auto& c : cases) check(c);
}

TEST(ForceNetworkTest, NetmasksAndNetworks) {
  const TextCase cases[] = {
      {KELM_FN(forceNetmask), Value("255.255.255.0"), "255.255.255.0"},
      {KELM_FN(forceNetmask), Value("255.0.255.001"), "255.0.255.001"},
      {KELM_FN(forceNetmask), Value("256.0.0.0"), "Invalid netmask: '256.0.0.0'", true},
      {KELM_FN(forceNetmask), Value("255.255.255"), "Invalid netmask: '255.255.255'", true},
      {KELM_FN(forceNetworkAddress), Value("192.168.1.0/255.255.255.0"), "192.168.1.0/24"},
      {KELM_FN(forceNetworkAddress), Value("192.168.1.5"), "192.168.1.5/32"},
      {KELM_FN(forceNetworkAddress), Value("2001:DB8::/32"), "2001:db8::/32"},
      {KELM_FN(forceNetworkAddress), Value("192.168.1.5/24"), "192.168.1.5/24 has host bits set", true},
      {KELM_FN(forceNetworkAddress), Value("192.168.1.0/255.0.255.0"), "'255.0.255.0' is not a valid netmask", true},
      {KELM_FN(forceNetworkAddress), Value(24), "Invalid network address: '24'", true},
  };
  for (const auto& c : cases) check(c);
}

// URLs keep their case, and the scheme must already be in lower case. A blank is accepted later in
// the text but not directly after the slashes.
TEST(ForceNetworkTest, Urls) {
  const TextCase cases[] = {
      {KELM_FN(forceUrl), Value("https://Server:4447/rpc?a=b"), "https://Server:4447/rpc?a=b"},
      {KELM_FN(forceUrl), Value("https://x with blank"), "https://x with blank"},
      {KELM_FN(forceUrl), Value("HTTPS://server"), "Bad url: 'HTTPS://server'", true},
      {KELM_FN(forceUrl), Value("https:// server"), "Bad url: 'https:// server'", true},
      {KELM_FN(forceUrl), Value("server:4447"), "Bad url: 'server:4447'", true},
  };
  for (const auto& c : cases) check(c);
}

}  // namespace
}  // namespace kelm::types
