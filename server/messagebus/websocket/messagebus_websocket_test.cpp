/*
 * Runs a MessagebusWebsocket over an in-memory WebSocket against a real Redis and checks what each
 * side can observe: the frames the participant gets back, the streams and keys left in Redis, the
 * connection counters and the close code. A test opens a Peer through connect(), which returns
 * only when the broker answers and delivers, puts messages in at the participant's end, awaits the
 * answers and closes the peer. Closing waits for the broker's `run` to return, so later Redis
 * checks see the state after cleanup. Limits and intervals come from the fixture's `settings_`,
 * which each connection copies when it is built; a test therefore changes them before connecting.
 */
#include "server/messagebus/websocket/messagebus_websocket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "common/async/sleep.hpp"
#include "common/testing/log_capture.hpp"
#include "common/utils/msgpack.hpp"
#include "server/messagebus/identities.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/messagebus/test_support.hpp"
#include "server/messagebus/websocket/test_websocket.hpp"
#include "server/redis/client.hpp"
#include "server/redis/pools.hpp"

namespace vozarerid::messagebus {
namespace {

namespace asio = boost::asio;
using kelm::messagebus::Message;
using kelm::messagebus::MessageType;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using ::testing::ElementsAre;

// An authenticated host session. Each one has the same session id and client address, so
// connections made from different calls still share them; the address also appears in the expected
// `host_connected` data.
std::shared_ptr<session::KELMSession> host_session(const std::string& id, std::string_view type) {
  auto session = std::make_shared<session::KELMSession>("192.0.2.10");
  session->session_id = "0123456789abcdef0123456789abcdef";
  session->set_username(id);
  session->set_host_id(id);
  session->set_host_type(std::string(type));
  session->set_authenticated(true);
  // Any host type but the client agent counts as administrator, so a depot server's session passes
  // checks that a client agent's fails.
  session->set_is_admin(type != session::kClientType);
  return session;
}

// An authenticated administrator without a host id, which makes it a "user:<name>" participant.
// With `read_only` it stays an administrator but has its jsonrpc and terminal requests refused.
std::shared_ptr<session::KELMSession> user_session(const std::string& name, bool read_only = false) {
  auto session = std::make_shared<session::KELMSession>("192.0.2.20");
  session->set_username(name);
  session->set_authenticated(true);
  session->set_is_admin(true);
  session->set_is_read_only(read_only);
  return session;
}

// Builds a message as a participant would send it. Sender and channel are set last and override
// whatever `fields` holds under those keys.
Message message(MessageType type, const std::string& channel, Map fields = {}) {
  // A false sender on purpose: a message that arrives with the connection's own user id proves
  // that the broker replaced it.
  fields.insert_or_assign("sender", "user:someone-else");
  fields.insert_or_assign("channel", channel);
  return Message::create(type, std::move(fields));
}

// An event that carries `number` in its data, so that a test can tell which of several events came
// back and in what order.
Message event(const std::string& channel, int number) {
  return message(MessageType::EVENT, channel, Map{{"event", "test"}, {"data", Map{{"number", number}}}});
}

// A request to change the connection's subscriptions. With an empty channel list, "add" changes
// nothing and its answer lists the current subscriptions, which the tests use as a query.
Message subscription(std::string operation, List channels) {
  return message(MessageType::CHANNEL_SUBSCRIPTION_REQUEST, "service:messagebus",
                 Map{{"operation", std::move(operation)}, {"channels", std::move(channels)}});
}

std::vector<std::string> texts(const Value& list) {
  std::vector<std::string> out;
  for (const auto& item : list.as_list()) out.push_back(item.as_string());
  return out;
}

// One participant: the test's end of its WebSocket and the broker's connection.
struct Peer {
  // Shared with the broker's connection, which reads what the test puts in and writes what the
  // test awaits.
  std::shared_ptr<testing::TestWebSocket> ws;
  std::unique_ptr<MessagebusWebsocket> broker;
  // Empty until `run` has returned. It is set before `done`, so once `done` is true the code can
  // be read.
  std::optional<std::uint16_t> close_code;
  bool done = false;

  // A message to the connection's own session channel comes back to it: the connection is served.
  asio::awaitable<Message> round_trip(int number) {
    // "$" stands for the connection's own session channel. The event goes through the broker into
    // the Redis stream and back out through its reader, so a reply shows that both directions
    // work. As messages are written in order, it also serves as a barrier: what was put in earlier
    // has been handled by then.
    ws->put(event("$", number));
    co_return co_await ws->next("event");
  }
  // (g++ 12 fails on braced lists of literals inside co_await expressions: callers build the
  // request first.)
  asio::awaitable<Message> subscribe(Message request) {
    // Returns the broker's answer whether or not the request was accepted; a refusal is found in
    // its `error` field. A request with an invalid channel name gets a general error instead and
    // must not be sent through here.
    ws->put(std::move(request));
    co_return co_await ws->next("channel_subscription_event");
  }
  // Ends the connection from the participant's side and polls until `run` has returned. A peer
  // must not be destroyed before that, since the coroutine started in connect() still uses it.
  asio::awaitable<void> close() {
    ws->peer_close();
    while (!done) co_await kelm::async::sleep_seconds(0.01);
  }
};

// Fixture for the connection tests; it adds opening a peer and looking into a channel's Redis keys
// to what the base gives.
class MessagebusWebsocketTest : public testing::BusRedisTest {
 protected:
  // Opens a connection and returns it ready for use: the initial subscription is answered and one
  // event has made the round trip. The first answer and event 0 are consumed here, so a test
  // starts with its own messages.
  asio::awaitable<std::unique_ptr<Peer>> connect(std::shared_ptr<session::KELMSession> session,
                                                 std::string compression = {}) {
    auto executor = co_await asio::this_coro::executor;
    auto peer = std::make_unique<Peer>();
    peer->ws = std::make_shared<testing::TestWebSocket>(executor, compression);
    peer->broker = std::make_unique<MessagebusWebsocket>(bus(), peer->ws, std::move(session), compression, settings_);
    // The detached coroutine keeps this plain pointer. Moving the unique_ptr to the caller leaves
    // the Peer at its address, but destroying it before `done` would leave the coroutine with a
    // dangling pointer.
    Peer* raw = peer.get();
    asio::co_spawn(
        executor,
        [raw]() -> asio::awaitable<void> {
          // The code is stored before `done` is set, because waiting tests look at `done` alone
          // and then read the code.
          raw->close_code = co_await raw->broker->run();
          raw->done = true;
        },
        asio::detached);
    // The broker announces the initial subscription by itself, without a request: first the user
    // channel, then the session channel.
    const Message subscribed = co_await peer->ws->next("channel_subscription_event");
    EXPECT_THAT(texts(subscribed.get("subscribed_channels")),
                ElementsAre(peer->broker->user_id(), peer->broker->session_channel()));
    // Waits until the readers really deliver. Event 0 also raises the received counter, so tests
    // that compare counters take their starting value after connecting.
    co_await peer->round_trip(0);
    co_return peer;
  }

