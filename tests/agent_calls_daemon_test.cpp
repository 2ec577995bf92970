// Client-agent calls on a running daemon: an agent connected to the message bus answers
// hostControl_uptime and receives the message of the day; agents called directly by HTTPS are
// reachable while they listen, answer on their own port and are given up when they keep silent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/testing/eventually.hpp"
#include "common/testing/temp_dir.hpp"
#include "tests/agent_stand_in.hpp"
#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using ::testing::Contains;
using ::testing::HasSubstr;

class AgentCallsDaemonTest : public DaemonLoginTest {
 protected:
  // The "result" of a JSON-RPC call of the administrator through curl, as JSON text.
  std::string admin_call(const std::string& method, List params) {
    const std::string body = kelm::types::json_encode(
        Value(Map{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}}));
    // The arguments go to curl as a list, so the JSON body needs no shell quoting. Any exit code
    // is accepted; the call is judged by what curl printed.
    const auto output = kelm::system::execute(
        {"curl", "-sS", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u", "adminuser:admin-secret",
         "-H", "Content-Type: application/json", "--data-binary", body, fmt::format("https://localhost:{}/rpc", port_)},
        kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(120));
    const Value answer = kelm::types::json_decode(output.standard_output);
    const Value* error = answer.as_map().find("error");
    // An error member that is null counts as success. The check is not fatal because ASSERT macros
    // cannot be used in a function that returns a value.
    EXPECT_TRUE(error == nullptr || error->is_null()) << output.standard_output << log();
    const Value* result = answer.as_map().find("result");
    // A missing result gives an empty string, a null result the text null, so the two stay apart.
    return result == nullptr ? std::string() : kelm::types::json_encode(*result);
  }
  void create_client(const std::string& id, const std::string& address, const std::string& key) {
    (void)backend_->registry().call(backend::acl::CallContext::internal(), "host_createKelmClient", {},
                                    {{"id", id}, {"ipAddress", address}, {"kelmHostKey", key}});
  }
  // The body holds the entries of the config dictionary; an empty body leaves the dictionary
  // empty.
  void host_control_settings(const std::string& body) {
    kelm::testing::write_file(dir_.path() / "backends/hostcontrol.conf", "config = {\n" + body + "\n}\n");
  }
  void start() {
    start_daemon({"--mysql-internal-url", mysql_url(), "--backend-config-dir", (dir_.path() / "backends").string()});
    ASSERT_TRUE(wait_for_workers());
  }

  std::shared_ptr<testing::AgentRecord> record_ = std::make_shared<testing::AgentRecord>();
};

TEST_F(AgentCallsDaemonTest, AnAgentOnTheBusAnswersAndHearsTheMessageOfTheDay) {
  host_control_settings("");
  start();
  testing::BusAgent agent(fmt::format("https://localhost:{}", port_), (dir_.path() / "ssl" / "ca-cert.pem").string(),
                          "client1.example.org", std::string(kClientKey), record_);
  // Reachable once the bus counts its connection.
  ASSERT_TRUE(kelm::testing::eventually(
      [&] { return admin_call("hostControl_reachable", {"client1.example.org"}) == R"({"client1.example.org":true})"; },
      std::chrono::seconds(60)))
      << log();
  // The explicit Value keeps the list as one parameter, so params is [["client1.example.org"]];
  // other calls here pass the bare id.
  EXPECT_EQ(admin_call("hostControl_uptime", {Value(List{"client1.example.org"})}),
            R"({"client1.example.org":{"result":"uptime done by client1.example.org","error":null}})");

  (void)admin_call("config_updateMessageOfTheDay", {"Maintenance tonight"});
  // Exactly two requests: the uptime call and this event. The repeated reachability checks above
  // left no entry in the record.
  ASSERT_TRUE(kelm::testing::eventually([&] { return record_->seen().size() == 2; }, std::chrono::seconds(60))) << log();
  EXPECT_THAT(record_->seen(), Contains(HasSubstr(R"(client1.example.org messageOfTheDayUpdated ["Maintenance tonight",0,"",0])")));
}

TEST_F(AgentCallsDaemonTest, DirectCallsReachabilityAndASilentAgent) {
  const fs::path ssl = dir_.path() / "ssl";
  testing::AgentServers agents((ssl / "server-key.pem").string(), (ssl / "server-cert.pem").string(), record_);
  const std::string key3 = "0123456789abcdef0123456789abcde3";
  // The system picks the port, so the agent has to be added before the settings naming that port
  // are written.
  const std::uint16_t port = agents.add("pc3.example.org", key3);
  // pc4's agent listens on a port of its own, named by its port config state.
  const std::string key4 = "0123456789abcdef0123456789abcde4";
  const std::uint16_t own_port = agents.add("pc4.example.org", key4);
  // Nothing listens at 127.0.0.2.
  create_client("pc2.example.org", "127.0.0.2", "0123456789abcdef0123456789abcde2");
  create_client("pc3.example.org", "127.0.0.1", key3);
  create_client("pc4.example.org", "127.0.0.1", key4);
  (void)backend_->registry().call(backend::acl::CallContext::internal(), "config_createUnicode",
                                  {"kelmclientd.control_server.port", "", List{}, List{}, true, false});
  (void)backend_->registry().call(backend::acl::CallContext::internal(), "configState_insertObject",
                                  {Map{{"type", "ConfigState"},
                                       {"configId", "kelmclientd.control_server.port"},
                                       {"objectId", "pc4.example.org"},
                                       {"values", List{std::to_string(own_port)}}}});
  // This port serves pc3, while pc4's config state overrides it. With the message bus off the
  // calls go out by HTTPS.
  host_control_settings(fmt::format(R"("kelmclientdPort": {}, "useMessagebus": False, "hostRpcTimeout": 1,)", port));
  start();

  EXPECT_EQ(admin_call("hostControl_reachable", {Value(List{"pc2.example.org", "pc3.example.org"})}),
            R"({"pc2.example.org":false,"pc3.example.org":true})");
  EXPECT_EQ(admin_call("hostControlSafe_kelmclientdRpc", {"custom", List{1, "a"}, "pc3.example.org"}),
            R"({"pc3.example.org":{"result":"custom done by pc3.example.org","error":null}})");
  EXPECT_THAT(record_->seen(), Contains(R"(pc3.example.org custom [1,"a"])"));
  EXPECT_EQ(admin_call("hostControl_getActiveSessions", {"pc4.example.org"}),
            R"({"pc4.example.org":{"result":"getActiveSessions done by pc4.example.org","error":null}})");

  {
    // The agents' loop thread reads the set under the same mutex. The lock must be released before
    // the next call, or that thread would block while recording it.
    std::lock_guard lock(record_->mutex);
    record_->silent.insert("pc3.example.org");
  }
  // Given up 5 s after the 1 s time-out.
  EXPECT_EQ(admin_call("hostControl_uptime", {"pc3.example.org"}),
            R"({"pc3.example.org":{"result":null,"error":"Timed out after 6.00 seconds"}})");
  EXPECT_THAT(log(), HasSubstr("RPC to host pc3.example.org (address: 127.0.0.1) did not complete after 6 seconds"));
}

}  // namespace
}  // namespace vozarerid::e2e
