/*
 * Tests the distribution facts and the network facts on made-up input. The distribution tests that
 * read the system put release files below a stubbed root and replace the lsb_release program; the
 * stub has to be filled before a Distribution is built or a family test is called, because both
 * read the files at that moment. The network tests build a layer from the POSIX operations with
 * two of them exchanged for functions over a fixed list of device configurations, then hand it to
 * network_facts or SysInfo.
 */
#include "legacy/system/posix/sysinfo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"
#include "common/system/errors.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/stub_system.hpp"
#include "legacy/system/posix/posix.hpp"

namespace kelm::legacy::system {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// One row of the table below: the text of the release files, then the facts and family answers
// expected from them. Rows are filled by position, so a new member needs a value at the same place
// in every row.
struct DistributionCase {
  const char* os_release;
  const char* lsb_release;  // none: no file
  const char* distribution;
  // Numbers, not text: "20.04" is expected as {20, 4}, the leading zero being lost.
  std::vector<std::int64_t> version;
  const char* id;
  // isDebian, isUbuntu, isCentOS, isRHEL, isSLES, isOpenSUSE, isUCS
  std::vector<bool> families;
};

// The rows take different routes to the same facts. SLES gets its name through the ID and its
// version from VERSION_ID, {15, 5}, not from the VERSION text "15-SP5"; CentOS has no
// VERSION_CODENAME, so "Core" comes out of the parentheses. Zorin counts as Ubuntu and Rocky as
// CentOS, while Ubuntu is not Debian in spite of its ID_LIKE.
TEST(Distribution, FactsFromTheReleaseFiles) {
  const DistributionCase cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
       "VERSION=\"12 (bookworm)\"\nVERSION_CODENAME=bookworm\nID=debian\n",
       nullptr, "Debian", {12}, "bookworm", {true, false, false, false, false, false, false}},
      {"NAME=\"Ubuntu\"\nVERSION=\"20.04.6 LTS (Focal Fossa)\"\nID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"20.04\"\n"
       "VERSION_CODENAME=focal\n",
       "DISTRIB_ID=Ubuntu\n", "Ubuntu", {20, 4}, "focal", {false, true, false, false, false, false, false}},
      {"NAME=\"Zorin OS\"\nID=zorin\nVERSION_ID=\"16\"\nVERSION_CODENAME=focal\n", nullptr, "Zorin OS", {16}, "focal",
       {false, true, false, false, false, false, false}},
      {"NAME=\"SLES\"\nVERSION=\"15-SP5\"\nVERSION_ID=\"15.5\"\nPRETTY_NAME=\"SUSE Linux Enterprise Server 15 SP5\"\n"
       "ID=\"sles\"\nID_LIKE=\"suse\"\n",
       nullptr, "SUSE Linux Enterprise Server", {15, 5}, "", {false, false, false, false, true, false, false}},
      {"NAME=\"openSUSE Leap\"\nVERSION=\"15.5\"\nID=\"opensuse-leap\"\nVERSION_ID=\"15.5\"\n", nullptr,
       "openSUSE Leap", {15, 5}, "", {false, false, false, false, false, true, false}},
      {"NAME=\"CentOS Linux\"\nVERSION=\"7 (Core)\"\nID=\"centos\"\nVERSION_ID=\"7\"\n", nullptr, "CentOS Linux", {7},
       "Core", {false, false, true, false, false, false, false}},
      {"NAME=\"Rocky Linux\"\nVERSION=\"9.3 (Blue Onyx)\"\nID=\"rocky\"\nVERSION_ID=\"9.3\"\n", nullptr, "Rocky Linux",
       {9, 3}, "Blue Onyx", {false, false, true, false, false, false, false}},
      {"NAME=\"Red Hat Enterprise Linux\"\nID=\"rhel\"\nVERSION_ID=\"9.2\"\nVERSION=\"9.2 (Plow)\"\n", nullptr,
       "Red Hat Enterprise Linux", {9, 2}, "Plow", {false, false, false, true, false, false, false}},
      {"NAME=\"Univention Corporate Server\"\nID=univention\nVERSION_ID=5.0\nVERSION_CODENAME=\"5.0-5 errata\"\n",
       nullptr, "Univention Corporate Server", {5, 0}, "5.0-5 errata", {false, false, false, false, false, false, true}},
      // Only the distributor names Univention: the system is still one.
      {"NAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"10\"\n", "DISTRIB_ID=Univention\n", "Debian", {10}, "",
       {true, false, false, false, false, false, true}},
      {"NAME=\"Gentoo\"\nID=gentoo\nVERSION_ID=2.14\n", nullptr, "Gentoo", {2, 14}, "",
       {false, false, false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os_release);
    // A stub for each row, since a distributor once looked up is kept until the root changes:
    // after the row with the Univention distributor, the Gentoo row expects isUCS to be false.
    kelm::testing::StubSystem stubs({"lsb_release"}, {"lsb_release"});
    // The program fails, so a row without an lsb-release file ends with an empty distributor
    // instead of the one of the test machine.
    stubs.exit_code("lsb_release", 1);
    stubs.system_file("/etc/os-release", c.os_release);
    if (c.lsb_release != nullptr) stubs.system_file("/etc/lsb-release", c.lsb_release);
    const Distribution distribution;
    EXPECT_EQ(distribution.distribution(), c.distribution);
    EXPECT_EQ(distribution.version(), c.version);
    EXPECT_EQ(distribution.id(), c.id);
    // The rows say nothing about kernel and architecture, so the test only asks that they are
    // filled in.
    EXPECT_FALSE(distribution.kernel().empty());
    EXPECT_FALSE(distribution.arch().empty());
    // The calls stand in the order of the flags in `families`, which are compared by position. The
    // extra parentheses keep the commas of the list from splitting the macro's arguments.
    EXPECT_THAT((std::vector<bool>{isDebian(), isUbuntu(), isCentOS(), isRHEL(), isSLES(), isOpenSUSE(), isUCS()}),
                ElementsAreArray(c.families));
  }
}