  // The messages in a channel's stream.
  asio::awaitable<std::vector<Message>> stream(std::string channel) {
    // Reads the stream straight from Redis, past the broker, so a test can also see messages that
    // no connection has subscribed to.
    auto client = co_await redis::testing::async_test_client();
    const auto reply = co_await client.command("XRANGE", bus().channel_stream_key(channel), "-", "+");
    std::vector<Message> messages;
    for (const auto& entry : reply.elements) {
      // Each XRANGE entry is a pair of entry id and a flat list of field, value, field, value;
      // element 1 is that list.
      const auto& fields = entry.elements.at(1).elements;
      // Steps over pairs, and `i + 1 < size` keeps a field without a value from being read past
      // the end. Fields other than "message" are skipped.
      for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        if (fields[i].str == "message") messages.push_back(Message::from_msgpack(fields[i + 1].str));
      }
    }
    co_return messages;
  }

  // How many of a channel's stream and info hash exist.
  asio::awaitable<std::int64_t> channel_keys(std::string channel) {
    auto client = co_await redis::testing::async_test_client();
    const std::string key = bus().channel_stream_key(channel);
    // EXISTS counts the keys it finds: 2 means that stream and info hash are both there, 0 that
    // the channel is gone completely, and 1 would be a half-deleted channel.
    co_return (co_await client.command("EXISTS", key, key + std::string(kChannelInfoSuffix))).integer;
  }

