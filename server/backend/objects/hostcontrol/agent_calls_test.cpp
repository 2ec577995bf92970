// Client-agent calls and reachability against the test database and Redis: agents on the message
// bus played by a reader of their host channel, direct calls and probes against local sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/async/sleep.hpp"
#include "common/exceptions/errors.hpp"
#include "common/messagebus/message.hpp"
#include "common/system/unique_fd.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/json.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/hostcontrol/agent_calls.hpp"
#include "server/backend/objects/hostcontrol/host_control_group.hpp"
#include "server/backend/objects/hostcontrol/reachability.hpp"
#include "server/backend/objects/hostcontrol/settings.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/backend/objects/configs/config_states.hpp"
#include "server/backend/objects/configs/configs.hpp"
#include "server/backend/objects/products/product_dependencies.hpp"
#include "server/backend/objects/products/products.hpp"
#include "server/backend/ordering/ordering_methods.hpp"
#include "server/messagebus/identities.hpp"
#include "server/messagebus/message_reader.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::backend::hostcontrol {
namespace {

using kelm::testing::TempDir;
using kelm::testing::write_file;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using ::testing::HasSubstr;

// A TCP socket on 127.0.0.1 that listens (and never accepts).
class TcpListener {
 public:
  // Opens the socket on a port picked by the kernel and reads that port back, so tests running at
  // the same time do not compete for a fixed one.
  TcpListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The zeroed structure leaves `sin_port` at 0, which asks bind() for a free ephemeral port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Once the socket listens, the kernel completes TCP handshakes into the backlog by itself. A
    // probe that only connects therefore succeeds although accept() is not called.
    EXPECT_EQ(::listen(fd_.get(), 16), 0);
    // getsockname() reads `length` as the size of the buffer and overwrites `address` with the
    // bound one, from which the port is taken below in network byte order.
    socklen_t length = sizeof(address);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  std::uint16_t port() const { return port_; }

