// The message bus of a running daemon: bus clients of a client agent and of an administrator
// against its broker, JSON-RPC over the bus run by its workers, and a second daemon as depot
// server on the first one's bus.

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "common/client/messagebus.hpp"
#include "common/client/service_client.hpp"
#include "common/messagebus/message.hpp"
#include "common/messagebus/message_types.hpp"
#include "server/jsonrpc/messagebus_jsonrpc.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/redis/settings.hpp"
#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using kelm::client::Messagebus;
using kelm::client::MessagebusListener;
using kelm::client::ServiceClient;
using kelm::client::ServiceClientOptions;
using kelm::messagebus::Message;
using kelm::messagebus::MessageType;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Keeps what a bus client hands it and lets the test wait for a message.
class CollectingListener : public MessagebusListener {
 public:
  using MessagebusListener::MessagebusListener;

  void message_received(const Message& message) override {
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(message);
    }
    changed_.notify_all();
  }
  void expired_message_received(const Message& message) override {
    std::lock_guard lock(mutex_);
    expired_.push_back(message);
  }

  // The first message with `field` equal to `value`, waiting up to 30 s.
  std::optional<Message> wait_for(std::string_view field, const Value& value) {
    std::unique_lock lock(mutex_);
    std::optional<Message> found;
    changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const Message& message : messages_) {
        if (message.has_field(field) && message.get(field) == value) {
          found = message;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<Message> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // The messages once there are at least `count`, waiting up to `timeout`.
  std::vector<Message> wait_for_count(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
    return messages_;
  }
  std::size_t expired_count() {
    std::lock_guard lock(mutex_);
    return expired_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> messages_;
  std::vector<Message> expired_;
};

class MessagebusDaemonTest : public DepotDaemonTest {
 protected:
  void SetUp() override {
    DepotDaemonTest::SetUp();
    if (IsSkipped()) return;
    // One worker: requests without context follow each other in the same worker.
    start_daemon({"--workers", "1", "--mysql-internal-url", mysql_url()});
    ASSERT_TRUE(wait_for_workers(1));
    ASSERT_TRUE(wait_for_log("Processing JSONRPC requests on service:depot:cs.example.org:jsonrpc"));
    redis::RedisSettings settings = *redis::redis_settings();
    settings.internal_url = redis_url_;
    settings.prefix = prefix_;
    redis::set_redis_settings(std::move(settings));
  }
  void TearDown() override {
    for (auto& client : clients_) client->stop();
    clients_.clear();
    DepotDaemonTest::TearDown();
  }

  ServiceClient& bus_client(const std::string& username, const std::string& password) {
    ServiceClientOptions options;
    options.address = {fmt::format("https://localhost:{}", port_)};
    options.username = username;
    options.password = password;
    options.ca_cert_file = (dir_.path() / "ssl" / "ca-cert.pem").string();
    options.maker_ca_cert_file = "/nonexistent/maker.pem";
    options.proxy_url = "";
    auto& client = *clients_.emplace_back(std::make_unique<ServiceClient>(std::move(options)));
    client.messagebus().reconnect_wait_min = 1;
    client.messagebus().reconnect_wait_max = 1;
    return client;
  }
  ServiceClient& client_agent() { return bus_client("client1.example.org", std::string(kClientKey)); }
  ServiceClient& administrator() { return bus_client("adminuser", "admin-secret"); }

  // Subscribes the bus connection to `channels` and waits until the broker confirms all of them.
  static bool subscribe(Messagebus& bus, const List& channels) {
    bus.send_message(Message::create(MessageType::CHANNEL_SUBSCRIPTION_REQUEST, Map{{"sender", "@"},
                                                                                    {"channel", "service:messagebus"},
                                                                                    {"channels", channels},
                                                                                    {"operation", "add"}}));
    for (int i = 0; i < 300; ++i) {
      const auto subscribed = bus.subscribed_channels();
      if (std::all_of(channels.begin(), channels.end(), [&](const Value& channel) {
            return std::find(subscribed.begin(), subscribed.end(), channel.as_string()) != subscribed.end();
          })) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // A request written straight into the channel's stream, as the configuration server's own
  // depot requests are: no context, no back channel.
  static Message request(const std::string& sender, const std::string& rpc_id, const std::string& method,
                         List params = {}, std::int64_t expires = kelm::messagebus::timestamp(60)) {
    return Message::create(MessageType::JSONRPC_REQUEST, Map{{"sender", sender},
                                                             {"channel", "service:depot:cs.example.org:jsonrpc"},
                                                             {"rpc_id", rpc_id},
                                                             {"method", method},
                                                             {"params", std::move(params)},
                                                             {"expires", expires}});
  }

  static std::string error_class(const Value& error) {
    return kelm::types::to_text(*error.as_map().find("data")->as_map().find("class"));
  }

  std::vector<std::unique_ptr<ServiceClient>> clients_;
};

TEST_F(MessagebusDaemonTest, JsonRpcRunsUnderTheSenderSessionAndAnswersOnTheRightChannel) {
  ServiceClient& agent = client_agent();
  auto responses = std::make_shared<CollectingListener>(nullptr, std::set<MessageType>{MessageType::JSONRPC_RESPONSE});
  auto events = std::make_shared<CollectingListener>(nullptr, std::set<MessageType>{MessageType::EVENT});
  agent.messagebus().register_messagebus_listener(responses);
  agent.messagebus().register_messagebus_listener(events);
  agent.connect_messagebus();
  ASSERT_TRUE(agent.messagebus().connected());

  // The access list applies to the agent's session: the error's class, and no details for it.
  const Value forbidden = agent.messagebus().jsonrpc("user_getObjects", List{}, false);
  const Value& error = *forbidden.as_map().find("error");
  ASSERT_TRUE(error.is_map()) << kelm::types::repr(forbidden);
  EXPECT_EQ(error_class(error), "KelmServicePermissionError");
  EXPECT_TRUE(error.as_map().find("data")->as_map().find("details")->is_null());
  // What the list grants the agent runs.
  const Value idents = agent.messagebus().jsonrpc("host_getIdents", List{"str"});
  EXPECT_THAT(idents.as_list(), ::testing::Contains(Value("client1.example.org")));

  // The administrator's console connection runs with the administrator's rights.
  ServiceClient& admin = administrator();
  admin.connect_messagebus();
  const Value users = admin.messagebus().jsonrpc("user_getIdents", List{"str"});
  EXPECT_THAT(users.as_list(), ::testing::Contains(Value("adminuser")));
  const Value failing = admin.messagebus().jsonrpc("host_getObjects", List{List{}, Map{{"id", Map{}}}}, false);
  if (const Value& admin_error = *failing.as_map().find("error"); admin_error.is_map()) {
    EXPECT_FALSE(admin_error.as_map().find("data")->as_map().find("details")->is_null());
  }

  // Next in the same worker, without context: no session, so the list refuses it; without back
  // channel the answer goes to the sender's channel, the agent's own.
  const std::string agent_channel = "host:client1.example.org";
  const messagebus::Transport daemon_bus{redis::RedisAccess(*redis::redis_settings())};
  (void)daemon_bus.sync_send_message(request(agent_channel, "expired", "host_getIdents", {}, kelm::messagebus::timestamp(-5)));
  const std::string trace_id = daemon_bus.sync_send_message(Message::create(
      MessageType::TRACE_REQUEST, Map{{"sender", agent_channel}, {"channel", "service:depot:cs.example.org:jsonrpc"}}));
  const std::string request_id =
      daemon_bus.sync_send_message(request(agent_channel, "no-context", "host_getIdents", List{"str"}));
  const std::optional<Message> answer = responses->wait_for("rpc_id", "no-context");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->channel(), agent_channel);
  EXPECT_TRUE(answer->get("result").is_null());
  EXPECT_EQ(error_class(answer->get("error")), "KelmServicePermissionError");
  EXPECT_THAT(kelm::types::to_text(*answer->get("error").as_map().find("message")), ::testing::HasSubstr("Invalid session"));
  EXPECT_TRUE(answer->get("sender").as_string().starts_with("service_worker:e2e:"));

  // The expired request was neither run nor answered; the trace request was acknowledged and
  // dropped.
  for (const Message& message : responses->messages()) EXPECT_NE(message.get("rpc_id"), Value("expired"));
  EXPECT_EQ(count_in_log("Wrong message type: Message(type=trace_request"), 1U);
  // Both are acknowledged (the request once its answer is out).
  std::string pending;
  for (int i = 0; i < 100; ++i) {
    pending = redis({"XPENDING", prefix_ + ":messagebus:channels:service:depot:cs.example.org:jsonrpc",
                     "service:depot:cs.example.org:jsonrpc", "-", "+", "10"});
    if (pending.find(request_id) == std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_THAT(pending, ::testing::Not(::testing::HasSubstr(trace_id)));
  EXPECT_THAT(pending, ::testing::Not(::testing::HasSubstr(request_id)));
  // Only JSON-RPC responses reached the listener that asked for them, none the event listener.
  EXPECT_TRUE(events->messages().empty());
  for (const Message& message : responses->messages()) EXPECT_EQ(message.type(), "jsonrpc_response");
}

TEST_F(MessagebusDaemonTest, SubscriptionsComeBackAfterTheConnectionIsLost) {
  ServiceClient& admin = administrator();
  auto listener = std::make_shared<CollectingListener>();
  admin.messagebus().register_messagebus_listener(listener);
  Messagebus& bus = admin.connect_messagebus();
  bus.send_message(Message::create(MessageType::CHANNEL_SUBSCRIPTION_REQUEST,
                                   Map{{"sender", "@"},
                                       {"channel", "service:messagebus"},
                                       {"channels", List{"event:host_created"}},
                                       {"operation", "add"}}));
  auto subscribed = [&bus](const std::string& channel) {
    for (int i = 0; i < 300; ++i) {
      const auto channels = bus.subscribed_channels();
      if (std::find(channels.begin(), channels.end(), channel) != channels.end()) return channels;
      std::this_thread::sleep_for(100ms);
    }
    return std::vector<std::string>{};
  };
  const std::vector<std::string> before = subscribed("event:host_created");
  ASSERT_FALSE(before.empty());
  const auto old_session = std::find_if(before.begin(), before.end(), [](const std::string& c) { return c.starts_with("session:"); });
  ASSERT_NE(old_session, before.end());
  const std::string old_session_channel = *old_session;

  // The worker that held the connection dies; the manager starts a new one (once its start-up
  // window has passed: a worker lost in it stops the daemon).
  ASSERT_TRUE(wait_for_log("Startup completed, all workers running"));
  for (const pid_t pid : worker_pids()) ::kill(pid, SIGKILL);
  for (int i = 0; i < 300 && bus.connected(); ++i) std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 600 && !bus.connected(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(bus.connected()) << log();
  std::vector<std::string> after;
  for (int i = 0; i < 300; ++i) {
    after = bus.subscribed_channels();
    if (std::find(after.begin(), after.end(), "event:host_created") != after.end() &&
        std::find(after.begin(), after.end(), old_session_channel) == after.end()) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_THAT(after, ::testing::Contains("event:host_created"));
  EXPECT_THAT(after, ::testing::Not(::testing::Contains(old_session_channel)));

  // The restored subscription delivers the new worker's event.
  (void)admin.jsonrpc("host_createKelmClient", Value(List{"client3.example.org"}));
  const std::optional<Message> event = listener->wait_for("event", "host_created");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->channel(), "event:host_created");
  EXPECT_EQ(event->get("data"), Value(Map{{"type", "KelmClient"}, {"id", "client3.example.org"}}));
}

// Writes through "/rpc" reach the subscribers of the event channels after their commit: one event
// per object, in the order of the writes, from the worker that wrote. A write the access list
// refuses and a multi-object write that fails and is rolled back send none.
TEST_F(MessagebusDaemonTest, RpcWritesSendChangeEventsToTheSubscribers) {
  ServiceClient& admin = administrator();
  auto events = std::make_shared<CollectingListener>(nullptr, std::set<MessageType>{MessageType::EVENT});
  admin.messagebus().register_messagebus_listener(events);
  ASSERT_TRUE(subscribe(admin.connect_messagebus(),
                        List{"event:host_created", "event:host_updated", "event:host_deleted",
                             "event:productOnClient_created", "event:productOnClient_updated",
                             "event:productOnClient_deleted"}));

  struct Event {
    std::string event;
    Map data;
  };
  // The agent's login records the host (an event of its own); its write is refused.
  std::vector<Event> expected{{"host_updated", {{"type", "KelmClient"}, {"id", "client1.example.org"}}}};
  ServiceClient& agent = client_agent();
  EXPECT_ANY_THROW(agent.jsonrpc("host_createKelmClient", Value(List{"refused.example.org"})));
  // The second host's hardware address is the first's: the write fails and is rolled back whole.
  const Map twin{{"type", "KelmClient"}, {"id", "twin1.example.org"}, {"hardwareAddress", "02:00:00:00:00:01"}};
  Map second = twin;
  second.insert_or_assign("id", "twin2.example.org");
  EXPECT_ANY_THROW(admin.jsonrpc("host_createObjects", Value(List{Value(List{twin, second})})));
  const Value hosts =
      kelm::objects::to_value(admin.jsonrpc("host_getIdents", Value(List{"str", Map{{"type", "KelmClient"}}})));
  EXPECT_EQ(hosts, Value(List{"client1.example.org"}));
  ASSERT_EQ(events->wait_for_count(expected.size()).size(), expected.size());

  const Map host{{"type", "KelmClient"}, {"id", "client2.example.org"}};
  const Map inserted{{"type", "ProductOnClient"},         {"productId", "firefox"},
                     {"productType", "LocalbootProduct"}, {"clientId", "client2.example.org"},
                     {"installationStatus", "installed"}, {"actionRequest", "none"}};
  Map updated = inserted;
  updated.insert_or_assign("actionRequest", "setup");
  updated.insert_or_assign("actionResult", "successful");
  // The records' event data: all but the type.
  Map inserted_data = inserted;
  inserted_data.erase("type");
  Map updated_data = updated;
  updated_data.erase("type");
  struct Write {
    std::string method;
    List params;
    Event event;
  };
  const std::vector<Write> writes{
      {"host_insertObject", {host}, {"host_created", host}},
      {"host_updateObject", {Map{{"type", "KelmClient"}, {"id", "client2.example.org"}, {"description", "second"}}},
       {"host_updated", host}},
      {"productOnClient_insertObject", {inserted}, {"productOnClient_created", inserted_data}},
      {"productOnClient_updateObject", {updated}, {"productOnClient_updated", updated_data}},
      {"productOnClient_deleteObjects", {Value(List{updated})}, {"productOnClient_deleted", updated_data}},
      {"host_delete", {"client2.example.org"}, {"host_deleted", {{"id", "client2.example.org"}}}},
  };
  for (const Write& write : writes) {
    SCOPED_TRACE(write.method);
    (void)admin.jsonrpc(write.method, Value(write.params));
    expected.push_back(write.event);
    // Each event is in before the next write starts, so their order is the writes' order.
    ASSERT_GE(events->wait_for_count(expected.size()).size(), expected.size());
  }

  const std::vector<Message> received = events->messages();
  ASSERT_EQ(received.size(), expected.size());
  for (std::size_t i = 0; i < received.size(); ++i) {
    SCOPED_TRACE(expected[i].event);
    const Message& event = received[i];
    EXPECT_EQ(event.type(), "event");
    EXPECT_EQ(event.channel(), "event:" + expected[i].event);
    EXPECT_EQ(event.get("event"), Value(expected[i].event));
    EXPECT_EQ(event.get("data"), Value(expected[i].data));
    EXPECT_EQ(event.sender(), "service_worker:e2e:1");
    EXPECT_EQ(event.expires() - event.created(), 60000);
  }
}

TEST_F(MessagebusDaemonTest, ADepotServerAnswersTraceRequestsOnItsManagerConnection) {
  // Without workers: the manager's own connection is what answers.
  DepotDaemon& depot =
      start_depot_daemon("depot1.example.org", "fedcba9876543210fedcba9876543210", free_local_port(), {"--workers", "0"});
  ASSERT_TRUE(wait_for_depot_log(depot, "Current channel subscriptions: ['host:depot1.example.org'"));
  // The connection subscribes while the set-up runs; the manager listens on it from its start on,
  // before it starts its (here no) workers.
  ASSERT_TRUE(wait_for_depot_log(depot, "Starting server"));
  ServiceClient& admin = administrator();
  auto listener = std::make_shared<CollectingListener>(nullptr, std::set<MessageType>{MessageType::TRACE_RESPONSE});
  admin.messagebus().register_messagebus_listener(listener);
  Messagebus& bus = admin.connect_messagebus();
  const Message trace = Message::create(MessageType::TRACE_REQUEST, Map{{"sender", "@"},
                                                                        {"channel", "host:depot1.example.org"},
                                                                        {"back_channel", "$"},
                                                                        {"payload", kelm::types::Bytes(std::string("ping"))}});
  bus.send_message(trace);
  const std::optional<Message> traced = listener->wait_for("ref_id", std::string(trace.id()));
  ASSERT_TRUE(traced) << depot_log(depot);
  EXPECT_EQ(traced->sender(), "host:depot1.example.org");
  EXPECT_EQ(traced->get("payload"), Value(kelm::types::Bytes(std::string("ping"))));
  EXPECT_TRUE(traced->get("req_trace").is_map());
}

// The depot side's listener on a connection that may read a depot's JSON-RPC channel (an
// administrator's here): it subscribes the channel once connected and queues the requests that
// arrive there, nothing else.
TEST_F(MessagebusDaemonTest, TheDepotListenerSubscribesItsChannelAndQueuesRequests) {
  const std::string channel = "service:depot:depot1.example.org:jsonrpc";
  auto queue = std::make_shared<jsonrpc::JsonRpcRequestQueue>();
  auto listener = std::make_shared<jsonrpc::JSONRPCRequestMessageListener>(channel, queue);
  ServiceClient& depot_side = administrator();
  depot_side.messagebus().register_messagebus_listener(listener);
  Messagebus& bus = depot_side.connect_messagebus();
  for (int i = 0; i < 300; ++i) {
    const auto channels = bus.subscribed_channels();
    if (std::find(channels.begin(), channels.end(), channel) != channels.end()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_THAT(bus.subscribed_channels(), ::testing::Contains(channel));
  EXPECT_TRUE(wait_for_log("Websocket client connected to messagebus"));

  ServiceClient& sender = administrator();
  Messagebus& sending_bus = sender.connect_messagebus();
  sending_bus.send_message(Message::create(MessageType::TRACE_REQUEST, Map{{"sender", "@"}, {"channel", channel}}));
  const Message rpc = Message::create(MessageType::JSONRPC_REQUEST,
                                      Map{{"sender", "@"}, {"channel", channel}, {"rpc_id", 3}, {"method", "backend_info"}});
  sending_bus.send_message(rpc);
  const std::optional<Message> queued = queue->pop(std::chrono::seconds(30));
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->id(), rpc.id());
  EXPECT_EQ(queued->sender(), "user:adminuser");
  // The trace request was not queued.
  EXPECT_FALSE(queue->pop(std::chrono::milliseconds(500)));
}

TEST_F(MessagebusDaemonTest, ADepotServerRunsTheJsonRpcRequestsOfItsChannel) {
  DepotDaemon& depot = start_depot_daemon("depot1.example.org", "fedcba9876543210fedcba9876543210", free_local_port());
  ASSERT_TRUE(wait_for_depot_log(depot, "Messagebus connection established, subscribing service:depot:depot1.example.org:jsonrpc"));
  ServiceClient& admin = administrator();
  auto listener = std::make_shared<CollectingListener>(nullptr, std::set<MessageType>{MessageType::JSONRPC_RESPONSE});
  admin.messagebus().register_messagebus_listener(listener);
  Messagebus& bus = admin.connect_messagebus();
  // A method that a depot runs itself rather than forwarding.
  const Message rpc = Message::create(MessageType::JSONRPC_REQUEST,
                                      Map{{"sender", "@"},
                                          {"channel", "service:depot:depot1.example.org:jsonrpc"},
                                          {"back_channel", "$"},
                                          {"rpc_id", 17},
                                          {"method", "backend_getInterface"},
                                          {"params", List{}}});
  bus.send_message(rpc);
  const std::optional<Message> answered = listener->wait_for("ref_id", std::string(rpc.id()));
  ASSERT_TRUE(answered) << depot_log(depot);
  EXPECT_EQ(answered->get("rpc_id"), Value("17"));
  EXPECT_EQ(answered->sender(), "host:depot1.example.org");
  EXPECT_TRUE(answered->get("error").is_null()) << kelm::types::repr(answered->get("error"));
}

// The broker's bounds on what one connection keeps in Redis.
class MessagebusQuotaDaemonTest : public MessagebusDaemonTest {
 protected:
  std::size_t session_channel_keys() {
    const std::string listed = redis({"--scan", "--pattern", prefix_ + ":messagebus:channels:session:*"});
    return static_cast<std::size_t>(std::count(listed.begin(), listed.end(), '\n'));
  }
  std::int64_t used_memory() {
    const std::string info = redis({"INFO", "memory"});
    const auto at = info.find("used_memory:");
    return at == std::string::npos ? -1 : std::stoll(info.substr(at + std::string_view("used_memory:").size()));
  }
  static Message subscription(List channels) {
    return Message::create(MessageType::CHANNEL_SUBSCRIPTION_REQUEST, Map{{"sender", "@"},
                                                                         {"channel", "service:messagebus"},
                                                                         {"channels", std::move(channels)},
                                                                         {"operation", "add"}});
  }
};

TEST_F(MessagebusQuotaDaemonTest, MadeUpChannelsAreCappedAndGoWithTheConnection) {
  ServiceClient& agent = client_agent();
  auto answers =
      std::make_shared<CollectingListener>(nullptr, std::set<MessageType>{MessageType::CHANNEL_SUBSCRIPTION_EVENT});
  agent.messagebus().register_messagebus_listener(answers);
  Messagebus& bus = agent.connect_messagebus();
  ASSERT_TRUE(bus.connected());
  // 5 000 made-up session channels: once in one request, then in requests of 100.
  List all;
  for (int i = 0; i < 5000; ++i) all.emplace_back(fmt::format("session:00000000-0000-4000-8000-{:012}", i));
  const Message at_once = subscription(all);
  bus.send_message(at_once);
  std::string last_id;
  for (std::size_t start = 0; start < all.size(); start += 100) {
    const Message part = subscription(List(all.begin() + static_cast<std::ptrdiff_t>(start),
                                           all.begin() + static_cast<std::ptrdiff_t>(start + 100)));
    last_id = std::string(part.id());
    bus.send_message(part);
  }
  const std::optional<Message> refused_whole = answers->wait_for("ref_id", std::string(at_once.id()));
  ASSERT_TRUE(refused_whole) << log();
  EXPECT_EQ(kelm::types::to_text(*refused_whole->get("error").as_map().find("message")),
            "Too many channels in subscription request: 5000, at most 100 are accepted");
  const std::optional<Message> last = answers->wait_for("ref_id", last_id);
  ASSERT_TRUE(last) << log();
  EXPECT_EQ(kelm::types::to_text(*last->get("error").as_map().find("message")),
            "Too many channel subscriptions: at most 500 per connection are accepted");
  // 500 subscriptions: the host channel, the connection's own session channel and 498 made-up
  // ones, each session channel a stream and an info hash.
  const std::size_t while_connected = session_channel_keys();
  EXPECT_EQ(while_connected, 2U * 499);
  RecordProperty("session_keys_while_connected", static_cast<int>(while_connected));

  bus.disconnect();
  std::size_t after_close = session_channel_keys();
  for (int i = 0; i < 300 && after_close > 0; ++i) {
    std::this_thread::sleep_for(100ms);
    after_close = session_channel_keys();
  }
  EXPECT_EQ(after_close, 0U);
  RecordProperty("session_keys_after_close", static_cast<int>(after_close));
}

TEST_F(MessagebusQuotaDaemonTest, WritesIntoChannelsNobodyReadsHaveABudgetAndGoWithTheConnection) {
  ServiceClient& agent = client_agent();
  // The client's pings wait behind the 48 MiB it sends, which take two loaded processors longer
  // than the usual time-out of a ping: the connection is to stay while they go out.
  agent.messagebus().ping_timeout = 600;
  auto errors = std::make_shared<CollectingListener>(nullptr, std::set<MessageType>{MessageType::GENERAL_ERROR});
  agent.messagebus().register_messagebus_listener(errors);
  Messagebus& bus = agent.connect_messagebus();
  ASSERT_TRUE(bus.connected());
  const auto made_up_keys = [this] {
    const std::string listed =
        redis({"--scan", "--pattern", prefix_ + ":messagebus:channels:session:00000000-0000-4000-8000-*"});
    return static_cast<std::size_t>(std::count(listed.begin(), listed.end(), '\n'));
  };
  // 6 MiB that do not compress, twice into each of four made-up session channels: two fit the
  // budget of 16 MiB, the other six are refused.
  std::string noise(std::size_t{6} << 20, '\0');
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (char& c : noise) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
  for (int channel = 0; channel < 4; ++channel) {
    for (int copy = 0; copy < 2; ++copy) {
      bus.send_message(Message::create(
          MessageType::EVENT, Map{{"sender", "@"},
                                  {"channel", fmt::format("session:00000000-0000-4000-8000-{:012}", channel)},
                                  {"event", "big"},
                                  {"data", Map{{"blob", kelm::types::Bytes(noise)}}}}));
    }
  }
  const std::vector<Message> refused = errors->wait_for_count(6, std::chrono::seconds(300));
  ASSERT_EQ(refused.size(), 6U) << log();
  EXPECT_EQ(kelm::types::to_text(*refused[0].get("error").as_map().find("message")),
            "Too much data for channels without reader: at most 16777216 bytes per connection");
  // The one channel written into: its stream, without info hash.
  const std::size_t while_connected = made_up_keys();
  EXPECT_EQ(while_connected, 1U);

  bus.disconnect();
  std::size_t after_close = made_up_keys();
  for (int i = 0; i < 300 && after_close > 0; ++i) {
    std::this_thread::sleep_for(100ms);
    after_close = made_up_keys();
  }
  EXPECT_EQ(after_close, 0U);
  RecordProperty("made_up_channel_keys_while_connected", static_cast<int>(while_connected));
  RecordProperty("made_up_channel_keys_after_close", static_cast<int>(after_close));
}

TEST_F(MessagebusQuotaDaemonTest, OversizedMessagesAreRefusedAndNotStored) {
  ServiceClient& agent = client_agent();
  auto errors = std::make_shared<CollectingListener>(nullptr, std::set<MessageType>{MessageType::GENERAL_ERROR});
  agent.messagebus().register_messagebus_listener(errors);
  Messagebus& bus = agent.connect_messagebus();
  ASSERT_TRUE(bus.connected());
  const std::string own_stream = prefix_ + ":messagebus:channels:host:client1.example.org";
  const std::int64_t memory_before = used_memory();
  const auto event = [](std::string blob) {
    return Message::create(MessageType::EVENT, Map{{"sender", "@"},
                                                   {"channel", "@"},
                                                   {"event", "big"},
                                                   {"data", Map{{"blob", kelm::types::Bytes(std::move(blob))}}}});
  };
  constexpr std::size_t kSize = std::size_t{100} << 20;

  // 100 MB that compress well: a small frame that would unpack above the limit.
  const Message compressible = event(std::string(kSize, 'x'));
  bus.send_message(compressible);
  // Refused undecoded, the error names no message.
  const std::vector<Message> answered = errors->wait_for_count(1);
  ASSERT_EQ(answered.size(), 1U) << log();
  EXPECT_EQ(kelm::types::to_text(*answered[0].get("error").as_map().find("message")),
            "Message too large, at most 16777216 bytes are accepted");

  // 100 MB that do not: the broker closes the connection rather than read it whole.
  std::string noise(kSize, '\0');
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (char& c : noise) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
  const Message incompressible = event(std::move(noise));
  try {
    bus.send_message(incompressible);
  } catch (const std::exception&) {
    // The broker may close before the whole frame is written.
  }
  EXPECT_TRUE(wait_for_log("Websocket client disconnected from messagebus"));

  const std::string stored = redis({"XRANGE", own_stream, "-", "+"});
  EXPECT_EQ(stored.find(std::string(compressible.id())), std::string::npos);
  EXPECT_EQ(stored.find(std::string(incompressible.id())), std::string::npos);
  EXPECT_LT(std::stoll(redis({"MEMORY", "USAGE", own_stream, "SAMPLES", "0"})), std::int64_t{1} << 20);
  // Other tests may share the server: the whole server's growth is only recorded.
  RecordProperty("redis_used_memory_growth", std::to_string(used_memory() - memory_before));
}

}  // namespace
}  // namespace vozarerid::e2e
