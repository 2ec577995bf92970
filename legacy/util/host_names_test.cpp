/*
 * Checks where getfqdn takes its name from, and the network test within and across address
 * families. Each environment case states both variables in its own block.
 */
#include "legacy/util/host_names.hpp"

#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "legacy/util/test_support.hpp"

namespace kelm::legacy::util {
namespace {

using kelm::testing::ScopedEnv;
using testing::raised_text;

TEST(Getfqdn, EnvironmentBeforeTheHostsOwnName) {
  {
    // With both variables set, the result shows which one wins and that the name comes back in
    // lower case.
    ScopedEnv id("KELM_HOST_ID", "Client.Example.ORG");
    ScopedEnv name("KELM_HOSTNAME", "other.example.org");
    EXPECT_EQ(getfqdn(), "client.example.org");
  }
  {
    ScopedEnv id("KELM_HOST_ID", "");
    ScopedEnv name("KELM_HOSTNAME", "other.example.org");
    EXPECT_EQ(getfqdn(), "other.example.org");
  }
  {
    ScopedEnv id("KELM_HOST_ID", "not a name");
    ScopedEnv name("KELM_HOSTNAME", std::nullopt);
    // The invalid value is passed over; the host's own name decides (it may not be qualified).
    const std::string own = raised_text([] { getfqdn(); });
    EXPECT_TRUE(own == "<no error>" || own.starts_with("Bad fqdn: ")) << own;
  }
  EXPECT_EQ(getfqdn("Server.Example.org"), "server.example.org");
  // What the resolver makes of localhost depends on the machine, so just the ten characters of
  // "Bad fqdn: " are compared.
  EXPECT_EQ(raised_text([] { getfqdn("localhost"); }).substr(0, 10), "Bad fqdn: ");
}

TEST(IpAddressInNetwork, FamiliesAndStrictNetworks) {
  EXPECT_TRUE(ipAddressInNetwork("::ffff:192.168.1.5", "192.168.1.0/24"));
  EXPECT_TRUE(ipAddressInNetwork("192.168.1.5", "192.168.1.0/24"));
  EXPECT_FALSE(ipAddressInNetwork("192.168.2.5", "192.168.1.0/24"));
  EXPECT_FALSE(ipAddressInNetwork("192.168.1.5", "2001:db8::/32"));
  EXPECT_TRUE(ipAddressInNetwork("2001:db8::1", "2001:db8::/32"));
  // The final 5 lies beyond the 24 network bits, so this text is refused as a network.
  EXPECT_THROW(ipAddressInNetwork("192.168.1.5", "192.168.1.5/24"), exceptions::ValueError);
  EXPECT_THROW(ipAddressInNetwork("nonsense", "192.168.1.0/24"), exceptions::ValueError);
}

}  // namespace
}  // namespace kelm::legacy::util
