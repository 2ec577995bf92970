/*
 * Checks the network, power and host name operations of the "linux" layer, and the traffic
 * counter. Input is planted as files below the root of `stubs_`, in place of /proc, /sys and the
 * leases file, or as output and exit codes of stub programs. Recorded program calls are compared
 * as one string per call, each argument in brackets. Two tests copy the layer's table and replace
 * entries, which shows that operations reach one another through the table.
 */
#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/system/errors.hpp"
#include "common/system/execute.hpp"
#include "common/system/hostnames.hpp"
#include "common/types/force.hpp"
#include "common/testing/eventually.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/stub_system.hpp"
#include "common/testing/temp_dir.hpp"
#include "legacy/system/posix/network_counter.hpp"
#include "legacy/system/posix/posix.hpp"
#include "legacy/system/select/select.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::system {
namespace {

using kelm::testing::StubSystem;
using kelm::testing::write_file;
using types::Value;
using ::testing::ElementsAre;

// The outside programs of the network operations, none of which reads input.
const std::vector<std::string> kPrograms = {"ip", "udevadm", "pump", "ifconfig", "shutdown", "sleep"};

class NetworkTest : public ::testing::Test {
 protected:
  // Declared before the layer, so the stubs are in place when the layer is selected and go only
  // after it.
  StubSystem stubs_{kPrograms, kPrograms};
  System layer_ = select_system("linux");
};

// The names have indents from none to four blanks. Of these devices lo and wlan0 must not come
// back as Ethernet devices, while the bridge br-lan must.
const char* const kNetDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
    "compressed\n"
    "    lo:  123456     100    0    0    0     0          0         0   123456     100    0    0    0     0       0 "
    "         0\n"
    "  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
    "enp3s0: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n"
    " wlan0: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n"
    " br-lan: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n";

TEST_F(NetworkTest, KernelParametersAndEthernetDevices) {
  // Root=LABEL=sys overwrites root=UUID=1234 because names are lower-cased before they are stored,
  // and its value is LABEL, the text between the first and the second "=". The word quiet has no
  // "=" and gets an empty value. The second line of the file must add nothing.
  stubs_.system_file("/proc/cmdline", "  quiet root=UUID=1234 BOOT_IMAGE=/vmlinuz Root=LABEL=sys  \nsecond line\n");
  EXPECT_EQ(layer_.getKernelParams(),
            (TextMap{{"quiet", ""}, {"root", "LABEL"}, {"boot_image", "/vmlinuz"}}));
  stubs_.system_file("/proc/net/dev", kNetDev);
  EXPECT_THAT(layer_.getEthernetDevices(), ElementsAre("eth0", "enp3s0", "br-lan"));
  std::filesystem::remove(stubs_.root() + "/proc/cmdline");
  try {
    layer_.getKernelParams();
    // Without this line a call that throws nothing would pass unnoticed.
    FAIL() << "no failure";
  } catch (const util::IOError& error) {
    EXPECT_THAT(error.what(), ::testing::StartsWith("Error reading '/proc/cmdline': "));
  }
}

// The leases of eth0 and eth1 are mixed, so the reader must pick blocks by interface and merge
// those that match.
const char* const kLeases = R"(lease {
  interface "eth1";
  fixed-address 10.1.0.9;
}
lease {
  interface "eth0";
  fixed-address 192.168.1.50;
  filename "pxelinux.0";
  option subnet-mask 255.255.255.0;
  option routers 192.168.1.1;
  option domain-name "old.example";
  option netbios-name-servers 192.168.1.3;
  renew 2 2026/12/15 10:00:00;
}
lease {
  interface "eth0";
  fixed-address 192.168.1.51;
  option domain-name "example.org";
  option domain-name-servers 192.168.1.2, 192.168.1.4;
  option host-name " client7 ";
  option dhcp-server-identifier 192.168.1.1;
  rebind 3 2026/12/16 10:00:00;
  expire 4 2026/12/17 10:00:00;
}
lease {
  interface "eth1";
  option host-name "other";
}
)";