  // Filled by position, in the order in which MessagebusWebsocketSettings declares its members, so
  // a member inserted there shifts these values. The refresh interval is 30 s, the retry pause 10
  // ms, the empty pool makes compression run inline, and messages may have 1 MiB (1 << 20). The
  // channel and connection limits keep their defaults.
  MessagebusWebsocketSettings settings_{30.0, 0.01, {}, 1 << 20, "configserver", "config.example.org", {},
                                        "service_worker:node1:1"};
};

// The host id comes out in lower case, as channel names use it. A session that is neither a host
// nor an administrator has no participant name, even when it is authenticated.
TEST_F(MessagebusWebsocketTest, ParticipantsOfSessions) {
  EXPECT_EQ(MessagebusWebsocket::participant_of(*host_session("Client.Example.org", session::kClientType)),
            "host:client.example.org");
  EXPECT_EQ(MessagebusWebsocket::participant_of(*user_session("adminuser")), "user:adminuser");
  auto plain_user = user_session("someone");
  plain_user->set_is_admin(false);
  EXPECT_EQ(MessagebusWebsocket::participant_of(*plain_user), std::nullopt);
}

TEST_F(MessagebusWebsocketTest, MessagesGetTheConnectionsSenderAndBackChannel) {
  // The lambda is called at once and `run` drives the coroutine it returns. Its captures live in
  // the temporary closure, which lasts until this full expression ends, so they stay valid only
  // because `run` does not return before the coroutine is finished. The other tests rely on the
  // same.
  run([&]() -> asio::awaitable<void> {
    auto client = co_await connect(host_session("client.example.org", session::kClientType));
    // The counter belongs to the whole process and connect() has already sent a message, so only
    // the difference from here means anything.
    const auto received_before = statistics().messages_received;
    const Message back = co_await client->round_trip(1);
    // The message was sent as "user:someone-else" to "$"; it returns with the real sender and with
    // the alias resolved to the full channel name.
    EXPECT_EQ(back.sender(), "host:client.example.org");
    EXPECT_EQ(back.back_channel(), client->broker->session_channel());
    EXPECT_EQ(back.channel(), client->broker->session_channel());
    EXPECT_EQ(statistics().messages_received, received_before + 1);
    // "@" is the own user channel, which the connection reads.
    client->ws->put(event("@", 2));
    const Message own = co_await client->ws->next("event");
    EXPECT_EQ(own.channel(), "host:client.example.org");
    co_await client->close();
    EXPECT_EQ(client->close_code, 1000);
    // Counts frames that began while another was still being sent; zero shows that the write lock
    // lets out one at a time.
    EXPECT_EQ(client->ws->overlapping_sends, 0);
  }());
}

TEST_F(MessagebusWebsocketTest, AClientAgentGetsWhatAnAdministratorSendsAndReachesTheJsonRpcService) {
  run([&]() -> asio::awaitable<void> {
    auto client = co_await connect(host_session("client.example.org", session::kClientType));
    auto admin = co_await connect(user_session("adminuser"));
    // The upper-case letters are deliberate: the channel is normalised to the lower-case name that
    // the client reads, otherwise the event would end in a stream without a reader.
    admin->ws->put(event("host:Client.Example.org", 3));
    const Message got = co_await client->ws->next("event");
    EXPECT_EQ(got.sender(), "user:adminuser");
    EXPECT_EQ(got.channel(), "host:client.example.org");
    EXPECT_EQ(got.back_channel(), admin->broker->session_channel());

    // "service:config:jsonrpc" is an alias. With the configserver id from `settings_` it resolves
    // to "service:depot:config.example.org:jsonrpc", the stream read below.
    Message request = message(MessageType::JSONRPC_REQUEST, "service:config:jsonrpc",
                              Map{{"rpc_id", 1}, {"method", "backend_info"}, {"params", List{}}});
    client->ws->put(request);
    // Nobody answers the request here, so the test needs another sign that it was written. The
    // event follows it through the same ordered publisher; once event 4 is back, the request is in
    // its stream.
    co_await client->round_trip(4);
    const auto calls = co_await stream("service:depot:config.example.org:jsonrpc");
    EXPECT_EQ(calls.size(), 1U);
    // EXPECT_EQ does not end the test, so the size is checked again before the first element is
    // used.
    if (!calls.empty()) {
      EXPECT_EQ(calls[0].id(), request.id());
      EXPECT_EQ(calls[0].sender(), "host:client.example.org");
      EXPECT_EQ(calls[0].back_channel(), client->broker->session_channel());
    }
    co_await client->close();
    co_await admin->close();
  }());
}

// A client may send before the first subscription is complete; what reaches its session channel
// meanwhile (the answer to its first request) still reaches it.
TEST_F(MessagebusWebsocketTest, MessagesToTheSessionChannelBeforeTheFirstSubscriptionArrive) {
  // Builds the peer by hand, because connect() would wait for the first subscription before it
  // sends anything, and here the event has to lie in the WebSocket before `run` starts.
  run([&]() -> asio::awaitable<void> {
    Peer peer;
    peer.ws = std::make_shared<testing::TestWebSocket>(co_await asio::this_coro::executor, "");
    peer.broker = std::make_unique<MessagebusWebsocket>(bus(), peer.ws, host_session("client.example.org", session::kClientType),
                                                        "", settings_);
    peer.ws->put(event("$", 1));
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&peer]() -> asio::awaitable<void> {
          peer.close_code = co_await peer.broker->run();
          peer.done = true;
        },
        asio::detached);
    // Event 1 may come before or after the subscription's answer, but before event 2.
    std::optional<std::int64_t> first_event;
    // Reads until the subscription's answer has come and notes the first event seen on the way, if
    // there was one.
    for (bool subscribed = false; !subscribed;) {
      const Message message = co_await peer.ws->next();
      subscribed = message.type() == "channel_subscription_event";
      if (message.type() == "event" && !first_event) first_event = message.get("data").as_map().find("number")->as_int();
    }
    // If event 1 has not come yet, event 2 is sent after it and the next event is taken. A kept
    // event 1 comes first and gives 1; a lost one would let event 2 through and give 2.
    if (!first_event) first_event = (co_await peer.round_trip(2)).get("data").as_map().find("number")->as_int();
    EXPECT_EQ(first_event, 1);
    co_await peer.close();
  }());
}