 private:
  kelm::system::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// Client agents on the bus: a reader of their host channels on a thread of its own that answers
// each request with "<method> done by <client>" (and a stray answer with an unknown id first), and
// records each request's method and parameters. Clients in `silent` never answer.
class BusAgents {
 public:
  // Blocks until serve() has set its channels. A request sent after construction is then newer
  // than the start position "$" and reaches the reader.
  BusAgents(std::vector<std::string> clients, std::set<std::string> silent)
      : clients_(std::move(clients)), silent_(std::move(silent)) {
    // Started in the body, not in the initializer list: `thread_` is declared before the flags,
    // the mutex and `requests_`, and the thread must not run before those are constructed.
    thread_ = std::thread([this] {
      redis::testing::run_on(loop_, serve());
    });
    while (!reading_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Sets the flag that the watcher in serve() polls, then waits for the thread. The join has to
  // come before the members go, since the thread uses them, and destroying a joinable std::thread
  // would terminate the process.
  ~BusAgents() {
    stop_ = true;
    thread_.join();
  }
  // Returns a copy made under the lock, because the agent thread may append while the test
  // inspects the list.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Runs on `thread_` for the life of the object. The reader, the transport and the handler are
  // locals of this coroutine, and the lambdas below hold references to them.
  boost::asio::awaitable<void> serve() {
    const messagebus::Transport bus(redis::testing::test_access());
    messagebus::MessageReader reader(bus);
    messagebus::ChannelStartIds channels;
    // "$" is the Redis stream id for "after the last entry", so messages left in a channel from
    // before are not answered.
    for (const auto& client : clients_) channels.emplace("host:" + client, "$");
    co_await reader.set_channels(std::move(channels));
    // Releases the constructor, so it must stay after set_channels().
    reading_ = true;
    const auto handle = [&](messagebus::ReceivedMessage& received) -> boost::asio::awaitable<void> {
      const auto& request = received.message;
      // Drops the five characters of "host:", so "host:c1.test.local" becomes "c1.test.local", the
      // form used in `silent_` and in the recorded requests.
      const std::string client(request.channel().substr(5));
      {
        // The block ends the lock before the first co_await. Held across a suspension, it would
        // block a test thread in requests() for as long as the sends take.
        std::lock_guard lock(mutex_);
        // Recorded before the check for silence and before any answer: requests to silent clients
        // are listed too, and once a caller has its answer the entry is already there. An entry
        // reads "c1.test.local uptime []".
        requests_.push_back(fmt::format("{} {} {}", client, request.get("method").as_string(),
                                        kelm::types::json_encode(request.get("params"))));
      }
      // The caller gets no message at all and has to run into its own time-out.
      if (silent_.contains(client)) co_return;
      // Named: GCC takes no braced list across a co_await.
      const std::vector<Value> rpc_ids{Value("00000000-0000-4000-8000-000000000000"), request.get("rpc_id")};
      // Both answers carry the same result text, so only `rpc_id` tells the stray one from the
      // real one.
      for (const Value& rpc_id : rpc_ids) {
        // Built anew for each id because create() takes the map by move. The answer goes to the
        // response channel named in the request, not to the host channel it came from.
        Map fields{{"sender", "host:" + client},
                   {"channel", std::string(request.response_channel())},
                   {"rpc_id", rpc_id},
                   {"result", fmt::format("{} done by {}", request.get("method").as_string(), client)}};
        auto response = kelm::messagebus::Message::create(kelm::messagebus::MessageType::JSONRPC_RESPONSE, std::move(fields));
        co_await bus.send_message(std::move(response));
      }
    };
    // The destructor runs on another thread, so it only sets a flag. This watcher, on the same
    // executor as serve(), sees it within about 20 ms and stops the reader from there.
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [&]() -> boost::asio::awaitable<void> {
          while (!stop_) co_await kelm::async::sleep_for(std::chrono::milliseconds(20));
          co_await reader.stop(false);
        },
        boost::asio::detached);
    // serve() stays suspended here while messages are handled, which keeps the locals captured by
    // reference alive.
    co_await reader.get_messages(handle);
  }

  std::vector<std::string> clients_;
  std::set<std::string> silent_;
  boost::asio::io_context loop_;
  std::thread thread_;
  // Both flags cross threads: `reading_` goes from the agent thread to the constructor, `stop_`
  // from the destructor to the watcher.
  std::atomic<bool> reading_ = false;
  std::atomic<bool> stop_ = false;
  // Guards `requests_`, which the agent thread writes and the test thread reads.
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Gives each test a backend with the host control methods, Redis keys under a prefix of its own
// run, and one depot plus four clients. Tests then shape the situation with settings(), connect()
// and BusAgents: a client can be marked connected without an agent that answers, and the reverse.
class AgentCallsTest : public rpc::testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip inside the base SetUp() only leaves that function, so it has to be checked here
    // before the database is used.
    if (IsSkipped()) return;
    REQUIRE_REDIS();
    prefix_ = redis::testing::use_test_server();
    messagebus::set_messagebus_worker_id("agenttest:1");
    make_backend({&rpc::register_host_methods, &rpc::register_config_methods, &rpc::register_config_state_methods,
                  kHostControlGroup.register_methods});
    backend().registry().set_executor(pool_.get_executor());
    // The fixture writes no hostcontrol.conf itself; a test that does not call settings() runs
    // without one.
    holder_ = std::make_shared<HostControlSettingsHolder>(dir_.path() / "hostcontrol.conf");
    backend().services.host_control = holder_;
    backend().services.redis = std::make_shared<const redis::RedisAccess>(redis::testing::test_access());
    // The rows differ on purpose: d1 is a depot and must not match as a client, c1 to c3 share the
    // loopback address, and c4 has no address, so a direct call to it cannot even start.
    execute(
        "INSERT INTO `HOST` (`hostId`, `type`, `ipAddress`, `kelmHostKey`) VALUES "
        "('d1.test.local', 'KelmDepotserver', '10.1.2.3', NULL), "
        "('c1.test.local', 'KelmClient', '127.0.0.1', '0123456789abcdef0123456789abcde1'), "
        "('c2.test.local', 'KelmClient', '127.0.0.1', '0123456789abcdef0123456789abcde2'), "
        "('c3.test.local', 'KelmClient', '127.0.0.1', '0123456789abcdef0123456789abcde3'), "
        "('c4.test.local', 'KelmClient', NULL, '0123456789abcdef0123456789abcde4')");
  }
  void TearDown() override {
    // The prefix is still empty when SetUp() was skipped before Redis was chosen, and then there
    // are no keys to delete.
    if (!prefix_.empty()) redis::testing::delete_test_keys(prefix_);
    FamilyDatabase::TearDown();
  }
  // `body` is placed inside a Python dict literal, hence True and False in capitals. The reload is
  // what makes the backend read the new file.
  void settings(const std::string& body) {
    write_file(holder_->file(), "config = {\n" + body + "\n}\n");
    kHostControlGroup.reload(backend());
  }
  // Writes only the connection record that bus calls and reachability consult; no websocket is
  // opened.
  void connect(const std::string& client) {
    auto redis = redis::testing::test_client();
    (void)redis.command("HSET", prefix_ + ":messagebus:connections:clients:" + client, "websocket_count", "1");
  }
  // Returns the answer as JSON text, so comparisons with it also fix the order of the clients in
  // the result.
  std::string call(const std::string& method, List args) {
    return kelm::types::json_encode(backend().call(method, std::move(args)));
  }
  // Lists the session channels still present under the test's prefix; a key left here after a call
  // is a response channel that was not removed.
  std::vector<std::string> session_channels() {
    auto redis = redis::testing::test_client();
    std::vector<std::string> keys;
    for (const auto& key : redis.command("KEYS", prefix_ + ":messagebus:channels:session:*").elements) {
      keys.push_back(key.string());
    }
    return keys;
  }

