// The PXE daemon notification on running daemons: a client written through JSON-RPC has its boot
// configuration updated by the PXE daemon of this server, and, once a depot server is responsible
// for it, by the depot's PXE daemon through the depot's channel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/testing/eventually.hpp"
#include "common/testing/pxe_daemon_stand_in.hpp"
#include "common/testing/temp_dir.hpp"
#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using ::testing::Contains;

constexpr std::string_view kPxeDepotId = "pxedepot.example.org";
constexpr std::string_view kPxeDepotKey = "abcdef0123456789abcdef0123456789";

class PxeDaemonTest : public DepotDaemonTest {
 protected:
  // Sends one call through curl as the administrator. A refused call is recorded with EXPECT, so
  // the test goes on and its later checks still run.
  void admin(const std::string& method, List params) {
    const std::string body = kelm::types::json_encode(
        Value(Map{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}}));
    const auto output = kelm::system::execute(
        {"curl", "-sS", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u", "adminuser:admin-secret",
         "-H", "Content-Type: application/json", "--data-binary", body, fmt::format("https://localhost:{}/rpc", port_)},
        kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(60));
    const Value answer = kelm::types::json_decode(output.standard_output);
    // Success is either no "error" member or one that is null, so both forms of answer pass.
    const Value* error = answer.as_map().find("error");
    EXPECT_TRUE(error == nullptr || error->is_null()) << output.standard_output << log();
  }
  // A settings directory whose "kelmpxeconfd.conf" points at `socket`.
  fs::path pxe_settings(const std::string& name, const fs::path& socket) {
    const fs::path dir = dir_.path() / name;
    // Doubled braces are how fmt writes a single one: for a socket /t/a.sock the file holds config
    // = {, then "socketPath": "/t/a.sock", then }.
    kelm::testing::write_file(dir / "kelmpxeconfd.conf",
                              fmt::format("config = {{\n    \"socketPath\": \"{}\",\n}}\n", socket.string()));
    return dir;
  }
  // Polls for up to 60 seconds until the whole command string is in the daemon's list. A match
  // anywhere in the list counts, so an earlier identical command would satisfy it too.
  static bool received(const kelm::testing::PxeDaemonStandIn& daemon, const std::string& command) {
    return kelm::testing::eventually(
        [&] {
          // Held in a local so that begin() and end() belong to the same list; each poll fetches
          // the list afresh.
          const auto commands = daemon.commands();
          return std::find(commands.begin(), commands.end(), command) != commands.end();
        },
        std::chrono::seconds(60));
  }
};

TEST_F(PxeDaemonTest, AClientsBootConfigurationIsUpdatedHereAndThenOnItsDepot) {
  // Two sockets, one per server, so the test can tell which server's daemon got a command.
  kelm::testing::PxeDaemonStandIn here(dir_.path() / "pxe-here.sock");
  kelm::testing::PxeDaemonStandIn there(dir_.path() / "pxe-there.sock");
  start_daemon({"--mysql-internal-url", mysql_url(), "--backend-config-dir",
                pxe_settings("backends", here.path()).string()});
  ASSERT_TRUE(wait_for_workers());
  DepotDaemon& depot = start_depot_daemon(std::string(kPxeDepotId), std::string(kPxeDepotKey), free_local_port(),
                                          {"--backend-config-dir", pxe_settings("depot-backends", there.path()).string()});
  // The forwarded request reaches the depot through this channel, so the depot must be subscribed
  // before the client is moved to it.
  ASSERT_TRUE(wait_for_depot_log(
      depot, "Messagebus connection established, subscribing service:depot:" + std::string(kPxeDepotId) + ":jsonrpc"))
      << log();

  admin("host_insertObject",
        {Map{{"type", "KelmClient"}, {"id", "pc1.example.org"}, {"hardwareAddress", "00:11:22:33:44:55"}}});
  EXPECT_TRUE(received(here, "update pc1.example.org")) << log();
  // Looked at only after the local daemon has its update. The empty list also shows that the
  // update awaited below comes from the move.
  EXPECT_TRUE(there.commands().empty());

  // Moving the client to the depot: removed everywhere, then updated by the depot's daemon.
  admin("configState_insertObject", {Map{{"type", "ConfigState"},
                                         {"configId", "clientconfig.depot.id"},
                                         {"objectId", "pc1.example.org"},
                                         {"values", List{std::string(kPxeDepotId)}}}});
  EXPECT_TRUE(received(there, "update pc1.example.org")) << log() << depot_log(depot);
  EXPECT_TRUE(received(here, "remove pc1.example.org")) << log();
  // The log is read once, without polling, so this check stands after the wait for the depot's
  // update, which follows from the forwarding.
  EXPECT_THAT(log(), ::testing::HasSubstr("Not responsible for client 'pc1.example.org', forwarding request to depot " +
                                          std::string(kPxeDepotId)));
}

}  // namespace
}  // namespace vozarerid::e2e