TEST_F(MessagebusWebsocketTest, RefusedMessagesAreAnsweredWithGeneralErrors) {
  // The broker's own settings disable remote processes, even for an administrator.
  settings_.disabled_features = {"messagebus_execute_process"};
  run([&]() -> asio::awaitable<void> {
    auto client = co_await connect(host_session("client.example.org", session::kClientType));
    auto viewer = co_await connect(user_session("viewer", /*read_only=*/true));
    auto admin = co_await connect(user_session("adminuser"));
    struct Case {
      Peer* peer;
      Message message;
      std::string error;
    };
    const Map terminal{{"terminal_id", "t1"}};
    // Each case fails at a particular check. Aliases are resolved first, so the error for
    // "service:config:terminal" names the resolved channel. A client may write to its own "@"
    // channel, so there it is the message type that is refused. The administrator's process
    // request fails through the disabled feature.
    std::vector<Case> cases = {
        {client.get(), message(MessageType::JSONRPC_REQUEST, "service:depot:depot.example.org:jsonrpc",
                               Map{{"rpc_id", 1}, {"method", "x"}}),
         "Write access to channel 'service:depot:depot.example.org:jsonrpc' denied"},
        {client.get(), message(MessageType::TERMINAL_OPEN_REQUEST, "service:config:terminal", terminal),
         "Write access to channel 'service:depot:config.example.org:terminal' denied"},
        {client.get(), message(MessageType::TERMINAL_OPEN_REQUEST, "@", terminal),
         "Access to message type 'terminal_open_request' denied"},
        {client.get(), message(MessageType::EVENT, "host:other.example.org", Map{{"event", "test"}}),
         "Write access to channel 'host:other.example.org' denied"},
        {client.get(), message(MessageType::EVENT, "event:nope", Map{{"event", "test"}}),
         "Invalid event channel: 'event:nope'"},
        {viewer.get(), message(MessageType::JSONRPC_REQUEST, "service:depot:depot.example.org:jsonrpc",
                               Map{{"rpc_id", 1}, {"method", "x"}}),
         "Access to message type 'jsonrpc_request' denied"},
        {viewer.get(), message(MessageType::TERMINAL_OPEN_REQUEST, "service:config:terminal", terminal),
         "Access to message type 'terminal_open_request' denied"},
        {admin.get(), message(MessageType::PROCESS_START_REQUEST, "service:config:process", Map{{"command", List{"true"}}}),
         "Access to message type 'process_start_request' denied"},
    };
    // One case at a time: the answer is awaited before the next message is sent, so each error can
    // be matched to its own message.
    for (auto& c : cases) {
      SCOPED_TRACE(c.error);
      c.peer->ws->put(c.message);
      const Message error = co_await c.peer->ws->next("general_error");
      EXPECT_THAT(error.get("error").as_map().find("message")->as_string(), ::testing::StartsWith(c.error));
      // The answer refers to the refused message by id and comes through the sender's session
      // channel, in the name of the worker and not of a participant.
      EXPECT_EQ(error.ref_id(), c.message.id());
      EXPECT_EQ(error.channel(), c.peer->broker->session_channel());
      EXPECT_EQ(error.sender(), "service_worker:node1:1");
    }
    // Frames that are no message map.
    client->ws->put_frame(kelm::utils::msgpack_encode(Value(List{1, 2})));
    const Message invalid = co_await client->ws->next("general_error");
    EXPECT_EQ(invalid.get("error").as_map().find("message")->as_string(), "Invalid message received");
    EXPECT_EQ(invalid.ref_id(), "");
    EXPECT_TRUE(invalid.get("error").as_map().find("details")->is_null()) << "no trace for a client agent";
    // Nothing refused reached a stream.
    EXPECT_EQ((co_await stream("service:depot:depot.example.org:jsonrpc")).size(), 0U);
    // The connection still serves.
    co_await client->round_trip(5);
    // A text frame is not answered but ends the connection with 1003, the WebSocket code for
    // unsupported data. The broker closes here, so the test waits for `done` without calling
    // close().
    client->ws->put_frame("text", /*binary=*/false);
    while (!client->done) co_await kelm::async::sleep_seconds(0.01);
    EXPECT_EQ(client->close_code, 1003);
    co_await viewer->close();
    co_await admin->close();
  }());
}

// Frames that come faster than Redis takes them (more than the publisher queues at once) leave in
// their order; refusals among them are answered in order too, and a subscription request in the
// middle is answered.
TEST_F(MessagebusWebsocketTest, ABurstOfMessagesKeepsItsOrder) {
  run([&]() -> asio::awaitable<void> {
    auto client = co_await connect(host_session("client.example.org", session::kClientType));
    auto admin = co_await connect(user_session("adminuser"));
    // Six hundred events are put in without awaiting anything, so they pile up in front of the
    // publisher.
    constexpr int kCount = 600;
    std::vector<std::string> refused_ids;
    std::string subscription_id;
    for (int i = 1; i <= kCount; ++i) {
      // True for 50, 150, 250, 350, 450 and 550: six refused messages spread through the burst,
      // each put in just before the event with the same number.
      if (i % 100 == 50) {
        Message refused = message(MessageType::EVENT, "event:nope", Map{{"event", "test"}});
        refused_ids.push_back(std::string(refused.id()));
        admin->ws->put(std::move(refused));
      }
      // Falls at 300. The channel is already subscribed, so the request changes nothing and only
      // its answer matters.
      if (i == kCount / 2) {
        Message request = subscription("add", List{"@"});
        subscription_id = std::string(request.id());
        admin->ws->put(std::move(request));
      }
      admin->ws->put(event("host:client.example.org", i));
    }
    for (int i = 1; i <= kCount; ++i) {
      const Message got = co_await client->ws->next("event");
      EXPECT_EQ(testing::number_of(got), i);
      // Stops at the first event out of place; one lost event would otherwise report a failure for
      // each event after it.
      if (testing::number_of(got) != i) break;
    }
    std::vector<std::string> answered;
    std::string subscription_answer;
    // Collects both kinds of answers until all have come. The refusals' order among themselves is
    // checked, but not where the subscription's answer falls between them, since either may come
    // first.
    while (answered.size() < refused_ids.size() || subscription_answer.empty()) {
      const Message got = co_await admin->ws->next();
      if (got.type() == "general_error") answered.push_back(std::string(got.ref_id()));
      if (got.type() == "channel_subscription_event") subscription_answer = std::string(got.ref_id());
    }
    EXPECT_EQ(answered, refused_ids);
    EXPECT_EQ(subscription_answer, subscription_id);
    // Exactly the accepted events are in the stream. Delivering them to the client does not take
    // them out.
    EXPECT_EQ((co_await stream("host:client.example.org")).size(), static_cast<std::size_t>(kCount));
    co_await client->close();
    co_await admin->close();
  }());
}