// No /etc/lsb-release is made here, which forces the lookup on to the program.
TEST(Distribution, DistributorFromLsbRelease) {
  kelm::testing::StubSystem stubs({"lsb_release"}, {"lsb_release"});
  stubs.system_file("/etc/os-release", "NAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"11\"\n");
  stubs.output("lsb_release", "Distributor ID:\tUnivention\n");
  EXPECT_EQ(Distribution().distributor(), "Univention");
  // The name is Debian, so only the distributor can make this true.
  EXPECT_TRUE(isUCS());
  // Both the construction and isUCS needed the distributor, yet the program ran once.
  EXPECT_THAT(stubs.calls(), ElementsAre("lsb_release [-i]"));
  // Looked up once for this root.
  Distribution();
  EXPECT_THAT(stubs.calls(), ElementsAre("lsb_release [-i]"));
}

TEST(Distribution, GivenFactsAndVersionTexts) {
  // The blanks around the name show the trimming; str and repr below use the trimmed name too.
  const Distribution given(DistributionInformation{" Ubuntu ", "20.04", "focal"});
  EXPECT_EQ(given.distribution(), "Ubuntu");
  EXPECT_EQ(given.str(), "Ubuntu 20.04 focal");
  EXPECT_EQ(given.repr(), "Distribution(distribution_information=('Ubuntu', '20.04', 'focal'))");
  // In the third text "errata" triggers the clean-up: the double quotes go, then everything from
  // the first "-", which leaves 5.10 and so {5, 10}.
  const std::pair<const char*, std::vector<std::int64_t>> versions[] = {
      {"20.04", {20, 4}}, {"6", {6}}, {"\"5.10-errata\"", {5, 10}}, {"7.9.2009", {7, 9, 2009}}};
  for (const auto& [text, numbers] : versions) {
    EXPECT_EQ(Distribution(DistributionInformation{"X", text, ""}).version(), numbers) << text;
  }
  // "12-sid" is not cut at its "-" because it lacks "errata", so the whole part fails as a number.
  // The empty text and the gap in "1..2" each give an empty part, which fails as well.
  for (const char* text : {"", "12-sid", "rolling", "1..2"}) {
    EXPECT_THROW(Distribution(DistributionInformation{"X", text, ""}).version(), exceptions::ValueError) << text;
  }
}

// Without an os-release file the family tests turn the failure into false, whereas the constructor
// lets it out.
TEST(Distribution, FamilyTestsWithoutReleaseFile) {
  kelm::testing::StubSystem stubs({"lsb_release"}, {"lsb_release"});
  stubs.exit_code("lsb_release", 1);
  EXPECT_FALSE(isDebian());
  EXPECT_FALSE(isSLES());
  EXPECT_FALSE(isOpenSUSE());
  EXPECT_THROW(Distribution(), kelm::system::SystemError);
}