TEST_F(NetworkTest, DhcpLeaseValuesOfTheDevice) {
  stubs_.system_file("/var/lib/dhcp/dhclient.leases", kLeases);
  const TextMap expected = {{"ip", "192.168.1.51"},
                            {"fixed-address", "192.168.1.51"},
                            {"bootfile", "pxelinux.0"},
                            {"filename", "pxelinux.0"},
                            {"netmask", "255.255.255.0"},
                            {"subnet-mask", "255.255.255.0"},
                            {"gateways", "192.168.1.1"},
                            {"routers", "192.168.1.1"},
                            {"domain", "example.org"},
                            {"domain-name", "example.org"},
                            {"netbios-name-servers", "192.168.1.3"},
                            {"renew", "2 2026/12/15 10:00:00"},
                            {"nameservers", "192.168.1.2, 192.168.1.4"},
                            {"domain-name-servers", "192.168.1.2, 192.168.1.4"},
                            {"hostname", "client7"},
                            {"host-name", "client7"},
                            {"bootserver", "192.168.1.1"},
                            {"dhcp-server-identifier", "192.168.1.1"},
                            {"rebind", "3 2026/12/16 10:00:00"},
                            {"expire", "4 2026/12/17 10:00:00"}};
  EXPECT_EQ(layer_.getDHCPResult("eth0"), expected);
  // The address comes from the first lease in the file and the host name from the last, with the
  // eth0 leases between them.
  EXPECT_EQ(layer_.getDHCPResult("eth1"), (TextMap{{"ip", "10.1.0.9"}, {"fixed-address", "10.1.0.9"},
                                                   {"hostname", "other"}, {"host-name", "other"}}));
  EXPECT_THROW(layer_.getDHCPResult(""), exceptions::ValueError);
  // A line without its value ends the reading; what was found stays.
  write_file(stubs_.root() + "/broken.leases", "interface \"eth0\";\nfixed-address 10.0.0.1;\nfilename pxe;\n");
  kelm::testing::LogCapture log("kelm.general");
  // The filename line has no quoted text, which is the value looked for there. The failure stays
  // inside the call: the caller gets the keys read before it, and one warning is logged.
  EXPECT_EQ(layer_.getDHCPResult("eth0", stubs_.root() + "/broken.leases"),
            (TextMap{{"ip", "10.0.0.1"}, {"fixed-address", "10.0.0.1"}}));
  EXPECT_EQ(log.at_least(logging::WARNING).size(), 1u);
  EXPECT_TRUE(stubs_.calls().empty());
}

// No leases file is planted, so the call turns to pump. Each key is the label in lower case
// without its blanks, so "Renewal time" gives renewaltime, and the two server labels work without
// a colon. The gateway loses the "(default)" after it.
TEST_F(NetworkTest, DhcpValuesFromPumpWithoutALeasesFile) {
  stubs_.output("pump", "Device eth0\n  IP: 10.0.0.5\n  Netmask: 255.255.0.0\n  Boot server 10.0.0.1\n"
                        "  Next server 10.0.0.2\n  Gateway: 10.0.0.254 (default)\n  Renewal time: Wed\n");
  EXPECT_EQ(layer_.getDHCPResult("eth0"),
            (TextMap{{"ip", "10.0.0.5"}, {"netmask", "255.255.0.0"}, {"bootserver", "10.0.0.1"},
                     {"nextserver", "10.0.0.2"}, {"gateway", "10.0.0.254"}, {"renewaltime", "Wed"}}));
  EXPECT_THAT(stubs_.calls(), ElementsAre("pump [-s] [-i] [eth0]"));
  // A failing pump leaves the result empty, with a warning.
  stubs_.exit_code("pump", 1);
  kelm::testing::LogCapture log("kelm.general");
  EXPECT_EQ(layer_.getDHCPResult("eth0"), TextMap{});
  EXPECT_EQ(log.at_least(logging::WARNING).size(), 1u);
}