  boost::asio::thread_pool pool_{4};
  TempDir dir_;
  std::string prefix_;
  std::shared_ptr<HostControlSettingsHolder> holder_;
};

TEST_F(AgentCallsTest, BusCallsAnswerTimeOutAndLeaveNoChannel) {
  connect("c1.test.local");
  connect("c2.test.local");
  BusAgents agents({"c1.test.local", "c2.test.local"}, {"c2.test.local"});
  settings(R"("useMessagebus": True)");
  // One call with three outcomes: c3 has no connection record and is reported first, without
  // waiting; c1 answers; c2 is connected but silent, so it fails after the 0.5 seconds given,
  // printed as "0.50".
  EXPECT_EQ(call("_messagebus_rpc", {List{"c1.test.local", "c2.test.local", "c3.test.local"}, "uptime", List{}, 0.5}),
            R"({"c3.test.local":{"result":null,"error":"Host currently not connected to messagebus"},)"
            R"("c1.test.local":{"result":"uptime done by c1.test.local","error":null},)"
            R"("c2.test.local":{"result":null,"error":"Timed out after 0.50 seconds while waiting for response"}})");
  // The response channel has to go even though one client timed out.
  EXPECT_TRUE(session_channels().empty());
  // Unordered, since c1 and c2 are called together and either request may be read first.
  EXPECT_THAT(agents.requests(), ::testing::UnorderedElementsAre("c1.test.local uptime []", "c2.test.local uptime []"));
}

TEST_F(AgentCallsTest, TheModesChooseBusOrDirectCalls) {
  connect("c1.test.local");
  BusAgents agents({"c1.test.local"}, {});
  // Nothing listens on the agent port: direct calls fail with the connection's error.
  settings(fmt::format(R"("kelmclientdPort": {}, "hostRpcTimeout": 2)", redis::testing::free_port()));
  // With `useMessagebus` not set, the choice is made per client: c1 is connected and goes over the
  // bus, c3 and c4 are called directly. Their failures become entries of their own and do not
  // spoil c1's result.
  const Value hybrid = backend().call("hostControl_uptime", {Value(List{"c1.test.local", "c3.test.local", "c4.test.local"})});
  EXPECT_EQ(kelm::types::json_encode(hybrid.as_map().at("c1.test.local")), R"({"result":"uptime done by c1.test.local","error":null})");
  EXPECT_THAT(kelm::types::json_encode(hybrid.as_map().at("c3.test.local")), HasSubstr("Kelm service connection error"));
  EXPECT_EQ(kelm::types::json_encode(hybrid.as_map().at("c4.test.local")),
            R"({"result":null,"error":"Backend unaccomplishable error: Failed to get ip address for host 'c4.test.local'"})");

  // With the bus forced, c3 is not tried directly but reported as not connected.
  settings(R"("useMessagebus": True)");
  EXPECT_EQ(call("hostControl_uptime", {Value(List{"c1.test.local", "c3.test.local"})}),
            R"({"c3.test.local":{"result":null,"error":"Host currently not connected to messagebus"},)"
            R"("c1.test.local":{"result":"uptime done by c1.test.local","error":null}})");

  // With the bus off, even the connected c1 is called directly and so fails.
  settings(R"("useMessagebus": False)");
  const Value direct = backend().call("hostControl_uptime", {"c1.test.local"});
  EXPECT_THAT(kelm::types::json_encode(direct), HasSubstr("Kelm service connection error"));
  // One request from the mixed call and one from the bus call; the direct call added none.
  EXPECT_EQ(agents.requests().size(), 2U);
}

TEST_F(AgentCallsTest, AgentParametersOfTheMethodsAndTheirTwins) {
  for (const char* client : {"c1.test.local", "c2.test.local", "c3.test.local"}) connect(client);
  BusAgents agents({"c1.test.local", "c2.test.local", "c3.test.local"}, {});
  struct Case {
    std::string method;
    List args;
    std::string request;
  };
  // Each case names one client, by id or by the wildcard "c1*", and gives the parameters its agent
  // must see. Defaults are filled in by the server: showPopup sends "prepend" and true, its safe
  // twin a further 0, and the string "7" arrives as the number 7. Empty visibility without
  // products leaves the parameter list empty.
  const Case cases[] = {
      {"hostControl_shutdown", {"c1.test.local"}, "c1.test.local shutdown []"},
      {"hostControlSafe_reboot", {"c1.test.local"}, "c1.test.local reboot []"},
      {"hostControl_fireEvent", {"on_demand", "c1.test.local"}, R"(c1.test.local fireEvent ["on_demand"])"},
      {"hostControl_showPopup", {"hi", "c1.test.local"}, R"(c1.test.local showPopup ["hi","prepend",true])"},
      {"hostControlSafe_showPopup", {"hi", "c1.test.local"}, R"(c1.test.local showPopup ["hi","prepend",true,0])"},
      {"hostControl_showPopup", {"hi", "c1.test.local", "replace", false, "7"},
       R"(c1.test.local showPopup ["hi","replace",false,7])"},
      {"hostControl_getActiveSessions", {"c1*"}, "c1.test.local getActiveSessions []"},
      {"hostControl_execute", {"ls", "c1.test.local"}, R"(c1.test.local execute ["ls",true,true,null,300])"},
      {"hostControl_kelmclientdRpc", {"custom", List{1, "a"}, "c1.test.local"}, R"(c1.test.local custom [1,"a"])"},
      {"hostControl_processActionRequests", {"c1.test.local"}, "c1.test.local processActionRequests []"},
      {"hostControl_processActionRequests", {"c1.test.local", Value(), ""}, "c1.test.local processActionRequests []"},
      {"hostControl_processActionRequests", {"c1.test.local", Value(), "hidden"},
       R"(c1.test.local processActionRequests [null,"hidden"])"},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const Value answer = backend().call(c.method, c.args);
    EXPECT_EQ(answer.as_map().size(), 1U) << kelm::types::json_encode(answer);
    const auto requests = agents.requests();
    // Exactly one new request per case; a second would mean that another client was called or the
    // call was repeated.
    ASSERT_EQ(requests.size(), seen + 1);
    EXPECT_EQ(requests.back(), c.request);
    seen = requests.size();
  }
  // Without ids every client is called.
  EXPECT_EQ(backend().call("hostControl_uptime").as_map().size(), 4U);
}

// Bundles the product registrations into one function of the signature make_backend() takes in its
// list.
void register_product_groups(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  rpc::register_product_methods(backend, registry);
  rpc::register_product_dependency_methods(backend, registry);
  ordering::register_product_ordering_methods(backend, registry);
  rpc::register_product_on_depot_methods(backend, registry);
  rpc::register_product_on_client_methods(backend, registry);
  ordering::register_action_sequence_methods(backend, registry);
}

TEST_F(AgentCallsTest, ActionRequestsOfChosenProducts) {
  // Builds another backend because this test also needs the product methods. The executor and the
  // services set in SetUp() belonged to the earlier one and are assigned again; the database rows
  // and the settings holder are reused.
  make_backend({&rpc::register_host_methods, &rpc::register_config_methods, &rpc::register_config_state_methods,
                &register_product_groups, kHostControlGroup.register_methods});
  backend().registry().set_executor(pool_.get_executor());
  backend().services.host_control = holder_;
  backend().services.redis = std::make_shared<const redis::RedisAccess>(redis::testing::test_access());
  execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('config.test.local', 'KelmConfigserver')");
  execute("INSERT INTO `CONFIG` (`configId`, `type`) VALUES ('clientconfig.depot.id', 'UnicodeConfig')");
  // Ties c1 and c2 to depot d1, where both products are placed below; the value is a JSON list.
  execute("INSERT INTO `CONFIG_STATE` VALUES ('clientconfig.depot.id', 'c1.test.local', '[\"d1.test.local\"]'), "
          "('clientconfig.depot.id', 'c2.test.local', '[\"d1.test.local\"]')");
  for (const char* product : {"firefox", "putty"}) {
    execute(fmt::format("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`, `setupScript`) "
                        "VALUES ('{}', '1.0', '1', 'LocalbootProduct', 'setup.py')",
                        product));
    execute(fmt::format("INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, `depotId`, "
                        "`productType`) VALUES ('{}', '1.0', '1', 'd1.test.local', 'LocalbootProduct')",
                        product));
  }
  // Only c1 has something to do: firefox is set to "setup" there and to "none" on c2, and putty
  // has no entry on either client.
  for (const auto& [client, action] : {std::pair{"c1.test.local", "setup"}, std::pair{"c2.test.local", "none"}}) {
    backend().call("productOnClient_insertObject", {Map{{"type", "ProductOnClient"},
                                                        {"productId", "firefox"},
                                                        {"productType", "LocalbootProduct"},
                                                        {"clientId", client},
                                                        {"actionRequest", action}}});
  }
  connect("c1.test.local");
  connect("c2.test.local");
  BusAgents agents({"c1.test.local", "c2.test.local"}, {});
  // The product list is narrowed per client to those with an action request: c1 keeps firefox out
  // of firefox and putty, while c2 keeps nothing and gets an error in its own entry.
  EXPECT_EQ(call("hostControl_processActionRequests",
                 {Value(List{"c1.test.local", "c2.test.local"}), Value(List{"firefox", "putty"}), "hidden"}),
            R"({"c1.test.local":{"result":"processActionRequests done by c1.test.local","error":null},)"
            R"("c2.test.local":{"result":null,"error":"No product action requests set for client 'c2.test.local' )"
            R"(and products ['firefox', 'putty']"}})");
  // An agent for c2 is reading as well, so this single entry shows that c2 was not contacted.
  EXPECT_THAT(agents.requests(), ::testing::ElementsAre(R"(c1.test.local processActionRequests [["firefox"],"hidden"])"));
}

