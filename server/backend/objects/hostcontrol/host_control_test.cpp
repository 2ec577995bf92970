/*
 * Tests the host-control settings, the choice of wake-on-LAN targets, the magic packet and the
 * registered start methods. The parsing tests feed configuration text straight to
 * apply_host_control_config, and the holder test goes through files in a temporary directory. The
 * fixture builds a backend over a database with five hosts and a real settings holder. Packets
 * sent locally arrive at loopback UDP sockets, while requests to other depots are read from the
 * backend's depot_calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fstream>

#include "common/config/backend_config_file.hpp"
#include "common/exceptions/errors.hpp"
#include "common/system/unique_fd.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/utils/base64.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/configs/config_states.hpp"
#include "server/backend/objects/configs/configs.hpp"
#include "server/backend/objects/depot/depot_group.hpp"
#include "server/backend/objects/hostcontrol/host_control_group.hpp"
#include "server/backend/objects/hostcontrol/settings.hpp"
#include "server/backend/objects/hostcontrol/wake_on_lan.hpp"
#include "server/backend/objects/hosts/hosts.hpp"

namespace vozarerid::backend::hostcontrol {
namespace {

using kelm::testing::TempDir;
using kelm::testing::write_file;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// "network: address ports | ..." of a broadcast map.
std::string describe(const BroadcastMap& map) {
  // Networks and addresses are written in map order, so a comparison also checks that order. Each
  // network ends with a separator, which is why expected texts end in " | " and an empty map gives
  // an empty string.
  std::string out;
  for (const auto& network : map) {
    out += network.network.text() + ":";
    for (const auto& address : network.addresses) out += fmt::format(" {} {}", address.address.text(), fmt::join(address.ports, ","));
    out += " | ";
  }
  return out;
}

// The parse result is dereferenced unchecked, so the body must be well-formed entries separated by
// commas. An empty body gives a map without keys.
Map settings_file(const std::string& body) {
  return *kelm::config::parse_backend_config_text("config = {\n" + body + "\n}\n", "hostcontrol.conf");
}

TEST(HostControlSettings, BroadcastMapsFromTheSettingsFile) {
  struct Case {
    std::string label;
    std::string body;
    std::string expected;
    bool warns;
  };
  const Case cases[] = {
      {"no key: the default", "", "0.0.0.0/0: 255.255.255.255 7,9,12287 | ", false},
      {"the current form, in file order",
       R"("broadcastAddresses": {"10.0.0.0/8": {"10.255.255.255": [9], "10.1.255.255": [7, "12287"]}, "::/0": {"ff02::0001": [9]}})",
       "10.0.0.0/8: 10.255.255.255 9 10.1.255.255 7,12287 | ::/0: ff02::1 9 | ", false},
      {"old form: a list of addresses", R"("broadcastAddresses": ["192.168.1.255"])",
       "0.0.0.0/0: 192.168.1.255 7,9,12287 | ", true},
      {"old form: address to ports", R"("broadcast_addresses": {"192.168.1.255": [9]})", "0.0.0.0/0: 192.168.1.255 9 | ",
       true},
      {"an empty map: no targets", R"("broadcastAddresses": {})", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    kelm::testing::LogCapture log;
    // Each case starts from default settings, so nothing carries over from the row before.
    const HostControlSettings settings = apply_host_control_config({}, settings_file(c.body));
    EXPECT_EQ(describe(settings.broadcast_addresses), c.expected);
    std::size_t warnings = 0;
    for (const auto& record : log.records()) {
      // Matches on the start of the message, so unrelated log records do not disturb the count,
      // and a conversion that warned twice would fail.
      if (record.message.starts_with("Your hostcontrol backend configuration uses an old format")) ++warnings;
    }
    EXPECT_EQ(warnings, c.warns ? 1U : 0U);
  }
  for (const std::string bad : {R"({"10.1.2.3/8": {"10.255.255.255": [9]}})", R"({"10.0.0.0/8": {"10.255.255.256": [9]}})",
                                R"({"10.0.0.0/8": {"10.255.255.255": ["nine"]}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(apply_host_control_config({}, settings_file("\"broadcastAddresses\": " + bad)),
                 kelm::exceptions::ValueError);
  }
}

TEST(HostControlSettings, KeysInEitherSpellingAndTheMessagebusModes) {
  // Mixes camel-case and underscore keys in one file. The unknown key must neither throw nor
  // disturb the others.
  const HostControlSettings settings = apply_host_control_config(
      {}, settings_file(R"("kelmclientdPort": 4442, "host_rpc_timeout": 20, "hostReachableTimeout": 1,
                          "resolveHostAddress": "yes", "maxConnections": 7, "unknownKey": 1)"));
  EXPECT_EQ(settings.kelmclientd_port, 4442);
  EXPECT_EQ(settings.host_rpc_timeout, 20);
  EXPECT_EQ(settings.host_reachable_timeout, 1);
  EXPECT_TRUE(settings.resolve_host_address);
  EXPECT_EQ(settings.max_connections, 7);
  // The spelling of the mode is case-sensitive: "hybrid" selects hybrid, but "Hybrid" lands in
  // bus_only just as True does. The text "off" counts as False.
  const std::pair<std::string, MessagebusMode> modes[] = {
      {R"("hybrid")", MessagebusMode::hybrid}, {R"("Hybrid")", MessagebusMode::bus_only},
      {"True", MessagebusMode::bus_only},      {R"("off")", MessagebusMode::direct},
      {"False", MessagebusMode::direct},
  };
  for (const auto& [value, mode] : modes) {
    SCOPED_TRACE(value);
    EXPECT_EQ(apply_host_control_config({}, settings_file("\"useMessagebus\": " + value)).use_messagebus, mode);
  }
}

TEST(HostControlSettings, HolderKeepsDefaultsWithoutFileAndTheLastGoodSnapshot) {
  TempDir dir;
  HostControlSettingsHolder holder(dir.path() / "hostcontrol.conf");
  // The file does not exist yet, and reading must then leave the defaults in place without
  // throwing.
  holder.read();
  EXPECT_EQ(holder.get()->kelmclientd_port, 4441);
  EXPECT_EQ(holder.get()->use_messagebus, MessagebusMode::hybrid);
  write_file(holder.file(), "config = {\"kelmclientdPort\": 4442, \"broadcastAddresses\": {\"10.0.0.0/8\": {\"10.255.255.255\": [9]}}}\n");
  holder.read();
  // Held until the end of the test to show that later reads replace the snapshot and do not modify
  // the one a caller already has.
  const auto good = holder.get();
  EXPECT_EQ(good->kelmclientd_port, 4442);
  // A key removed from the file keeps its value.
  write_file(holder.file(), "config = {\"maxConnections\": 3}\n");
  holder.read();
  EXPECT_EQ(holder.get()->kelmclientd_port, 4442);
  EXPECT_EQ(holder.get()->max_connections, 3);
  // Both files that follow are bad in different ways. The first parses and carries a valid
  // maxConnections of 9 beside a bad network, so a partial update would show up; the second does
  // not parse at all. After both, get() must still equal this snapshot.
  const auto before = holder.get();
  write_file(holder.file(), "config = {\"maxConnections\": 9, \"broadcastAddresses\": {\"10.1.2.3/8\": {}}}\n");
  EXPECT_THROW(holder.read(), kelm::exceptions::ValueError);
  write_file(holder.file(), "config = {\"maxConnections\": \n");
  EXPECT_THROW(holder.read(), kelm::exceptions::BackendConfigurationError);
  EXPECT_EQ(holder.get(), before);
  EXPECT_EQ(describe(good->broadcast_addresses), "10.0.0.0/8: 10.255.255.255 9 | ");
}

TEST(HostControlSettings, TargetsOfAHost) {
  const BroadcastMap map = apply_host_control_config(
      {}, settings_file(R"("broadcastAddresses": {"10.0.0.0/8": {"10.255.255.255": [9]},
                                                  "10.1.0.0/16": {"10.1.255.255": [7, 9]},
                                                  "fd00::/8": {"fdff::1": [9]}})"))
                               .broadcast_addresses;
  const auto targets = [&](std::optional<std::string> address) {
    std::vector<std::string> out;
    for (const auto& target : broadcast_targets(map, address)) {
      out.push_back(fmt::format("{} {}", target.address, fmt::join(target.ports, ",")));
    }
    return out;
  };
  EXPECT_THAT(targets("10.1.2.3"), ElementsAre("10.1.255.255 7,9"));
  EXPECT_THAT(targets("10.2.0.1"), ElementsAre("10.255.255.255 9"));
  EXPECT_THAT(targets("fd00::5"), ElementsAre("fdff::1 9"));
  // An address outside every network and a missing address are treated alike: all targets are
  // used, in the order of the file.
  for (const auto& everywhere : {std::optional<std::string>("192.168.0.1"), std::optional<std::string>()}) {
    EXPECT_THAT(targets(everywhere), ElementsAre("10.255.255.255 9", "10.1.255.255 7,9", "fdff::1 9"));
  }
  EXPECT_TRUE(broadcast_targets({}, "10.1.2.3").empty());
}

TEST(WakeOnLan, MagicPacket) {
  // Six bytes of 0xFF followed by sixteen copies of the six-byte address make 6 + 16 * 6 = 102
  // bytes.
  const std::string packet = magic_packet("00:11:22:33:44:55");
  ASSERT_EQ(packet.size(), 102U);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(static_cast<unsigned char>(packet[i]), 0xFF) << i;
  const unsigned char mac[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  for (std::size_t i = 6; i < packet.size(); ++i) {
    // The offset skips the 0xFF prefix before wrapping: index 6 gives mac[0], and index 13 gives
    // (13 - 6) % 6 = 1, so mac[1].
    EXPECT_EQ(static_cast<unsigned char>(packet[i]), mac[(i - 6) % 6]) << i;
  }
  // 102 bytes are 34 groups of three, each encoded as four characters, so the text has 136
  // characters and no padding.
  EXPECT_EQ(kelm::utils::base64_encode(packet).size(), 136U);
  EXPECT_THROW(magic_packet("00:11:22"), kelm::exceptions::ValueError);
}

// A loopback UDP socket on a port picked by the system, so tests can run side by side without
// fixed ports. The socket is bound in the constructor and datagrams queue in the kernel, so a test
// may send first and call receive afterwards.
class UdpListener {
 public:
  UdpListener() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    // Zeroing the structure leaves the port at 0, which asks the system for a free one;
    // getsockname then reads back the port it chose.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  int port() const { return port_; }
  // The next datagram, or none after `wait_ms`.
  std::optional<std::string> receive(int wait_ms = 10000) const {
    pollfd entry{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    // A timeout returns 0 and an error returns -1, and both end as "no datagram".
    if (::poll(&entry, 1, wait_ms) != 1) return std::nullopt;
    // Large enough for the 102-byte packets; recv would cut off a longer datagram.
    char buffer[2048];
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof(buffer), 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  kelm::system::UniqueFd fd_;
  int port_ = 0;
};

class WakeOnLanTest : public rpc::testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip raised in the base SetUp does not leave this function, so without the check the code
    // below would run with no database prepared.
    if (IsSkipped()) return;
    make_backend({&rpc::register_host_methods, &rpc::register_config_methods, &rpc::register_config_state_methods,
                  depot::kDepotserverGroup.register_methods, kHostControlGroup.register_methods});
    // The services belong to the backend just made, so the holder goes in afterwards, and a test
    // that makes another backend has to assign it again. No file has been read at this point.
    holder_ = std::make_shared<HostControlSettingsHolder>(dir_.path() / "hostcontrol.conf");
    backend().services.host_control = holder_;
    execute(
        "INSERT INTO `HOST` (`hostId`, `type`, `hardwareAddress`, `ipAddress`) VALUES "
        "('config.test.local', 'KelmConfigserver', NULL, '10.0.0.1'), "
        "('d1.test.local', 'KelmDepotserver', NULL, '10.1.2.3'), "
        "('c1.test.local', 'KelmClient', '00:11:22:33:44:01', '127.0.0.5'), "
        "('c2.test.local', 'KelmClient', '00:11:22:33:44:02', '10.0.0.6'), "
        "('c3.test.local', 'KelmClient', '00:11:22:33:44:03', NULL)");
    execute("INSERT INTO `CONFIG` (`configId`, `type`) VALUES ('clientconfig.depot.id', 'UnicodeConfig')");
    execute("INSERT INTO `CONFIG_VALUE` (`configId`, `value`, `isDefault`) VALUES "
            "('clientconfig.depot.id', 'config.test.local', 1)");
    // Moves c2 alone to d1, while the other hosts keep the default depot, config.test.local.
    execute("INSERT INTO `CONFIG_STATE` VALUES ('clientconfig.depot.id', 'c2.test.local', '[\"d1.test.local\"]')");
  }
  // Loads through the group's reload hook, as a running backend does, so an invalid body throws
  // from here.
  void settings(const std::string& body) {
    write_file(holder_->file(), "config = {\n" + body + "\n}\n");
    kHostControlGroup.reload(backend());
  }

  TempDir dir_;
  std::shared_ptr<HostControlSettingsHolder> holder_;
};

TEST_F(WakeOnLanTest, StartSendsHereOrThroughTheResponsibleDepot) {
  UdpListener near;
  UdpListener other;
  // 127.0.0.0/8 holds c1; the other networks' targets are unreachable or never used from here.
  settings(fmt::format(R"("broadcastAddresses": {{"127.0.0.0/8": {{"127.0.0.1": [{}, {}]}},
                                                  "10.0.0.0/8": {{"10.255.255.255": [9]}}}})",
                       near.port(), other.port()));
  // The missing hardware address of d1 becomes an error in its own entry and does not stop the
  // other two hosts.
  const Value result = backend().call("hostControl_start", {Value(List{"c1.test.local", "c2.test.local", "d1.test.local"})});
  EXPECT_EQ(kelm::types::json_encode(result),
            R"({"c1.test.local":{"result":"sent","error":null},)"
            R"("c2.test.local":{"result":"sent","error":null},)"
            R"("d1.test.local":{"result":null,"error":"Backend missing data error: Failed to get hardware address for host 'd1.test.local'"}})");
  const std::string packet = magic_packet("00:11:22:33:44:01");
  // Both ports listed for the one broadcast address get their own copy of the packet.
  EXPECT_EQ(near.receive(), packet);
  EXPECT_EQ(other.receive(), packet);
  // c2's depot sends its packet: one request per target, none awaited.
  ASSERT_THAT(backend().depot_calls,
              ElementsAre(fmt::format(R"(d1.test.local network_sendBroadcast ["10.255.255.255",[9],"{}"])",
                                      kelm::utils::base64_encode(magic_packet("00:11:22:33:44:02")))));
  // Shows that near received exactly one packet, so c2's was not sent from here too. The wait is
  // short because a passing check always uses all of it.
  EXPECT_EQ(near.receive(200), std::nullopt);
}

TEST_F(WakeOnLanTest, ADepotServerSendsEveryPacketItself) {
  make_backend({&rpc::register_host_methods, &rpc::register_config_methods, &rpc::register_config_state_methods,
                depot::kDepotserverGroup.register_methods, kHostControlGroup.register_methods},
               std::make_shared<acl::PlainAccess>(), "depotserver");
  // The new backend starts without the fixture's holder, and settings() below reloads through the
  // backend.
  backend().services.host_control = holder_;
  UdpListener listener;
  settings(fmt::format(R"("broadcastAddresses": {{"127.0.0.0/8": {{"127.0.0.1": [{}]}}}})", listener.port()));
  EXPECT_EQ(kelm::types::json_encode(backend().call("hostControl_start", {"c2.test.local"})),
            R"({"c2.test.local":{"result":"sent","error":null}})");
  EXPECT_EQ(listener.receive(), magic_packet("00:11:22:33:44:02"));
  EXPECT_TRUE(backend().depot_calls.empty());
}

TEST_F(WakeOnLanTest, StartWithoutIdsAndTheGuardedTwin) {
  settings(R"("broadcastAddresses": {})");
  // Every host, depot and configuration server included; an empty map sends nothing.
  const Value all = backend().call("hostControl_start");
  EXPECT_EQ(all.as_map().size(), 5U);
  // "sent" does not depend on there being a target: c3 has a hardware address, and that is enough
  // even with an empty map.
  EXPECT_EQ(all.as_map().at("c3.test.local").as_map().at("result"), Value("sent"));
  EXPECT_THAT(kelm::types::json_encode(all.as_map().at("config.test.local")), HasSubstr("Failed to get hardware address"));
  EXPECT_TRUE(backend().depot_calls.empty());
  // An id that matches no host gives an empty result, not an error.
  EXPECT_TRUE(backend().call("hostControl_start", {"nothing.test.local"}).as_map().empty());
  // The plain method takes a missing id list as every host, so the guarded one has to refuse null,
  // an empty list and an empty string before calling it.
  for (const Value& ids : {Value(), Value(List{}), Value("")}) {
    EXPECT_THROW(backend().call("hostControlSafe_start", {ids}), kelm::exceptions::BackendMissingDataError);
  }
  EXPECT_EQ(kelm::types::json_encode(backend().call("hostControlSafe_start", {"c3.test.local"})),
            R"({"c3.test.local":{"result":"sent","error":null}})");
}

TEST_F(WakeOnLanTest, AFailedReloadKeepsTheSettings) {
  settings(R"("kelmclientdPort": 4442)");
  // The new port is valid and only the address is not, so a reload that applied keys one by one
  // would leave 4443 behind.
  write_file(holder_->file(), "config = {\"kelmclientdPort\": 4443, \"broadcastAddresses\": [\"300.1.1.1\"]}\n");
  EXPECT_THROW(kHostControlGroup.reload(backend()), kelm::exceptions::ValueError);
  EXPECT_EQ(holder_->get()->kelmclientd_port, 4442);
}

}  // namespace
}  // namespace vozarerid::backend::hostcontrol