TEST_F(MessagebusWebsocketTest, SubscriptionsSetAddAndRemove) {
  run([&]() -> asio::awaitable<void> {
    auto client = co_await connect(host_session("client.example.org", session::kClientType));
    const std::string own = client->broker->session_channel();
    const std::string temp1 = "session:11111111-2222-4333-8444-555555555555";
    const std::string temp2 = "session:66666666-7777-4888-8999-aaaaaaaaaaaa";
    // A refused channel in the middle: those before it stay, those after are not processed.
    const Message request1 = subscription("add", List{temp1, "host:other.example.org", temp2});
    Message answer = co_await client->subscribe(request1);
    EXPECT_EQ(answer.get("error").as_map().find("message")->as_string(),
              "Read access to channel 'host:other.example.org' denied");
    // An answer that carries an error lists no channels, even though `temp1` was added. The empty
    // "add" below is what shows the actual subscriptions.
    EXPECT_THAT(texts(answer.get("subscribed_channels")), ::testing::IsEmpty());
    const Message request2 = subscription("add", List{});
    answer = co_await client->subscribe(request2);
    // Channels are listed in the order in which they were subscribed: the two from the opening,
    // then `temp1`.
    EXPECT_THAT(texts(answer.get("subscribed_channels")), ElementsAre("host:client.example.org", own, temp1));
    // Another connection's session channel that exists may not be read.
    auto other = co_await connect(host_session("other.example.org", session::kClientType));
    const Message request3 = subscription("add", List{other->broker->session_channel()});
    answer = co_await client->subscribe(request3);
    EXPECT_EQ(answer.get("error").as_map().find("message")->as_string(),
              "Read access to channel '" + other->broker->session_channel() + "' denied");
    // "set" without the user channel drops it, never the own session channel.
    const Message request4 = subscription("set", List{temp2});
    answer = co_await client->subscribe(request4);
    EXPECT_THAT(texts(answer.get("subscribed_channels")), ElementsAre(own, temp2));
    // Asking to remove "$" is no error, but the own session channel stays: answers reach the
    // participant through it.
    const Message request5 = subscription("remove", List{temp2, "$"});
    answer = co_await client->subscribe(request5);
    EXPECT_THAT(texts(answer.get("subscribed_channels")), ElementsAre(own));
    // Two spellings of one channel: the alias, and the host id with capitals and a trailing dot.
    // Both are normalised to "host:client.example.org", which is subscribed once and now comes
    // after the session channel, as it was dropped and added again.
    const Message request6 = subscription("add", List{"@", "host:Client.Example.org."});
    answer = co_await client->subscribe(request6);
    EXPECT_THAT(texts(answer.get("subscribed_channels")), ElementsAre(own, "host:client.example.org"));
    const Message request7 = subscription("move", List{});
    answer = co_await client->subscribe(request7);
    EXPECT_EQ(answer.get("error").as_map().find("message")->as_string(), "Invalid operation 'move'");
    // An invalid name ends the request with a general error; nothing changed.
    client->ws->put(subscription("set", List{"session:nope"}));
    const Message error = co_await client->ws->next("general_error");
    EXPECT_EQ(error.get("error").as_map().find("message")->as_string(), "Invalid session id: 'nope'");
    const Message request8 = subscription("add", List{});
    answer = co_await client->subscribe(request8);
    EXPECT_THAT(texts(answer.get("subscribed_channels")), ElementsAre(own, "host:client.example.org"));
    co_await client->close();
    co_await other->close();
    // The connection's session channel goes with it.
    auto redis_client = co_await redis::testing::async_test_client();
    // close() has waited for `run` to return, so the deletion of the session channel is already
    // finished when this looks.
    EXPECT_EQ((co_await redis_client.command("EXISTS", bus().channel_stream_key(own))).integer, 0);
  }());
}

TEST_F(MessagebusWebsocketTest, TwoConnectionsShareAServiceChannel) {
  run([&]() -> asio::awaitable<void> {
    const std::string service = "service:depot:depot.example.org:jsonrpc";
    auto first = co_await connect(host_session("depot.example.org", session::kDepotserverType));
    auto second = co_await connect(host_session("depot.example.org", session::kDepotserverType));
    // Both connections read the service channel as one consumer group, so a request goes to one of
    // them and not to both.
    for (auto* peer : {first.get(), second.get()}) {
      const Message request9 = subscription("add", List{service});
      const Message answer = co_await peer->subscribe(request9);
      EXPECT_THAT(texts(answer.get("subscribed_channels")), ::testing::Contains(service));
    }
    auto admin = co_await connect(user_session("adminuser"));
    constexpr int kRequests = 6;
    std::vector<std::string> ids;
    for (int i = 0; i < kRequests; ++i) {
      Message request = message(MessageType::JSONRPC_REQUEST, service, Map{{"rpc_id", i}, {"method", "x"}});
      ids.push_back(std::string(request.id()));
      admin->ws->put(std::move(request));
    }
    // A multiset, so that a request delivered to both connections shows up as a duplicate; a plain
    // set would hide it.
    std::multiset<std::string> seen;
    while (seen.size() < ids.size()) {
      for (auto* peer : {first.get(), second.get()}) {
        // Which connection gets a request is not fixed. Only messages already waiting are taken,
        // because awaiting one peer could block forever while the other holds the rest.
        while (peer->ws->pending() > 0) {
          const Message got = co_await peer->ws->next();
          if (got.type() == "jsonrpc_request") seen.insert(std::string(got.id()));
        }
      }
      co_await kelm::async::sleep_seconds(0.01);
    }
    EXPECT_EQ(seen, std::multiset<std::string>(ids.begin(), ids.end()));
    // Every entry was acknowledged: nothing is pending in the group.
    auto client = co_await redis::testing::async_test_client();
    // XPENDING with only key and group returns a summary whose first element is the number of
    // delivered but unacknowledged entries. The group has the channel's own name.
    const auto pending = co_await client.command("XPENDING", bus().channel_stream_key(service), service);
    EXPECT_EQ(pending.elements.at(0).integer, 0);
    co_await first->close();
    co_await second->close();
    co_await admin->close();
  }());
}

// The connected clients, as the counters say.
asio::awaitable<std::vector<std::string>> connected(std::string type) {
  std::vector<std::string> all;
  const Transport bus(redis::testing::test_access());
  co_return co_await bus.get_websocket_connected_users(std::move(all), std::move(type));
}