// A layer whose Ethernet devices are given by the test.
System layer_with_devices(std::vector<DeviceConfig> configs) {
  Operations operations = posix_operations();
  // Both functions hold their own copy of the configurations, so the layer does not depend on the
  // argument's lifetime. They must agree on the naming: configuration i is device "eth<i>".
  operations.getEthernetDevices = [configs](const System&) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < configs.size(); ++i) names.push_back("eth" + std::to_string(i));
    return names;
  };
  operations.getNetworkDeviceConfig = [configs](const System&, const std::string& device) {
    // Drops "eth" and uses the rest as index, "eth3" giving configuration 3; an index past the end
    // throws.
    return configs.at(std::stoul(device.substr(3)));
  };
  return System("linux", std::move(operations), posix_hooks());
}

TEST(SysInfo, NetworkFactsOfAnAddress) {
  // The loopback, link-local and null addresses come first, so the search has to get past all
  // three to reach the usable devices.
  const System layer = layer_with_devices({
      DeviceConfig{{"ipAddress", "127.0.0.1"}, {"hardwareAddress", "00:00:00:00:00:00"}, {"netmask", "255.0.0.0"}},
      DeviceConfig{{"ipAddress", "169.254.3.4"}, {"hardwareAddress", "00:11:22:33:44:55"}, {"netmask", "255.255.0.0"}},
      DeviceConfig{{"ipAddress", nullptr}},
      DeviceConfig{{"ipAddress", "10.1.2.3"}, {"hardwareAddress", "AA:BB:CC:00:00:01"}, {"netmask", "255.255.252.0"}},
      DeviceConfig{{"ipAddress", "192.168.1.17"}, {"hardwareAddress", "AA:BB:CC:00:00:02"}, {"netmask", "255.255.255.0"}},
  });
  const struct {
    const char* address;
    std::optional<std::string> hardware;
    const char* netmask;
    const char* broadcast;
    const char* subnet;
  } cases[] = {
      {"192.168.1.17", "aa:bb:cc:00:00:02", "255.255.255.0", "192.168.1.255", "192.168.1.0"},
      {"10.1.2.3", "aa:bb:cc:00:00:01", "255.255.252.0", "10.1.3.255", "10.1.0.0"},
      {"127.0.0.1", std::nullopt, "255.255.255.0", "127.0.0.255", "127.0.0.0"},
      {"169.254.3.4", std::nullopt, "255.255.255.0", "169.254.3.255", "169.254.3.0"},
      {"172.16.0.9", std::nullopt, "255.255.255.0", "172.16.0.255", "172.16.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const NetworkFacts facts = network_facts(layer, c.address);
    EXPECT_EQ(facts.hardwareAddress, c.hardware);
    EXPECT_EQ(facts.netmask, c.netmask);
    EXPECT_EQ(facts.broadcast, c.broadcast);
    EXPECT_EQ(facts.subnet, c.subnet);
  }
}

// The host id from the environment, whose host name resolves to a loopback address.
TEST(SysInfo, NamesOfALoopbackHost) {
  kelm::testing::ScopedEnv host_id("KELM_HOST_ID", "LocalHost.Example.org");
  const System layer = layer_with_devices({DeviceConfig{{"ipAddress", "127.0.0.1"}, {"hardwareAddress", "00:00:00:00:00:00"}}});
  // SysInfo keeps a reference to the layer, so the layer must be a named object that outlives it.
  const SysInfo info(layer);
  EXPECT_EQ(info.fqdn(), "localhost.example.org");
  // The name is split at its first dot: "localhost" before it, "example.org" after it.
  EXPECT_EQ(info.hostname(), "localhost");
  EXPECT_EQ(info.domainname(), "example.org");
  EXPECT_EQ(info.ipAddress(), "127.0.0.1");
  EXPECT_EQ(info.hardwareAddress(), std::nullopt);
  EXPECT_EQ(info.netmask(), "255.255.255.0");
  EXPECT_EQ(info.broadcast(), "127.0.0.255");
  EXPECT_EQ(info.subnet(), "127.0.0.0");
}

}  // namespace
}  // namespace kelm::legacy::system
