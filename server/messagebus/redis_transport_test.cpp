/*
 * Writes through the transport and then reads the raw stream entries, info hashes and counters
 * back from Redis, so the checks rest on what is stored and not only on what the calls return.
 * Coroutine calls go through `run`, while the blocking sends are called directly. Only the test of
 * the length limit is plain arithmetic without Redis. The tests that expect no keys at all scan
 * everything below `prefix_`, so they depend on nothing else being stored there.
 */
#include "server/messagebus/redis_transport.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/exceptions/errors.hpp"
#include "common/utils/msgpack.hpp"
#include "server/messagebus/test_support.hpp"
#include "server/redis/streams.hpp"

namespace vozarerid::messagebus {
namespace {

namespace asio = boost::asio;
using kelm::types::Map;
using kelm::types::Value;
using testing::event_message;

class RedisTransportTest : public testing::BusRedisTest {
 protected:
  redis::RedisClient client() { return redis::testing::test_client(); }
  // Reads the whole stream from its lowest to its highest id, oldest entry first. Nothing is
  // filtered, so the "ignore" placeholder of a created channel shows up here although readers skip
  // it.
  std::vector<redis::StreamEntry> entries(const std::string& channel) {
    return redis::parse_stream_entries(client().command("XRANGE", bus().channel_stream_key(channel), "-", "+"));
  }
};

TEST_F(RedisTransportTest, MessageWithoutChannelIsRefusedAndNothingWritten) {
  auto message = event_message("event:test");
  // A null channel counts as no channel, the same as a missing one.
  message.set("channel", nullptr);
  try {
    run(bus().send_message(message));
    ADD_FAILURE();
  } catch (const kelm::exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "Channel not set");
  }
  EXPECT_THROW(bus().sync_send_message(message), kelm::exceptions::ValueError);
  // Neither variant may leave a stream or any other key behind, so the refusal has to come before
  // the first write.
  EXPECT_TRUE(client().scan_keys(prefix_ + ":*").empty());
}

TEST_F(RedisTransportTest, SentMessagesAndTheirContextComeBackFromTheStream) {
  const std::string id = run(bus().send_message(event_message("event:test", 1), Value(Map{{"user", "admin"}})));
  bus().sync_send_message(event_message("event:test", 2));
  const auto stored = entries("event:test");
  ASSERT_EQ(stored.size(), 2U);
  EXPECT_EQ(stored[0].id, id);
  // The field count is asserted before the second field is indexed. "message" comes first and
  // "context" second, and the checks below rely on that order.
  ASSERT_EQ(stored[0].fields.size(), 2U);
  EXPECT_EQ(testing::number_of(kelm::messagebus::Message::from_msgpack(stored[0].fields[0].second)), 1);
  EXPECT_EQ(stored[0].fields[1].first, "context");
  EXPECT_EQ(kelm::utils::msgpack_decode(stored[0].fields[1].second), Value(Map{{"user", "admin"}}));
  // An empty context is not written.
  ASSERT_EQ(stored[1].fields.size(), 1U);
  EXPECT_EQ(stored[1].fields[0].first, "message");
}

// Five messages go out: number 3 has no channel and number 5 goes to another channel. The first
// stream must therefore hold 1, 2 and 4, which are the batch indexes 0, 1 and 3.
TEST_F(RedisTransportTest, ABatchIsAppendedInItsOrderAndARefusedMessageStopsNoOther) {
  std::vector<OutgoingMessage> batch;
  for (int i = 1; i <= 5; ++i) batch.push_back(OutgoingMessage{event_message("event:test", i), Value()});
  batch[2].message.set("channel", nullptr);
  batch[3].context = Value(Map{{"user", "admin"}});
  batch[4].message.set("channel", "host:other.test.local");
  // The batch call itself does not throw for the refused message. Its error is kept in that
  // message's result, and the results stay aligned with the batch by index.
  const std::vector<SentMessage> sent = run(bus().send_messages(std::move(batch)));
  ASSERT_EQ(sent.size(), 5U);
  EXPECT_TRUE(sent[2].redis_id.empty());
  try {
    std::rethrow_exception(sent[2].failure);
  } catch (const kelm::exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "Channel not set");
  } catch (...) {
    ADD_FAILURE() << "another failure";
  }
  const auto stored = entries("event:test");
  // This must stop the test on a mismatch, since the loop below indexes two arrays of three
  // elements by the stream's size.
  ASSERT_EQ(stored.size(), 3U);
  const int numbers[] = {1, 2, 4};
  const std::size_t sent_index[] = {0, 1, 3};
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].id, sent[sent_index[i]].redis_id);
    EXPECT_FALSE(sent[sent_index[i]].failure);
    EXPECT_EQ(testing::number_of(kelm::messagebus::Message::from_msgpack(stored[i].fields[0].second)), numbers[i]);
  }
  ASSERT_EQ(stored[2].fields.size(), 2U);
  EXPECT_EQ(kelm::utils::msgpack_decode(stored[2].fields[1].second), Value(Map{{"user", "admin"}}));
  ASSERT_EQ(entries("host:other.test.local").size(), 1U);
  EXPECT_EQ(entries("host:other.test.local")[0].id, sent[4].redis_id);
  // An empty batch gives an empty result and no error.
  EXPECT_TRUE(run(bus().send_messages({})).empty());
}