TEST_F(MessagebusWebsocketTest, ConnectionCountersAndEvents) {
  // What `host_connected` must carry. The worker is the `worker_user_id` without its
  // "service_worker:" prefix, and the address is the session's.
  const Value host_data(Map{{"client_address", "192.0.2.10"},
                            {"worker", "node1:1"},
                            {"host", Map{{"type", "KelmClient"}, {"id", "client.example.org"}}}});
  const Value user_data(Map{{"id", "adminuser"}, {"username", "adminuser"}});
  run([&]() -> asio::awaitable<void> {
    // The coroutine uses the lambda's captures through the closure object, so the lambda is kept
    // in a named variable that outlives each call.
    const auto events = [&](std::string name) -> asio::awaitable<std::vector<Message>> {
      co_return co_await stream("event:" + name);
    };
    auto first = co_await connect(host_session("client.example.org", session::kClientType));
    // The second connection of the same host raises its count from 1 to 2. An event is sent only
    // when the count leaves zero, so the stream still holds one.
    auto second = co_await connect(host_session("client.example.org", session::kClientType));
    const auto host_connected = co_await events("host_connected");
    EXPECT_EQ(host_connected.size(), 1U);
    EXPECT_THAT(co_await connected("client"), ElementsAre("client.example.org"));
    if (!host_connected.empty()) {
      EXPECT_EQ(host_connected[0].sender(), "service_worker:node1:1");
      EXPECT_EQ(host_connected[0].get("data"), host_data);
    }
    // Leaves the count at 1: the host is still connected and nothing is announced. Closing the
    // second connection brings it to 0 and sends the single `host_disconnected`.
    co_await first->close();
    EXPECT_EQ((co_await events("host_disconnected")).size(), 0U);
    co_await second->close();
    EXPECT_EQ((co_await events("host_disconnected")).size(), 1U);
    EXPECT_THAT(co_await connected("client"), ::testing::IsEmpty());

    auto admin = co_await connect(user_session("adminuser"));
    co_await admin->close();
    const auto user_connected = co_await events("user_connected");
    EXPECT_EQ(user_connected.size(), 1U);
    EXPECT_EQ((co_await events("user_disconnected")).size(), 1U);
    if (!user_connected.empty()) {
      EXPECT_EQ(*user_connected[0].get("data").as_map().find("user"), user_data);
    }

    // The configuration server's own connections are neither counted nor announced.
    auto own = co_await connect(host_session("config.example.org", session::kConfigserverType));
    co_await own->close();
    EXPECT_EQ((co_await events("host_connected")).size(), 1U);
    EXPECT_EQ((co_await events("host_disconnected")).size(), 1U);
    EXPECT_THAT(co_await connected(""), ::testing::IsEmpty());
  }());
}

TEST_F(MessagebusWebsocketTest, ADeletedSessionClosesTheConnection) {
  // The session is looked at only by the periodic sweep; with the default of 30 s the test would
  // wait that long for the close.
  settings_.session_refresh_interval = 0.05;
  run([&]() -> asio::awaitable<void> {
    auto session = host_session("client.example.org", session::kClientType);
    auto client = co_await connect(session);
    EXPECT_GT(session->messagebus_last_used(), 0);
    // The broker holds the same session object through its shared_ptr, so the flag is visible to
    // the next sweep. The participant gets the error first, then the close with 1000.
    session->deleted = true;
    const Message error = co_await client->ws->next("general_error");
    EXPECT_EQ(error.get("error").as_map().find("message")->as_string(), "Session deleted");
    while (!client->done) co_await kelm::async::sleep_seconds(0.01);
    EXPECT_EQ(client->ws->close_code, 1000);
  }());
}

// The loop's sweep refreshes the slot of every connection within each interval, all in one round
// trip: a pool of a single Redis connection keeps up with many bus connections, and no connection
// waits for the next step of a keeper of its own.
TEST_F(MessagebusWebsocketTest, TheSweepRefreshesEverySlotWithinTheInterval) {
  constexpr int kConnections = 30;
  settings_.session_refresh_interval = 0.3;
  // Makes a failed refresh visible: its retry would come a second later, and the slot's age would
  // pass the 700 ms accepted below.
  settings_.manager_interval = 1.0;
  redis::RedisSettings small_pool = *redis::redis_settings();
  // Must be set before the peers connect. With one Redis connection for thirty participants, a
  // refresh of its own for each would make them queue for it.
  small_pool.max_connections = 1;
  redis::set_redis_settings(small_pool);
  kelm::testing::LogCapture capture;
  // One session for all the connections, so that their slots lie in the same sorted set and can be
  // read with one command.
  auto session = host_session("client.example.org", session::kClientType);
  const ConnectionSlot slot = bus().connection_slot(*session->session_id, session->client_addr(), "");
  run([&]() -> asio::awaitable<void> {
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < kConnections; ++i) peers.push_back(co_await connect(session));
    auto redis = co_await redis::testing::async_test_client();
    // The age of the stalest slot over a few intervals.
    std::int64_t stalest_ms = 0;
    // Twenty samples 0.1 s apart cover about two seconds, more than six intervals of 0.3 s.
    for (int sample = 0; sample < 20; ++sample) {
      co_await kelm::async::sleep_seconds(0.1);
      const redis::Reply scores = co_await redis.command("ZRANGE", slot.session_key, 0, -1, "WITHSCORES");
      EXPECT_EQ(scores.elements.size(), 2U * kConnections);
      const std::int64_t now = kelm::messagebus::timestamp();
      // The reply alternates slot and score, so thirty slots give 60 elements and the scores sit
      // at the odd indexes. A score is the time of the last refresh in milliseconds; one from 250
      // ms ago gives an age of 250.
      for (std::size_t i = 1; i < scores.elements.size(); i += 2) {
        stalest_ms = std::max(stalest_ms, now - scores.elements[i].as_int());
      }
    }
    // Two intervals of 300 ms plus 100 ms for delays. The limit at which a slot counts as stale is
    // far higher: max(10000, 0.3 * 3000) gives 10000 ms.
    EXPECT_LT(stalest_ms, 700);
    for (const auto& peer : peers) EXPECT_FALSE(peer->done);
    for (auto& peer : peers) co_await peer->close();
    EXPECT_EQ((co_await redis.command("ZCARD", slot.session_key)).integer, 0);
  }());
  // Checked after `run`, so that records from the closing are covered as well. A refresh that
  // failed and was made good in time would show only in the log.
  for (const auto& record : capture.records()) {
    EXPECT_THAT(record.message, ::testing::Not(::testing::HasSubstr("No free connection")));
    EXPECT_THAT(record.message, ::testing::Not(::testing::HasSubstr("slot")));
  }
}