TEST_F(AgentCallsTest, Refusals) {
  struct Case {
    std::string method;
    List args;
    std::string error;
  };
  // Shutdown and reboot insist on ids, and an empty list counts as none. The safe twins treat
  // missing ids or an empty string as matching nothing. d1 exists but is a depot, so it does not
  // match either. Visibility is case-sensitive, which is why "Visible" fails.
  const Case cases[] = {
      {"hostControl_shutdown", {}, "No host ids given"},
      {"hostControl_reboot", {Value(List{})}, "No host ids given"},
      {"hostControl_uptime", {"d1.test.local"}, "No matching host ids found"},
      {"hostControl_reachable", {"nothing*"}, "No matching host ids found"},
      {"hostControlSafe_uptime", {}, "No matching host ids found"},
      {"hostControlSafe_reachable", {""}, "No matching host ids found"},
      {"hostControlSafe_execute", {"ls"}, "No matching host ids found"},
      {"hostControl_processActionRequests", {"d1.test.local"}, "No matching host IDs found"},
      {"hostControl_processActionRequests", {"c1.test.local", Value(), "Visible"},
       "Invalid visibility 'Visible', must be 'visible' or 'hidden' if set"},
      {"hostControl_showPopup", {"hi", "c1.test.local", "prepend", true, "soon"}, "Bad int value 'soon'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_THAT(rpc::testing::failure_of([&] { backend().call(c.method, c.args); }), HasSubstr(c.error));
  }
}

TEST_F(AgentCallsTest, ReachableOnTheBusOrByProbe) {
  TcpListener agent;
  connect("c1.test.local");
  execute("UPDATE `HOST` SET `ipAddress` = '127.0.0.2' WHERE `hostId` = 'c3.test.local'");
  settings(fmt::format(R"("kelmclientdPort": {}, "hostReachableTimeout": 1)", agent.port()));
  // c2 listens at 127.0.0.1; nothing listens at c3's 127.0.0.2; c4 has no address.
  EXPECT_EQ(call("hostControl_reachable", {}),
            R"({"c1.test.local":true,"c2.test.local":true,"c3.test.local":false,"c4.test.local":false})");
  // With the bus forced only the connection record counts: c2 becomes false although its port
  // still listens.
  settings(R"("useMessagebus": True)");
  EXPECT_EQ(call("hostControl_reachable", {Value(List{"c1.test.local", "c2.test.local"})}),
            R"({"c1.test.local":true,"c2.test.local":false})");
  settings(R"("useMessagebus": False)");
  EXPECT_EQ(call("hostControlSafe_reachable", {List{"c1.test.local", "c3.test.local"}, 1}),
            R"({"c1.test.local":true,"c3.test.local":false})");
}

TEST(Probes, ResultsLimitsAndShutdown) {
  TcpListener agent;
  // The listener is IPv4 only, so "::1" fails to connect, and a malformed address gives false
  // instead of an exception. "up2" comes last to show that probing goes on after failures.
  const std::vector<ProbeTarget> targets{
      {"up", "127.0.0.1"}, {"six", "::1"}, {"bad", "not an address"}, {"up2", "127.0.0.1"}};
  EXPECT_EQ(kelm::types::json_encode(Value(probe_agents(targets, agent.port(), std::chrono::seconds(1), 1, [] { return false; }))),
            R"({"up":true,"six":false,"bad":false,"up2":true})");
  // 192.0.2.1 (documentation range) never answers: the probe would wait its time-out.
  const std::vector<ProbeTarget> silent{{"late", "192.0.2.1"}};
  // The callback asks to stop at once, so the result is empty and the 60 seconds are not waited
  // out.
  EXPECT_TRUE(probe_agents(silent, 4441, std::chrono::seconds(60), 1, [] { return true; }).empty());
}

TEST(AgentCalls, AddressesOfAgents) {
  EXPECT_EQ(kelmclientd_url("10.1.2.3", 4441), "https://10.1.2.3:4441/kelmclientd");
  // Without the brackets the colons of the address would run into the one before the port.
  EXPECT_EQ(kelmclientd_url("fd00::5", 4442), "https://[fd00::5]:4442/kelmclientd");
}

}  // namespace
}  // namespace vozarerid::backend::hostcontrol