TEST_F(NetworkTest, DeviceConfigurationFromRoutesSysfsAndUdev) {
  // Two default routes on different devices: the gateway must come from the line of the device
  // asked for, and ETH8 in capitals must still match eth8.
  stubs_.output("ip", "default via 10.0.0.1 dev eth9 proto dhcp metric 100\n"
                      "10.0.0.0/24 dev eth9 proto kernel scope link src 10.0.0.7\n"
                      "default via 172.16.0.1 dev ETH8\n");
  // eth9 is a virtio device with its ids in sysfs; eth8 has them only from udev.
  stubs_.system_file("/sys/class/net/eth9/device/vendor", "0x1af4\n");
  stubs_.system_file("/sys/class/net/eth9/device/device", "0x0001\n");
  stubs_.output("udevadm", "P: /devices/pci0000:00/0000:00:19.0/net/eth8\nE: ID_VENDOR_ID=0x8086\n"
                           "E: ID_MODEL_ID=0x15b8\n");
  const DeviceConfig virtio = layer_.getNetworkDeviceConfig("eth9");
  // Compared as text, so a key with a null value differs from a missing key. The id 0x1af4 gives
  // 1AF4, and the virtio device id 0x0001 is expected as 1000.
  EXPECT_EQ(types::repr(Value(virtio)),
            types::repr(Value(DeviceConfig{{"device", "eth9"},
                                      {"hardwareAddress", Value()},
                                      {"ipAddress", Value()},
                                      {"broadcast", Value()},
                                      {"netmask", Value()},
                                      {"gateway", "10.0.0.1"},
                                      {"vendorId", "1AF4"},
                                      {"deviceId", "1000"}})));
  const DeviceConfig udev = layer_.getNetworkDeviceConfig("eth8");
  EXPECT_EQ(types::repr(*udev.find("gateway")), "'172.16.0.1'");
  EXPECT_EQ(types::repr(*udev.find("vendorId")), "'8086'");
  EXPECT_EQ(types::repr(*udev.find("deviceId")), "'15B8'");
  // Without udevadm's answer the ids stay null; a failing ip fails the call.
  stubs_.output("udevadm", "");
  EXPECT_TRUE(layer_.getNetworkDeviceConfig("eth7").find("vendorId")->is_null());
  stubs_.exit_code("ip", 1);
  EXPECT_THROW(layer_.getNetworkDeviceConfig("eth9"), kelm::system::SystemError);
  // ip still exits with 1 here, so the different exception shows that the empty name is refused
  // before ip is asked.
  EXPECT_THROW(layer_.getNetworkDeviceConfig(""), exceptions::ValueError);
}

// A layer whose devices are given: the POSIX operations that walk the devices reach these
// replacements through the table.
System layer_with_devices(const System& base, std::vector<DeviceConfig> configs) {
  // A copy of the table, so the base layer keeps its own entries and the ones not replaced still
  // work as before.
  Operations table = base.operations();
  table.getEthernetDevices = [configs](const System&) {
    std::vector<std::string> names;
    for (const auto& config : configs) names.push_back(config.find("device")->as_string());
    return names;
  };
  table.getNetworkDeviceConfig = [configs](const System&, const std::string& device) {
    for (const auto& config : configs) {
      if (config.find("device")->as_string() == device) return config;
    }
    throw exceptions::ValueError("unknown device " + device);
  };
  return System(base.name(), table, base.hooks());
}

// The hardware address ends in what follows the third character of the name: eth1 gives
// 52:54:00:00:00:01. The name therefore needs three letters and one digit; below three characters
// substr throws.
DeviceConfig device(const std::string& name, Value address, Value netmask, Value gateway = Value()) {
  return DeviceConfig{{"device", name},         {"hardwareAddress", "52:54:00:00:00:0" + name.substr(3)},
                      {"ipAddress", address},   {"broadcast", Value()},
                      {"netmask", netmask},     {"gateway", gateway},
                      {"vendorId", Value()},    {"deviceId", Value()}};
}

