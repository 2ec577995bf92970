// A depot-server daemon forwards the calls of its callers to a configuration-server daemon: its
// workers build their backends from the configuration server's interface, answer with the
// configuration server's data and apply their own access list to what a client may see.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/daemon_fixture.hpp"

namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using namespace std::chrono_literals;

constexpr std::string_view kDepotId = "depot.example.org";
constexpr std::string_view kDepotKey = "fedcba9876543210fedcba9876543210";

class DepotForwardingDaemonTest : public vozarerid::e2e::DepotDaemonTest {
 protected:
  // The JSON-RPC answer of the daemon on `port` to a call by `user`.
  Value rpc(int port, const std::string& user, const std::string& method, List params = {}) {
    const std::string body = kelm::types::json_encode(
        Value(Map{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}}));
    const auto output = kelm::system::execute(
        {"curl", "-sS", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u", user, "-H",
         "Content-Type: application/json", "--data-binary", body, fmt::format("https://localhost:{}/rpc", port)},
        kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(60));
    EXPECT_EQ(output.exit_code, 0) << output.standard_error;
    return kelm::types::json_decode(output.standard_output);
  }
};

TEST_F(DepotForwardingDaemonTest, DepotAnswersWithTheConfigurationServersData) {
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  DepotDaemon& depot = start_depot_daemon(std::string(kDepotId), std::string(kDepotKey), free_local_port());
  // The worker is listening once it subscribes to the depot's JSON-RPC channel.
  ASSERT_TRUE(wait_for_depot_log(
      depot, "Messagebus connection established, subscribing service:depot:" + std::string(kDepotId) + ":jsonrpc"))
      << log();
  const int depot_port = depot.port;

  const std::string admin = "adminuser:admin-secret";
  // The depot's interface is the configuration server's.
  const Value interface = rpc(port_, admin, "backend_getInterface");
  const Value depot_interface = rpc(depot_port, admin, "backend_getInterface");
  ASSERT_TRUE(interface.as_map().find("result")->is_list()) << kelm::types::json_encode(interface);
  EXPECT_EQ(*depot_interface.as_map().find("result"), *interface.as_map().find("result"));

  // A forwarded read.
  const Value hosts = rpc(depot_port, admin, "host_getObjects", {Value(), Value(Map{{"id", "client1.example.org"}})});
  const Value* result = hosts.as_map().find("result");
  ASSERT_TRUE(result != nullptr && result->is_list()) << kelm::types::json_encode(hosts) << depot_log(depot);
  ASSERT_EQ(result->as_list().size(), 1U);
  EXPECT_EQ(*result->as_list()[0].as_map().find("kelmHostKey"), Value(std::string(kClientKey)));

  // A client sees every host (the configuration server's own, which the setup run made, among
  // them) but the host keys of the others only as null: its entries are "self" and kelm_client
  // without kelmHostKey.
  const Value seen = rpc(depot_port, "client1.example.org:" + std::string(kClientKey), "host_getObjects");
  const Value* rows = seen.as_map().find("result");
  ASSERT_TRUE(rows != nullptr && rows->is_list()) << kelm::types::json_encode(seen) << depot_log(depot);
  std::vector<std::string> keys;
  for (const Value& row : rows->as_list()) {
    const Value* key = row.as_map().find("kelmHostKey");
    keys.push_back(row.as_map().find("id")->as_string() + "=" + (key->is_null() ? "null" : key->as_string()));
  }
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("client1.example.org=" + std::string(kClientKey),
                                                    std::string(kDepotId) + "=null", "cs.example.org=null"));
}

}  // namespace