// The bus on a Redis server of the test's own, whose permissions a test may take away.
class OwnRedisMessagebusWebsocketTest : public MessagebusWebsocketTest {
 protected:
  void SetUp() override {
    // The base goes first: it prepares the Redis settings that are copied below.
    MessagebusWebsocketTest::SetUp();
    // Without a prefix from the base, no server is started and the Redis settings stay as they
    // are.
    if (prefix_.empty()) return;
    server_.start();
    redis::RedisSettings settings = *redis::redis_settings();
    // Only the address changes; the other Redis settings are kept. It has to happen before a test
    // opens a connection.
    settings.internal_url = server_.url();
    redis::set_redis_settings(settings);
  }

  redis::testing::ExtraRedisServer server_;
};

// A connection whose slot can no longer be refreshed ends, with "try again later", and gives its
// slot back instead of going on counted by a slot that soon counts no more.
TEST_F(OwnRedisMessagebusWebsocketTest, AConnectionWhoseSlotCannotBeRefreshedCloses) {
  settings_.session_refresh_interval = 0.05;
  auto session = host_session("client.example.org", session::kClientType);
  const ConnectionSlot slot = bus().connection_slot(*session->session_id, session->client_addr(), "");
  run([&]() -> asio::awaitable<void> {
    auto client = co_await connect(session);
    auto redis = co_await redis::testing::async_test_client();
    EXPECT_EQ((co_await redis.command("ZCARD", slot.address_key)).integer, 1);
    // Takes ZADD from the default user, so slots can no longer be refreshed while other commands
    // still work, among them those that give the slot back. It comes after connect(), since
    // opening needs to take a slot, and it affects the whole server, hence one for this test
    // alone.
    co_await redis.command("ACL", "SETUSER", "default", "-zadd");
    // Waits at most 500 * 0.01 = 5 s. The slot would go stale only after max(10000, 0.05 * 3000) =
    // 10000 ms, so the connection has to end well before its slot stops counting.
    for (int i = 0; i < 500 && !client->done; ++i) co_await kelm::async::sleep_seconds(0.01);
    EXPECT_TRUE(client->done);
    EXPECT_EQ(client->ws->close_code, 1013);
    // If the expectation above failed, `run` is still active; the peer is closed here so that it
    // is not destroyed underneath it.
    if (!client->done) co_await client->close();
    // A connection holds a place in two sorted sets, one for its session and one for its address;
    // both must be empty again.
    EXPECT_EQ((co_await redis.command("ZCARD", slot.session_key)).integer, 0);
    EXPECT_EQ((co_await redis.command("ZCARD", slot.address_key)).integer, 0);
  }());
}

TEST_F(MessagebusWebsocketTest, CompressedFramesBothWays) {
  // The bytes with which a frame of each format begins, used to see that the broker's frames
  // really are compressed and not merely readable.
  const std::map<std::string, std::string> magic = {{"gzip", "\x1f\x8b"}, {"lz4", std::string("\x04\x22\x4d\x18", 4)}};
  for (const auto& [compression, start] : magic) {
    SCOPED_TRACE(compression);
    run([&]() -> asio::awaitable<void> {
      auto client = co_await connect(host_session("client.example.org", session::kClientType), compression);
      const Message back = co_await client->round_trip(7);
      EXPECT_EQ(testing::number_of(back), 7);
      // Looks at the raw frame that the broker sent last, before decoding; the decoded message
      // alone would look the same without compression.
      EXPECT_EQ(client->ws->last_frame.substr(0, start.size()), start);
      co_await client->close();
    }());
  }
}

// A session channel with a well-formed id that no connection owns. The number is padded to twelve
// digits, so 7 ends in "000000000007"; distinct numbers give distinct channels.
std::string made_up_channel(int number) { return fmt::format("session:00000000-0000-4000-8000-{:012}", number); }

List channel_list(const std::vector<std::string>& channels) { return List(channels.begin(), channels.end()); }