// The limit is 64 MiB divided by the entry size, held between 1 and 1000. 200 bytes would allow
// about 335,000 entries and is cut to 1000, 16 MiB gives 4, and 100 MiB would give 0 but is raised
// to 1 so that the new entry survives. Size 0 must yield the maximum rather than a division by
// zero.
TEST(StreamLengthLimitTest, AsManyEntriesAsFitTheStreamsBytes) {
  const struct {
    std::size_t entry_bytes;
    std::int64_t limit;
  } cases[] = {
      {0, kMaxStreamLength},
      {200, kMaxStreamLength},
      {std::size_t{1} << 20, 64},
      {std::size_t{16} << 20, 4},
      {std::size_t{100} << 20, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(stream_length_limit(c.entry_bytes), c.limit) << c.entry_bytes;
}

TEST_F(RedisTransportTest, LargeMessagesKeepTheirStreamWithinItsBytes) {
  // 24 messages of 4 MiB: about 16 fit.
  auto message = event_message("host:big.test.local");
  message.set("data", Map{{"blob", kelm::types::Bytes(std::string(std::size_t{4} << 20, 'x'))}});
  // Together these are 96 MiB of payload, well above the 64 MiB budget, so the stream can only
  // pass the checks below if appends trim it.
  for (int i = 0; i < 24; ++i) bus().sync_send_message(message);
  const std::string key = bus().channel_stream_key("host:big.test.local");
  const std::int64_t length = client().command("XLEN", key).integer;
  EXPECT_LE(length, 16);
  // Redis's allocator rounds a large entry up by at most a quarter.
  EXPECT_LE(client().command("MEMORY", "USAGE", key, "SAMPLES", "0").integer, kMaxStreamBytes / 4 * 5);
  // Each append is bounded by its own size: small messages come in beside the large ones.
  for (int i = 0; i < 20; ++i) bus().sync_send_message(event_message("host:big.test.local", i));
  // A small message's own limit is 1000 entries, and at most 16 + 20 = 36 are present, so none of
  // these appends trims anything.
  EXPECT_EQ(client().command("XLEN", key).integer, length + 20);
}

TEST_F(RedisTransportTest, TraceMessagesGetTheirSendTime) {
  auto trace = kelm::messagebus::Message::create(kelm::messagebus::MessageType::TRACE_REQUEST,
                                                 Map{{"sender", "user:admin"}, {"channel", "user:admin"}});
  // The send works on its own copy of the message, so the time has to be looked for in the stored
  // entry and not in `trace`.
  bus().sync_send_message(trace);
  const auto stored = entries("user:admin");
  ASSERT_EQ(stored.size(), 1U);
  const auto read = kelm::messagebus::Message::from_msgpack(stored[0].fields[0].second);
  EXPECT_TRUE(read.get("trace").as_map().contains("broker_redis_send"));
}

TEST_F(RedisTransportTest, ChannelsAreCreatedOnceAndDeletedWithTheirInfo) {
  const std::string channel = "host:client.test.local";
  EXPECT_EQ(run(bus().create_channel(channel, Map{{"owner-id", "host:client.test.local"}})), channel);
  // The second call succeeds but must change nothing: the single entry and the first owner id
  // checked below show that neither a placeholder was added nor the info overwritten.
  EXPECT_EQ(run(bus().create_channel(channel, Map{{"owner-id", "other"}})), channel);
  try {
    run(bus().create_channel(channel, {}, false));
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Already exists");
  }
  const auto stored = entries(channel);
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_EQ(stored[0].fields, (std::vector<std::pair<std::string, std::string>>{{"ignore", ""}}));
  const std::string info = bus().channel_stream_key(channel) + ":info";
  EXPECT_EQ(client().command("HGET", info, "owner-id").str, "host:client.test.local");

  run(bus().delete_channel(channel));
  EXPECT_TRUE(client().scan_keys(prefix_ + ":*").empty());
}

TEST_F(RedisTransportTest, SessionChannelsTakeACanonicalIdAndVanishAfterTheirScope) {
  // The id is given as 32 upper-case hex digits without dashes and must come back in lower case,
  // grouped 8-4-4-4-12. Otherwise one session could end up with two differently spelled keys.
  const std::string channel = run(bus().create_session_channel("user:admin", "temporary",
                                                         "2A0B7E531C444D5B9F6A6C2B8F6E0A11"));
  EXPECT_EQ(channel, "session:2a0b7e53-1c44-4d5b-9f6a-6c2b8f6e0a11");
  const std::string info = bus().channel_stream_key(channel) + ":info";
  EXPECT_EQ(client().command("HGET", info, "purpose").str, "temporary");
  EXPECT_EQ(client().command("HGET", info, "reader-count").str, "0");

  std::string scoped;
  auto body = [&](const std::string& name) -> asio::awaitable<void> {
    // The generated channel name is kept outside the body, because the call ends in an exception
    // and returns nothing from which it could be learned.
    scoped = name;
    EXPECT_EQ(client().command("EXISTS", bus().channel_stream_key(name)).integer, 1);
    throw std::runtime_error("body failed");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call to the body itself instead of its `co_await`.
    co_return;
  };
  EXPECT_THROW(run(bus().with_session_channel("user:admin", "messagebus_rpc", body)), std::runtime_error);
  ASSERT_TRUE(scoped.starts_with("session:"));
  // The stream existed inside the body and is gone now, so the deletion ran before the body's
  // exception was passed on.
  EXPECT_EQ(client().command("EXISTS", bus().channel_stream_key(scoped)).integer, 0);
}

TEST_F(RedisTransportTest, ConnectionCountersAndTheConnectedUsersLookup) {
  session::KELMSession client_session;
  client_session.set_host_id("client.test.local");
  client_session.set_host_type(std::string(session::kClientType));
  session::KELMSession depot_session;
  depot_session.set_host_id("depot.test.local");
  depot_session.set_host_type(std::string(session::kDepotserverType));
  session::KELMSession configserver_session;
  configserver_session.set_host_id("config.test.local");
  configserver_session.set_host_type(std::string(session::kConfigserverType));
  session::KELMSession user_session;
  user_session.set_username("admin");

  // The lambda is a named local because its coroutine uses the captures through the closure, which
  // must live until `run` returns. The user's count goes 1, 2, 1, so closing one of two
  // connections leaves the user connected.
  auto connect = [&]() -> asio::awaitable<void> {
    co_await bus().update_websocket_count(client_session, 1);
    co_await bus().update_websocket_count(depot_session, 1);
    co_await bus().update_websocket_count(configserver_session, 1);
    co_await bus().update_websocket_count(user_session, 1);
    co_await bus().update_websocket_count(user_session, 1);
    co_await bus().update_websocket_count(user_session, -1);
  };
  run(connect());
  // A key of another type below the connections is not a connection.
  client().command("SET", bus().key_prefix() + ":connections:users:broken", "1");

  EXPECT_EQ(run(bus().get_websocket_connected_users()),
            (std::vector<std::string>{"admin", "client.test.local", "depot.test.local"}));
  EXPECT_EQ(run(bus().get_websocket_connected_users({}, "depot")), (std::vector<std::string>{"depot.test.local"}));
  EXPECT_EQ(run(bus().get_websocket_connected_users({"admin", "nobody"}, "user")), (std::vector<std::string>{"admin"}));
  // The configuration server was given an increment above, yet no type lists it, because its
  // connections are not counted.
  EXPECT_EQ(run(bus().get_websocket_connected_users({"config.test.local"})), (std::vector<std::string>{}));

  // This takes the user's count from 1 to 0, and a counter at 0 must no longer list its user.
  auto disconnect = [&]() -> asio::awaitable<void> { co_await bus().update_websocket_count(user_session, -1); };
  run(disconnect());
  EXPECT_EQ(run(bus().get_websocket_connected_users({}, "user")), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace vozarerid::messagebus
