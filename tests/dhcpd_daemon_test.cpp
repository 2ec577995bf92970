// Host writes through JSON-RPC keep the DHCP server's configuration file in step: on the
// configuration server itself, and on a depot server that the configuration server's hook reaches
// through the depot's message-bus channel.
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/testing/temp_dir.hpp"
#include "tests/daemon_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kDhcpDepotId = "depot.example.org";
constexpr std::string_view kDhcpDepotKey = "fedcba9876543210fedcba9876543210";
constexpr std::string_view kDhcpSubnet =
    "subnet 10.0.0.0 netmask 255.0.0.0 {\n"
    "\tgroup {\n"
    "\t\tnext-server 10.0.0.1;\n"
    "\t}\n"
    "}\n";

class DhcpdDaemonTest : public vozarerid::e2e::DepotDaemonTest {
 protected:
  void SetUp() override {
    DepotDaemonTest::SetUp();
    if (IsSkipped()) return;
    // The daemons' fixed paths lie below this root; the test's own files (in the temporary
    // directory) and the process information stay reachable through it.
    root_ = dir_.path() / "root";
    fs::create_directories(root_);
    for (const char* shared : {"tmp", "proc", "sys", "dev"}) fs::create_directory_symlink(fs::path("/") / shared, root_ / shared);
    fixed_path_root_ = root_.string();
    kelm::testing::write_file(root_ / "etc/dhcp/dhcpd.conf", std::string(kDhcpSubnet));
    fs::create_directories(root_ / "var/lib/vozarerid");
  }

  // A settings file "dhcpd.conf" in `dir` that restarts nothing real.
  static void settings(const fs::path& dir, const std::string& more) {
    kelm::testing::write_file(dir / "dhcpd.conf", "config = {\n    \"enabled\": True,\n"
                                                  "    \"reloadConfigCommand\": [\"true\"],\n"
                                                  "    \"defaultClientParameters\": {},\n" +
                                                      more + "}\n");
  }

  Value rpc(const std::string& method, List params) {
    const std::string body = kelm::types::json_encode(
        Value(Map{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}}));
    const auto output = kelm::system::execute(
        {"curl", "-sS", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u", "adminuser:admin-secret",
         "-H", "Content-Type: application/json", "--data-binary", body,
         fmt::format("https://localhost:{}/rpc", port_)},
        kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(60));
    EXPECT_EQ(output.exit_code, 0) << output.standard_error;
    const Value answer = kelm::types::json_decode(output.standard_output);
    const Value* error = answer.as_map().find("error");
    EXPECT_TRUE(error == nullptr || error->is_null()) << output.standard_output << log();
    return answer;
  }

  // Polls `file` until `holds` says yes about its text.
  bool file_becomes(const fs::path& file, const std::function<bool(const std::string&)>& holds) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (holds(kelm::testing::read_file(file))) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  static auto containing(std::string text) {
    return [text](const std::string& content) { return content.find(text) != std::string::npos; };
  }
  static auto lacking(std::string text) {
    return [text](const std::string& content) { return content.find(text) == std::string::npos; };
  }

  fs::path root_;
};

TEST_F(DhcpdDaemonTest, ClientWritesChangeTheLocalFile) {
  settings(dir_.path() / "backends", "");
  start_daemon({"--mysql-internal-url", mysql_url(), "--backend-config-dir", (dir_.path() / "backends").string()});
  ASSERT_TRUE(wait_for_workers());
  const fs::path conf = root_ / "etc/dhcp/dhcpd.conf";

  rpc("host_insertObject", {Map{{"type", "KelmClient"},
                                {"id", "pc1.example.org"},
                                {"hardwareAddress", "00:11:22:33:44:55"},
                                {"ipAddress", "10.0.0.5"}}});
  // Where the entry goes depends on the next server of the client's depot (this server, whose
  // address the set-up found): its lines are what the write gave.
  ASSERT_TRUE(file_becomes(conf, [](const std::string& text) {
    return containing("host pc1 {")(text) && containing("\tfixed-address 10.0.0.5;\n")(text) &&
           containing("\thardware ethernet 00:11:22:33:44:55;\n")(text);
  })) << kelm::testing::read_file(conf) << log();
  EXPECT_THAT(kelm::testing::read_file(root_ / "var/lib/vozarerid/.kelm-dhcpd-lock"),
              ::testing::HasSubstr(";config_update\n"));

  rpc("host_delete", {"pc1.example.org"});
  ASSERT_TRUE(file_becomes(conf, lacking("host pc1"))) << kelm::testing::read_file(conf) << log();
  EXPECT_EQ(kelm::testing::read_file(conf), kDhcpSubnet);
}

TEST_F(DhcpdDaemonTest, TheHookReachesTheClientsDepot) {
  settings(dir_.path() / "backends", "    \"dhcpdOnDepot\": True,\n");
  const fs::path depot_conf = dir_.path() / "depot-dhcpd.conf";
  kelm::testing::write_file(depot_conf, std::string(kDhcpSubnet));
  settings(dir_.path() / "depot-backends",
           "    \"dhcpdOnDepot\": True,\n    \"dhcpdConfigFile\": \"" + depot_conf.string() + "\",\n");
  start_daemon({"--mysql-internal-url", mysql_url(), "--backend-config-dir", (dir_.path() / "backends").string()});
  ASSERT_TRUE(wait_for_workers());
  DepotDaemon& depot = start_depot_daemon(std::string(kDhcpDepotId), std::string(kDhcpDepotKey), free_local_port(),
                                          {"--backend-config-dir", (dir_.path() / "depot-backends").string()});
  ASSERT_TRUE(wait_for_depot_log(
      depot, "Messagebus connection established, subscribing service:depot:" + std::string(kDhcpDepotId) + ":jsonrpc"))
      << log();

  // The client belongs to the depot before it gets its addresses.
  rpc("host_insertObject", {Map{{"type", "KelmConfigserver"}, {"id", "cs.example.org"}}});
  rpc("config_createUnicode", {"clientconfig.depot.id", "", List{}, List{"cs.example.org"}, true, false});
  rpc("host_insertObject", {Map{{"type", "KelmClient"}, {"id", "pc2.example.org"}}});
  rpc("configState_insertObject", {Map{{"type", "ConfigState"},
                                       {"configId", "clientconfig.depot.id"},
                                       {"objectId", "pc2.example.org"},
                                       {"values", List{std::string(kDhcpDepotId)}}}});
  rpc("host_updateObject", {Map{{"type", "KelmClient"},
                                {"id", "pc2.example.org"},
                                {"hardwareAddress", "00:11:22:33:44:66"},
                                {"ipAddress", "10.0.0.6"}}});
  ASSERT_TRUE(file_becomes(depot_conf, containing("host pc2 {")))
      << kelm::testing::read_file(depot_conf) << log() << depot_log(depot);
  EXPECT_THAT(log(), ::testing::HasSubstr("forwarding request to depot '" + std::string(kDhcpDepotId) + "'"));
  // The configuration server's own file stays as it was.
  EXPECT_EQ(kelm::testing::read_file(root_ / "etc/dhcp/dhcpd.conf"), kDhcpSubnet);
}

}  // namespace