TEST_F(NetworkTest, NetworkConfigurationAndDefaultInterfaceThroughTheTable) {
  // The loopback device stands first, so a search that failed to skip it would show. Only eth1 has
  // a gateway, which makes it the default interface.
  const System layer = layer_with_devices(
      layer_, {device("eth0", "127.0.0.5", "255.0.0.0"), device("eth1", "10.1.2.3", "255.255.0.0", "10.1.0.1"),
               device("eth2", "192.168.5.5", "255.255.255.0")});
  struct Case {
    std::string address;
    std::string expected;
  };
  const Case cases[] = {
      {"10.1.2.3",
       "{'hardwareAddress': '52:54:00:00:00:01', 'ipAddress': '10.1.2.3', 'broadcast': '10.1.255.255', 'subnet': "
       "'10.1.0.0', 'netmask': '255.255.0.0'}"},
      {"10.9.8.7",
       "{'hardwareAddress': '', 'ipAddress': '10.9.8.7', 'broadcast': '10.9.8.255', 'subnet': '10.9.8.0', "
       "'netmask': '255.255.255.0'}"},
      // A restricted address is dropped; the first device outside those blocks gives one.
      {"127.0.0.1",
       "{'hardwareAddress': '52:54:00:00:00:01', 'ipAddress': '10.1.2.3', 'broadcast': '10.1.255.255', 'subnet': "
       "'10.1.0.0', 'netmask': '255.255.0.0'}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(types::repr(Value(layer.getNetworkConfiguration(c.address))), c.expected) << c.address;
  }
  const System restricted = layer_with_devices(layer_, {device("eth0", "169.254.1.1", "255.255.0.0")});
  EXPECT_EQ(types::repr(Value(restricted.getNetworkConfiguration("127.0.0.1"))),
            "{'hardwareAddress': '', 'ipAddress': None, 'broadcast': '', 'subnet': ''}");

  EXPECT_EQ(layer.getDefaultNetworkInterfaceName(), "eth1");
  EXPECT_EQ(restricted.getDefaultNetworkInterfaceName(), std::nullopt);
  EXPECT_EQ(layer.getNetworkInterfaces().size(), 3u);
}

TEST_F(NetworkTest, ConfigureInterfaceWithIfconfigOrIp) {
  layer_.configureInterface("eth0", "10.0.0.2", "255.255.255.0");
  layer_.configureInterface("eth0", "10.0.0.3");
  kelm::testing::LogCapture log("kelm.general");
  layer_.ifconfig("eth0", "10.0.0.4");
  EXPECT_TRUE(log.contains(logging::WARNING, "Method 'ifconfig' is deprecated. Use 'configureInterface' instead!"));
  EXPECT_THAT(stubs_.calls(), ElementsAre("ifconfig [eth0] [10.0.0.2] [netmask] [255.255.255.0]",
                                          "ifconfig [eth0] [10.0.0.3]", "ifconfig [eth0] [10.0.0.4]"));
  stubs_.clear_calls();
  // Where ifconfig is not installed, ip adds the address.
  Operations table = layer_.operations();
  // Only the lookup of ifconfig fails. Other names go to the layer's former `which`, copied into
  // the lambda because the table's entry is being replaced.
  table.which = [base = layer_.operations().which](const System& self, const std::string& cmd,
                                                   const std::optional<Environment>& env) -> std::string {
    if (cmd == "ifconfig") throw util::CommandNotFoundException("Command 'ifconfig' not found in PATH");
    return base(self, cmd, env);
  };
  const System without_ifconfig(layer_.name(), table, layer_.hooks());
  without_ifconfig.configureInterface("eth0", "10.0.0.2", "255.255.255.0");
  without_ifconfig.configureInterface("eth0", "10.0.0.3");
  // The dotted mask follows the slash as it was given; it is not turned into a prefix length such
  // as /24.
  EXPECT_THAT(stubs_.calls(), ElementsAre("ip [address] [add] [10.0.0.2/255.255.255.0] [dev] [eth0]",
                                          "ip [address] [add] [10.0.0.3] [dev] [eth0]"));
  EXPECT_THROW(layer_.configureInterface("eth0", "10.0.0.300"), exceptions::ValueError);
}

TEST_F(NetworkTest, RebootAndHaltRunShutdownDetached) {
  struct Case {
    bool reboot;
    Value wait;
    std::vector<std::string> calls;
  };
  // The wait may be a number or text holding one. Zero and negative waits run shutdown at once,
  // without a call of sleep.
  const Case cases[] = {
      {true, 0, {"shutdown [-r] [now]"}},
      {true, "5", {"sleep [5]", "shutdown [-r] [now]"}},
      {false, 3, {"sleep [3]", "shutdown [-h] [now]"}},
      {false, -1, {"shutdown [-h] [now]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(types::repr(c.wait));
    stubs_.clear_calls();
    if (c.reboot) layer_.reboot(c.wait);
    else layer_.shutdown(c.wait);
    // The commands run detached and may be recorded after the call returns, so the test polls for
    // the expected number before it compares their text and order.
    EXPECT_TRUE(kelm::testing::eventually([&] { return stubs_.calls().size() == c.calls.size(); }));
    EXPECT_EQ(stubs_.calls(), c.calls);
  }
}

TEST_F(NetworkTest, HostNames) {
  EXPECT_EQ(layer_.getHostname(), types::forceHostname(Value(kelm::system::get_hostname())));
  EXPECT_EQ(layer_.getFQDN(), kelm::system::qualified_host_name());
  EXPECT_EQ(layer_.getSystemProxySetting(), std::nullopt);
}

// Writes /proc/net/dev below the root whole, so the counter never reads half of it.
void write_net_dev(const StubSystem& stubs, std::uint64_t bytes_in, std::uint64_t bytes_out) {
  const std::string path = stubs.root() + "/proc/net/dev";
  // For eth0 the received bytes are the first number and the sent bytes the ninth. The lo numbers
  // never change, so reading the wrong device would show no growth.
  write_file(path + ".new", "Inter-| header\n face | header\n    lo: 5 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n  eth0: " +
                                std::to_string(bytes_in) + " 10 0 0 0 0 0 0 " + std::to_string(bytes_out) +
                                " 20 0 0 0 0 0 0\n");
  // The new file lies in the same directory, so rename swaps it in as one step and a reader finds
  // either the old or the new content.
  std::filesystem::rename(path + ".new", path);
}

TEST_F(NetworkTest, TrafficCounterMeasuresOncePerSecond) {
  EXPECT_THROW(NetworkPerformanceCounter(""), exceptions::ValueError);
  std::uint64_t bytes_in = 1000;
  // Starts high because each poll below takes 1000 from an unsigned number: 100,000 polls would be
  // needed to reach zero.
  std::uint64_t bytes_out = 100'000'000;
  write_net_dev(stubs_, bytes_in, bytes_out);
  NetworkPerformanceCounter counter("eth0");
  EXPECT_EQ(counter.getBytesInPerSecond(), 0);
  EXPECT_EQ(counter.getBytesOutPerSecond(), 0);
  // Received bytes grow, sent bytes go backwards.
  EXPECT_TRUE(kelm::testing::eventually(
      [&] {
        write_net_dev(stubs_, bytes_in += 100'000, bytes_out -= 1000);
        return counter.getBytesInPerSecond() > 0;
      },
      std::chrono::seconds(30)));
  // A falling byte count must give 0, not a negative or a huge wrapped rate.
  EXPECT_EQ(counter.getBytesOutPerSecond(), 0);
  counter.stop();
}

}  // namespace
}  // namespace kelm::legacy::system