TEST_F(MessagebusWebsocketTest, SubscriptionsAreCappedPerRequestAndPerConnection) {
  settings_.max_channels_per_request = 4;
  // The user and session channels count too.
  settings_.max_channels_per_connection = 5;
  run([&]() -> asio::awaitable<void> {
    auto client = co_await connect(host_session("client.example.org", session::kClientType));
    const std::string own = client->broker->session_channel();
    std::vector<std::string> made_up;
    for (int i = 0; i < 5; ++i) made_up.push_back(made_up_channel(i));

    // Too many in one request: refused whole.
    const Message too_many = subscription("add", channel_list(made_up));
    Message answer = co_await client->subscribe(too_many);
    EXPECT_EQ(answer.get("error").as_map().find("message")->as_string(),
              "Too many channels in subscription request: 5, at most 4 are accepted");
    EXPECT_THAT(texts(answer.get("subscribed_channels")), ::testing::IsEmpty());
    EXPECT_EQ(co_await channel_keys(made_up[0]), 0);

    // Up to the connection's cap: those before the refused channel stay, nothing is made for it.
    const Message four = subscription("add", channel_list({made_up[0], made_up[1], made_up[2], made_up[3]}));
    answer = co_await client->subscribe(four);
    EXPECT_EQ(answer.get("error").as_map().find("message")->as_string(),
              "Too many channel subscriptions: at most 5 per connection are accepted");
    const Message list = subscription("add", List{});
    answer = co_await client->subscribe(list);
    EXPECT_THAT(texts(answer.get("subscribed_channels")),
                ElementsAre("host:client.example.org", own, made_up[0], made_up[1], made_up[2]));
    EXPECT_EQ(co_await channel_keys(made_up[2]), 2);
    EXPECT_EQ(co_await channel_keys(made_up[3]), 0);

    // A channel already subscribed may be named again at the cap; "set" drops its removals first,
    // and the channels this connection made go with their subscription.
    const Message again = subscription("add", List{made_up[0]});
    answer = co_await client->subscribe(again);
    EXPECT_TRUE(answer.get("error").is_null()) << kelm::types::repr(answer.get("error"));
    // "set" first drops the user channel and the three made-up ones, which leaves 1, and then adds
    // 2 for a total of 3. Adding before removing would mean 5 + 2 = 7 and hit the cap of 5.
    const Message set = subscription("set", channel_list({made_up[3], made_up[4]}));
    answer = co_await client->subscribe(set);
    EXPECT_TRUE(answer.get("error").is_null()) << kelm::types::repr(answer.get("error"));
    EXPECT_THAT(texts(answer.get("subscribed_channels")), ElementsAre(own, made_up[3], made_up[4]));
    EXPECT_EQ(co_await channel_keys(made_up[0]), 0);
    co_await client->close();
  }());
}

TEST_F(MessagebusWebsocketTest, TemporaryChannelsGoWithTheConnectionThatMadeThem) {
  run([&]() -> asio::awaitable<void> {
    auto client = co_await connect(host_session("client.example.org", session::kClientType));
    auto admin = co_await connect(user_session("adminuser"));
    const std::string clients = made_up_channel(1);
    const Message request1 = subscription("add", List{clients});
    Message answer = co_await client->subscribe(request1);
    EXPECT_THAT(texts(answer.get("subscribed_channels")), ::testing::Contains(clients));
    // The administrator reads it too, but did not make it: its unsubscription leaves it.
    const Message request2 = subscription("add", List{clients});
    answer = co_await admin->subscribe(request2);
    EXPECT_THAT(texts(answer.get("subscribed_channels")), ::testing::Contains(clients));
    client->ws->put(event(clients, 9));
    EXPECT_EQ(testing::number_of(co_await admin->ws->next("event")), 9);
    const Message request3 = subscription("remove", List{clients});
    // Waiting for the answer makes sure that the removal is done before the keys are counted.
    answer = co_await admin->subscribe(request3);
    EXPECT_EQ(co_await channel_keys(clients), 2);

    const std::string admins = made_up_channel(2);
    const Message request4 = subscription("add", List{admins});
    answer = co_await admin->subscribe(request4);
    EXPECT_EQ(co_await channel_keys(admins), 2);

    const std::string client_session = client->broker->session_channel();
    co_await client->close();
    EXPECT_EQ(co_await channel_keys(clients), 0);
    EXPECT_EQ(co_await channel_keys(client_session), 0);
    // The administrator's channel outlives the client's closing, because the connection that made
    // it is still open.
    EXPECT_EQ(co_await channel_keys(admins), 2);
    co_await admin->close();
    EXPECT_EQ(co_await channel_keys(admins), 0);
  }());
}

TEST_F(MessagebusWebsocketTest, MessagesAboveTheSizeLimitAreRefusedAndNotStored) {
  settings_.max_message_size = 4096;
  // The limit applies to the decompressed message. 5000 equal characters shrink to far less than
  // 4096 bytes, so the compressed runs would pass if only the frame's size were checked.
  for (const std::string compression : {"", "lz4", "gzip"}) {
    SCOPED_TRACE(compression);
    run([&]() -> asio::awaitable<void> {
      auto client = co_await connect(host_session("client.example.org", session::kClientType), compression);
      // The WebSocket does not read much more than that either.
      EXPECT_EQ(client->ws->max_message_size, websocket_message_limit(4096));
      // The blob alone, with 5000 bytes, is above the limit of 4096, whatever the other fields
      // add.
      const Message big = message(MessageType::EVENT, "$",
                                  Map{{"event", "test"}, {"data", Map{{"blob", kelm::types::Bytes(std::string(5000, 'x'))}}}});
      client->ws->put(big);
      const Message error = co_await client->ws->next("general_error");
      EXPECT_EQ(error.get("error").as_map().find("message")->as_string(),
                "Message too large, at most 4096 bytes are accepted");
      // It was not decoded, so its id is not known.
      EXPECT_EQ(error.ref_id(), "");
      // The connection still serves; the refused message reached no stream.
      co_await client->round_trip(3);
      // Event 3 has come back, and messages are stored in order, so the big message would be in
      // the stream by now if it had been let through.
      for (const Message& stored : co_await stream(client->broker->session_channel())) {
        EXPECT_NE(stored.id(), big.id());
      }
      co_await client->close();
    }());
  }
}

}  // namespace
}  // namespace vozarerid::messagebus
