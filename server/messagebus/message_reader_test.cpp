/*
 * Exercises message readers, single and in consumer groups, against a real Redis server: where
 * reading starts, what is skipped, how entries pass between consumers, and how readers recover
 * from lost data or connections. The tests send numbered messages through the fixture's bus, let a
 * reader gather them with collect, and compare the numbers in order of arrival. Where messages
 * must arrive during a read, collect is spawned detached and the body awaits wait_stopped, because
 * the spawned coroutine holds references to the reader and the result vector. Server-side state
 * such as reader counts, pending entries and open connections is checked with plain Redis commands
 * on a separate client.
 */
#include "server/messagebus/message_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/exceptions/errors.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/messagebus/stream_watch.hpp"
#include "server/redis/streams.hpp"
#include "server/messagebus/test_support.hpp"

namespace vozarerid::messagebus {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::event_message;
using testing::number_of;

using testing::sleep_for;
// Reads until `count` messages came (then stops the reader) or `timeout` seconds passed without
// messages; acknowledges each message when asked.
asio::awaitable<void> collect(MessageReader& reader, std::size_t count, double timeout, std::vector<ReceivedMessage>& got,
                              bool ack = false) {
  // The handler captures by reference and is itself a coroutine, so it must outlive the call
  // below; as a local it stays in this coroutine's frame until get_messages returns.
  MessageHandler handler = [&](ReceivedMessage& received) -> asio::awaitable<void> {
    got.push_back(received);
    if (ack) {
      // Channel and id are copied into strings of their own, so the acknowledgement can take them
      // by move while the received message stays intact.
      std::string channel(received.message.channel());
      std::string id = received.redis_id;
      co_await reader.ack_message(std::move(channel), std::move(id));
    }
    // Checked after the acknowledgement, so the message that reaches the count is acknowledged too
    // before the reader is told to stop. A test that wants the time-out to end the read passes a
    // count it does not expect to reach.
    if (got.size() >= count) co_await reader.stop(false);
  };
  co_await reader.get_messages(handler, timeout);
}

// Keeps the order of arrival and any duplicates, so comparing the result with a vector checks the
// sequence as well as the content.
std::vector<std::int64_t> numbers(const std::vector<ReceivedMessage>& messages) {
  std::vector<std::int64_t> result;
  for (const auto& m : messages) result.push_back(number_of(m.message));
  return result;
}

class MessageReaderTest : public testing::BusRedisTest {
 protected:
  redis::RedisClient client() { return redis::testing::test_client(); }
  // Reads one field of the hash that lies beside the channel's stream. A field or hash that does
  // not exist gives "<nil>", which cannot be mistaken for an empty value.
  std::string info(const std::string& channel, const std::string& field) {
    const auto reply = client().command("HGET", bus().channel_stream_key(channel) + ":info", field);
    return reply.is_nil() ? "<nil>" : reply.str;
  }
};

// Pins down when "$" is resolved: at set_channels, not at the first read. Messages 1 and 2 are
// sent before it and must not appear; 3 is sent after it but before any read and must; 4 arrives
// while the reader is running.
TEST_F(MessageReaderTest, NewEntriesOnlyFromDollarAlsoThoseSentBeforeTheFirstRead) {
  const std::string channel = "event:test";
  bus().sync_send_message(event_message(channel, 1));
  bus().sync_send_message(event_message(channel, 2));
  std::vector<ReceivedMessage> got;
  auto body = [&]() -> asio::awaitable<void> {
    MessageReader reader(bus(), "dollar");
    const ChannelStartIds channels1{{channel, "$"}};
    co_await reader.set_channels(channels1);
    // Registration already counts the reader, before get_messages is called; the count has to be
    // back at 0 once the reader has ended, which the last line of the test checks.
    EXPECT_EQ(info(channel, "reader-count"), "1");
    auto message1 = event_message(channel, 3);
    co_await bus().send_message(std::move(message1));
    const auto executor = co_await asio::this_coro::executor;
    // Runs beside this body. The reader lives in the body's frame, so the body may not return
    // before wait_stopped has completed.
    asio::co_spawn(executor, collect(reader, 2, 5, got), asio::detached);
    // Gives the reader time to deliver message 3 and wait again, so that message 4 meets a waiting
    // read.
    co_await sleep_for(50ms);
    auto message2 = event_message(channel, 4);
    co_await bus().send_message(std::move(message2));
    co_await reader.wait_stopped();
  };
  run(body());
  EXPECT_EQ(numbers(got), (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(info(channel, "reader-count"), "0");
}

TEST_F(MessageReaderTest, TheContextIsDecodedOnlyForReadersThatWantIt) {
  const std::string channel = "event:test";
  const kelm::types::Value context(kelm::types::Map{{"user", "admin"}});
  bus().sync_send_message(event_message(channel, 1), context);
  for (const bool wanted : {true, false}) {
    SCOPED_TRACE(wanted);
    std::vector<ReceivedMessage> got;
    // The closure is a temporary that lives to the end of the full expression, thus until run
    // returns; the coroutine reads its captures through it during all that time.
    run([&]() -> asio::awaitable<void> {
      MessageReader reader(bus());
      reader.set_context_wanted(wanted);
      const ChannelStartIds channels{{channel, "0"}};
      co_await reader.set_channels(channels);
      co_await collect(reader, 1, 5, got);
    }());
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(number_of(got[0].message), 1);
    // A reader that does not want the context hands out a default Value although the entry carries
    // one, while the packed message is filled in both rounds.
    EXPECT_EQ(got[0].context, wanted ? context : kelm::types::Value());
    EXPECT_FALSE(got[0].packed.empty());
  }
}

TEST_F(MessageReaderTest, StartIdsGreaterZeroAndAnEntryId) {
  // ">" after the acknowledged entry; without one from the start, skipping the placeholder.
  run(bus().create_channel("user:admin"));
  bus().sync_send_message(event_message("user:admin", 1));
  // The id of the second entry serves below as a start id. Start ids are exclusive: reading from
  // it gives only the third message.
  const std::string second = bus().sync_send_message(event_message("user:admin", 2));
  bus().sync_send_message(event_message("user:admin", 3));
  bus().sync_send_message(event_message("user:other", 1));
  // Ids made by "*" begin with the time in milliseconds, so "0-1" sorts before them. With this as
  // the last delivered id, ">" still has to find message 1 of this channel.
  client().command("HSET", bus().channel_stream_key("user:other") + ":info", "last-delivered-id", "0-1");

  struct Case {
    std::string channel;
    std::string start;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"user:admin", ">", {1, 2, 3}},
      {"user:admin", "0", {1, 2, 3}},
      {"user:admin", second, {3}},
      {"user:other", ">", {1}},
  };
  // These reads do not acknowledge anything. That keeps the stored position of "user:admin" unset,
  // and the acknowledging part further down relies on ">" beginning at message 1 again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel + " from " + c.start);
    std::vector<ReceivedMessage> got;
    auto body = [&]() -> asio::awaitable<void> {
      MessageReader reader{bus()};
      const ChannelStartIds channels2{{c.channel, c.start}};
      co_await reader.set_channels(channels2);
      // Stops after the expected number of messages, so a placeholder delivered by mistake would
      // show as a wrong number at the front.
      co_await collect(reader, c.expected.size(), 2, got);
    };
    run(body());
    EXPECT_EQ(numbers(got), c.expected);
  }

  // Acknowledged entries make ">" resume after them.
  std::vector<ReceivedMessage> got;
  // Reads and acknowledges two of the three messages, leaving the third for the next reader.
  auto acknowledging = [&]() -> asio::awaitable<void> {
    MessageReader reader{bus()};
    const ChannelStartIds channels3{{"user:admin", ">"}};
    co_await reader.set_channels(channels3);
    co_await collect(reader, 2, 2, got, true);
  };
  run(acknowledging());
  // The stored position is the id of the last acknowledged entry, here message 2; a new reader
  // starting at ">" then gets message 3 alone.
  EXPECT_EQ(info("user:admin", "last-delivered-id"), got.at(1).redis_id);
  got.clear();
  auto resuming = [&]() -> asio::awaitable<void> {
    MessageReader reader{bus()};
    const ChannelStartIds channels4{{"user:admin", ">"}};
    co_await reader.set_channels(channels4);
    co_await collect(reader, 1, 2, got);
  };
  run(resuming());
  EXPECT_EQ(numbers(got), (std::vector<std::int64_t>{3}));
}

// Each refusal must throw a ValueError with its exact text; ADD_FAILURE is reached only when the
// call returns normally. The same reader serves all three cases, so the first one runs before any
// channel has been set.
TEST_F(MessageReaderTest, RefusalsOfChannelsAndAcknowledgements) {
  auto body = [&]() -> asio::awaitable<void> {
    MessageReader reader{bus()};
    MessageHandler no_handler = [](ReceivedMessage&) -> asio::awaitable<void> { co_return; };
    try {
      co_await reader.get_messages(no_handler);
      ADD_FAILURE();
    } catch (const kelm::exceptions::ValueError& error) {
      EXPECT_STREQ(error.what(), "No channels to read from");
    }
    try {
      // An empty start id is refused rather than taken as a default position.
      const ChannelStartIds channels5{{"event:test", ""}};
      co_await reader.set_channels(channels5);
      ADD_FAILURE();
    } catch (const kelm::exceptions::ValueError& error) {
      EXPECT_STREQ(error.what(), "Missing redis message id for channel 'event:test'");
    }
    try {
      // The id is well formed, so the refusal comes from the channel, which this reader was not
      // given.
      std::string channel = "user:nobody";
      std::string id = "1-0";
      co_await reader.ack_message(std::move(channel), std::move(id));
      ADD_FAILURE();
    } catch (const kelm::exceptions::ValueError& error) {
      EXPECT_STREQ(error.what(), "Invalid channel: 'user:nobody'");
    }
  };
  run(body());
}

TEST_F(MessageReaderTest, ExpiredAndMalformedEntriesAreSkipped) {
  const std::string channel = "event:test";
  auto expired = event_message(channel, 1);
  // Timestamps count milliseconds, so the message has expired by the time it is sent.
  expired.set("expires", kelm::messagebus::timestamp() - 1);
  bus().sync_send_message(expired);
  // Two kinds of malformed entry: one whose "message" field cannot be decoded, and one without a
  // "message" field.
  client().command("XADD", bus().channel_stream_key(channel), "*", "message", "not msgpack");
  client().command("XADD", bus().channel_stream_key(channel), "*", "other", "x");
  bus().sync_send_message(event_message(channel, 2));
  std::vector<ReceivedMessage> got;
  auto body = [&]() -> asio::awaitable<void> {
    MessageReader reader{bus()};
    const ChannelStartIds channels6{{channel, "0"}};
    co_await reader.set_channels(channels6);
    // Asks for two messages although one is expected, so the read ends by its one-second time-out.
    // A skipped entry that was delivered after all would therefore still land in the result.
    co_await collect(reader, 2, 1, got);
  };
  run(body());
  EXPECT_EQ(numbers(got), (std::vector<std::int64_t>{2}));
}

TEST_F(MessageReaderTest, ChannelAddedWhileAReadBlocksIsReadAtOnce) {
  bus().sync_send_message(event_message("event:test", 1));
  bus().sync_send_message(event_message("user:admin", 10));
  bus().sync_send_message(event_message("user:admin", 11));
  std::vector<ReceivedMessage> got;
  auto body = [&]() -> asio::awaitable<void> {
    MessageReader reader{bus()};
    const ChannelStartIds channels7{{"event:test", "$"}};
    co_await reader.set_channels(channels7);
    // No time-out: only the interruption can end the blocked read.
    const auto executor = co_await asio::this_coro::executor;
    // Three messages are expected in all: two from the channel added later and one from the first
    // channel.
    asio::co_spawn(executor, collect(reader, 3, 0, got), asio::detached);
    co_await sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    // From "0" the added channel delivers what it already holds, 10 and 11, without anything new
    // being sent to it.
    const ChannelStartIds channels8{{"user:admin", "0"}};
    co_await reader.add_channels(channels8);
    while (got.size() < 2 && std::chrono::steady_clock::now() - start < 2s) co_await sleep_for(5ms);
    // The wait above gives up after 2 s; the stricter limit here tells a read that was interrupted
    // at once from one that noticed the new channel late.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // The first channel did not jump back.
    auto message3 = event_message("event:test", 2);
    co_await bus().send_message(std::move(message3));
    co_await reader.wait_stopped();
  };
  run(body());
  // Message 1 is absent because the first channel began at "$", and it must stay absent after the
  // set of channels has changed under the running read.
  EXPECT_EQ(numbers(got), (std::vector<std::int64_t>{10, 11, 2}));
}

// The group bears the name of the channel, as the XINFO call at the end shows. Both readers
// compete for the same 40 messages, and each message must reach exactly one of them.
TEST_F(MessageReaderTest, ConsumersOfOneGroupNeverShareAnEntry) {
  const std::string channel = "service:depot:depot.test.local:jsonrpc";
  std::vector<ReceivedMessage> first;
  std::vector<ReceivedMessage> second;
  auto body = [&]() -> asio::awaitable<void> {
    ConsumerGroupMessageReader a(bus(), channel, "service_worker:node:1");
    ConsumerGroupMessageReader b(bus(), channel, "service_worker:node:2");
    const ChannelStartIds channels9{{channel, "0"}};
    co_await a.set_channels(channels9);
    const ChannelStartIds channels10{{channel, "0"}};
    co_await b.set_channels(channels10);
    const auto executor = co_await asio::this_coro::executor;
    // The count of 100 is above the 40 messages sent, so both readers end by going half a second
    // without messages, not by a count that would depend on how the messages were shared out.
    asio::co_spawn(executor, collect(a, 100, 0.5, first, true), asio::detached);
    asio::co_spawn(executor, collect(b, 100, 0.5, second, true), asio::detached);
    for (int i = 0; i < 40; ++i) {
      auto message4 = event_message(channel, i);
      co_await bus().send_message(std::move(message4));
      // Pausing after messages 0, 10, 20 and 30 lets the readers run in between, so that both get
      // a share.
      if (i % 10 == 0) co_await sleep_for(5ms);
    }
    co_await a.wait_stopped();
    co_await b.wait_stopped();
  };
  run(body());
  std::set<std::int64_t> all;
  // insert reports false for a number already seen, which catches an entry delivered twice to one
  // reader as well as one delivered to both. The size check below then shows that none was lost.
  for (auto n : numbers(first)) EXPECT_TRUE(all.insert(n).second) << n;
  for (auto n : numbers(second)) EXPECT_TRUE(all.insert(n).second) << n;
  EXPECT_EQ(all.size(), 40U);
  EXPECT_FALSE(first.empty());
  EXPECT_FALSE(second.empty());
  // Consumers without pending entries are gone once their readers ended.
  EXPECT_TRUE(client().command("XINFO", "CONSUMERS", bus().channel_stream_key(channel), channel).elements.empty());
}

// Follows two entries through three consumers: node:1 takes them without acknowledging, node:2
// asks too early and gets nothing, node:3 gets them after the idle time and finally acknowledges
// them under a second reader with the same consumer name.
TEST_F(MessageReaderTest, UnacknowledgedEntriesPassToAnotherConsumerAfterTheIdleTime) {
  const std::string channel = "service:depot:depot.test.local:process";
  std::vector<ReceivedMessage> taken;
  std::vector<ReceivedMessage> handed_over;
  std::vector<ReceivedMessage> own_pending;
  auto body = [&]() -> asio::awaitable<void> {
    ConsumerGroupMessageReader a(bus(), channel, "service_worker:node:1");
    const ChannelStartIds channels11{{channel, "0"}};
    co_await a.set_channels(channels11);
    auto message5 = event_message(channel, 1);
    co_await bus().send_message(std::move(message5));
    auto message6 = event_message(channel, 2);
    co_await bus().send_message(std::move(message6));
    co_await collect(a, 2, 2, taken);  // not acknowledged

    // Too early for the hand-over: nothing for the other consumer.
    ConsumerGroupMessageReader b(bus(), channel, "service_worker:node:2");
    // Entries pass over only after 300 ms without delivery. This reader gives up after 0.2 s
    // without messages, before the entries have been idle that long.
    b.set_claim_min_idle_ms(300);
    const ChannelStartIds channels12{{channel, "0"}};
    co_await b.set_channels(channels12);
    std::vector<ReceivedMessage> early;
    co_await collect(b, 1, 0.2, early);
    EXPECT_TRUE(early.empty());

    // This pause alone exceeds the 300 ms, so the entries are due for the hand-over however
    // quickly the steps before it ran.
    co_await sleep_for(350ms);
    ConsumerGroupMessageReader c(bus(), channel, "service_worker:node:3");
    c.set_claim_min_idle_ms(300);
    const ChannelStartIds channels13{{channel, "0"}};
    co_await c.set_channels(channels13);
    // Again without acknowledging: the entries are now pending for node:3, which the next reader
    // of that name depends on.
    co_await collect(c, 2, 2, handed_over);

    // From "0" a consumer gets its own pending entries first, then new ones.
    ConsumerGroupMessageReader again(bus(), channel, "service_worker:node:3");
    const ChannelStartIds channels14{{channel, "0"}};
    co_await again.set_channels(channels14);
    const auto executor = co_await asio::this_coro::executor;
    // Three messages: the two pending ones and the one sent after the pause. All are acknowledged,
    // so node:3 ends with nothing pending.
    asio::co_spawn(executor, collect(again, 3, 2, own_pending, true), asio::detached);
    co_await sleep_for(100ms);
    auto message7 = event_message(channel, 3);
    co_await bus().send_message(std::move(message7));
    co_await again.wait_stopped();
  };
  run(body());
  EXPECT_EQ(numbers(taken), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(numbers(handed_over), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(numbers(own_pending), (std::vector<std::int64_t>{1, 2, 3}));
  // The first consumer ended with pending entries and stayed; the others left none behind.
  const auto consumers = client().command("XINFO", "CONSUMERS", bus().channel_stream_key(channel), channel);
  // A consumer is removed when its reader ends with nothing pending. node:1 ended while it still
  // held both entries, so its name remains even though they have since gone to node:3.
  ASSERT_EQ(consumers.elements.size(), 1U);
  // XINFO gives each consumer as a flat list of names and values; element 1 is the value of the
  // first pair, the consumer's name.
  EXPECT_EQ(consumers.elements[0].elements.at(1).str, "service_worker:node:1");
}

// An entry skipped without an acknowledgement would stay pending for the group and be handed on
// again and again, so expired and undecodable entries have to be acknowledged by the reader
// itself, as the handler does not see them.
TEST_F(MessageReaderTest, AConsumerGroupAcknowledgesTheEntriesItSkips) {
  const std::string channel = "service:depot:depot.test.local:jsonrpc";
  auto expired = event_message(channel, 1);
  expired.set("expires", kelm::messagebus::timestamp() - 1);
  bus().sync_send_message(expired);
  client().command("XADD", bus().channel_stream_key(channel), "*", "message", "not msgpack");
  bus().sync_send_message(event_message(channel, 2));
  std::vector<ReceivedMessage> got;
  auto body = [&]() -> asio::awaitable<void> {
    ConsumerGroupMessageReader reader(bus(), channel, "service_worker:node:1");
    const ChannelStartIds channels{{channel, "0"}};
    co_await reader.set_channels(channels);
    co_await collect(reader, 1, 1, got, true);
  };
  run(body());
  EXPECT_EQ(numbers(got), (std::vector<std::int64_t>{2}));
  // Nothing is left pending for the group.
  const auto pending = client().command("XPENDING", bus().channel_stream_key(channel), channel);
  // The summary form of XPENDING begins with the number of pending entries.
  EXPECT_EQ(pending.elements.at(0).integer, 0);
}

// A handler failing on the first entry of a batch of new entries: the reader goes on with the rest
// of the batch, which is pending for it, instead of waiting for newer entries.
TEST_F(MessageReaderTest, AConsumerGroupReadsTheRestOfABatchAfterItsHandlerFailed) {
  const std::string channel = "service:depot:depot.test.local:jsonrpc";
  std::vector<std::int64_t> got;
  auto body = [&]() -> asio::awaitable<void> {
    ConsumerGroupMessageReader reader(bus(), channel, "service_worker:node:1");
    const ChannelStartIds channels{{channel, "0"}};
    co_await reader.set_channels(channels);
    bool failed = false;
    MessageHandler handler = [&](ReceivedMessage& received) -> asio::awaitable<void> {
      // Recorded before the exception, so message 1 counts as seen although its handler failed;
      // the expected result holds it once.
      got.push_back(number_of(received.message));
      if (!failed) {
        failed = true;
        // Only the first call throws. get_messages has to survive this and call the handler again
        // for messages 2 and 3.
        throw kelm::exceptions::ValueError("handler failed");
      }
      if (got.size() == 3) co_await reader.stop(false);
    };
    // The first read finds no pending entries; the next one reads the new entries, all three at once.
    for (int i = 1; i <= 3; ++i) {
      auto message = event_message(channel, i);
      co_await bus().send_message(std::move(message));
    }
    // A reader that turned to newer entries after the failure would find none, run into this 10 s
    // time-out and leave only message 1 in the result.
    co_await reader.get_messages(handler, 10);
  };
  run(body());
  EXPECT_EQ(got, (std::vector<std::int64_t>{1, 2, 3}));
}

// Redis losing its data under a running consumer: the stream and the group are made again, and
// what was sent meanwhile (the stream made again by the send, without group) is read.
TEST_F(MessageReaderTest, AConsumerGroupReaderCreatesItsLostStreamAndGroupAgain) {
  const std::string channel = "service:depot:depot.test.local:jsonrpc";
  const std::string key = bus().channel_stream_key(channel);
  // One way of losing the group: a name for the failure trace and the command that causes it while
  // the reader is running.
  struct Loss {
    const char* name;
    std::function<void()> cause;
  };
  // Deleting the stream takes the group with it, while destroying the group leaves the entries in
  // place. In the second case message 1 is still in the stream, and the new group must not deliver
  // it a second time.
  const std::vector<Loss> losses = {
      {"stream deleted", [&] { client().command("DEL", key); }},
      {"group destroyed", [&] { client().command("XGROUP", "DESTROY", key, channel); }},
  };
  for (const Loss& loss : losses) {
    SCOPED_TRACE(loss.name);
    std::vector<ReceivedMessage> got;
    auto body = [&]() -> asio::awaitable<void> {
      ConsumerGroupMessageReader reader(bus(), channel, "service_worker:node:1");
      const ChannelStartIds channels{{channel, ">"}};
      co_await reader.set_channels(channels);
      const auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, collect(reader, 2, 20, got, true), asio::detached);
      auto first = event_message(channel, 1);
      co_await bus().send_message(std::move(first));
      // Waits up to 10 s (1000 rounds of 10 ms) for message 1, so the loss hits a reader that is
      // already at work.
      for (int i = 0; i < 1000 && got.empty(); ++i) co_await sleep_for(10ms);
      // Lost while the reader waits in its blocking read (or is about to).
      loss.cause();
      // Sent after the loss, when no group may exist. The group must be made again from a position
      // before this entry, or the message would be passed over.
      auto second = event_message(channel, 2);
      co_await bus().send_message(std::move(second));
      co_await reader.wait_stopped();
    };
    run(body());
    EXPECT_EQ(numbers(got), (std::vector<std::int64_t>{1, 2}));
    const auto groups = client().command("XINFO", "GROUPS", key);
    ASSERT_EQ(groups.elements.size(), 1U);
    // Element 1 is the value of the first pair, the group's name; it has to be the channel's name
    // again.
    EXPECT_EQ(groups.elements[0].elements.at(1).str, channel);
  }
}

// The server's clients with `cmd` as their last command.
// The local ports of this process's TCP sockets: tests of other processes share the Redis server,
// and their connections must neither be counted nor killed here.
std::set<std::string> own_tcp_ports() {
  // First the inode numbers of this process's sockets are gathered, then the kernel's TCP tables
  // are searched for them, since those tables list the sockets of other processes too.
  std::set<std::string> inodes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can be closed between the listing and this call; the error code turns that into
    // a skipped entry instead of an exception.
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // Cuts the number out of the link text: "socket:[12345]" has 14 characters, so substr(8, 5)
    // gives "12345".
    if (!error && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::string> ports;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // Columns are split at white space. The two queue sizes are joined by a colon, as are the
      // timer's two values, so each pair reads as one word and the inode is the tenth.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (!inodes.contains(inode)) continue;
      // The port follows the last colon in hexadecimal: a local address ending in ":1F90" gives
      // "8080", the decimal form in which CLIENT LIST shows ports.
      ports.insert(std::to_string(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

// The ids of this process's Redis connections that are running `cmd` now.
std::vector<std::string> clients_running(redis::RedisClient& client, std::string_view cmd) {
  std::vector<std::string> ids;
  const std::string listed = client.command("CLIENT", "LIST").str;
  const std::set<std::string> own_ports = own_tcp_ports();
  std::size_t start = 0;
  while (start < listed.size()) {
    // The last line may lack a newline; find then gives npos, and min turns it into the end of the
    // text.
    const std::size_t end = std::min(listed.find('\n', start), listed.size());
    const std::string_view line(listed.data() + start, end - start);
    start = end + 1;
    // The spaces on both sides make this a match of the whole field, so "xread" does not also find
    // connections running "xreadgroup".
    if (line.find(fmt::format(" cmd={} ", cmd)) == std::string_view::npos) continue;
    // The leading space keeps the search from stopping at "laddr=", the server's own end of the
    // connection.
    const auto addr_at = line.find(" addr=");
    if (addr_at == std::string_view::npos) continue;
    const auto port_end = std::min(line.find(' ', addr_at + 1), line.size());
    // Searching backwards from the end of the field finds the colon before the port even in an
    // IPv6 address, which has colons of its own.
    const auto port_at = line.rfind(':', port_end) + 1;
    if (!own_ports.contains(std::string(line.substr(port_at, port_end - port_at)))) continue;
    const auto id_at = line.find("id=") + 3;
    ids.emplace_back(line.substr(id_at, line.find(' ', id_at) - id_at));
  }
  return ids;
}

TEST_F(MessageReaderTest, ReadersOfOneLoopWaitOnAFewConnectionsAndLeaveNoneBehind) {
  constexpr int kReaders = 300;
  auto redis_client = client();
  std::vector<int> received(kReaders, 0);
  std::size_t waiting_reads = 0;
  run([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<std::unique_ptr<MessageReader>> readers;
    for (int i = 0; i < kReaders; ++i) {
      // Held by pointer because the spawned coroutines keep using the reader while the vector
      // grows and moves its elements.
      auto& reader = *readers.emplace_back(std::make_unique<MessageReader>(bus()));
      const ChannelStartIds channels{{fmt::format("session:reader-{}", i), "$"}};
      co_await reader.set_channels(channels);
      // Takes the index by value, as the loop variable is gone by the time messages arrive, and
      // the counters by reference, as they outlive the whole run.
      MessageHandler count = [&received, i](ReceivedMessage&) -> asio::awaitable<void> {
        ++received[i];
        co_return;
      };
      asio::co_spawn(executor, reader.get_messages(std::move(count)), asio::detached);
    }
    co_await sleep_for(200ms);
    // Measured while all readers are idle, so it shows how many connections 300 waiting readers
    // really occupy.
    waiting_reads = clients_running(redis_client, "xread").size();
    for (int i = 0; i < kReaders; ++i) co_await bus().send_message(event_message(fmt::format("session:reader-{}", i), i));
    // Waits up to 10 s. Only counters at exactly 1 are counted, so a message delivered twice or to
    // the wrong reader keeps the total below 300.
    for (int round = 0; round < 500 && std::count(received.begin(), received.end(), 1) < kReaders; ++round) {
      co_await sleep_for(20ms);
    }
    // Each reader is stopped before the vector destroys it, since its detached get_messages still
    // refers to it.
    for (auto& reader : readers) co_await reader->stop(true);
  }());
  EXPECT_EQ(std::count(received.begin(), received.end(), 1), kReaders);
  // The lower limit proves that the measurement found the blocking reads at all; without it, a
  // count of 0 would pass the check below.
  EXPECT_GE(waiting_reads, 1U);
  EXPECT_LE(waiting_reads, StreamWatch::kMaxConnections);
  // Every blocking read ended with its readers.
  std::size_t left = clients_running(redis_client, "xread").size();
  // The connections may close a little after the readers have stopped, so the count is polled for
  // up to 5 s.
  for (int round = 0; round < 100 && left > 0; ++round) {
    std::this_thread::sleep_for(50ms);
    left = clients_running(redis_client, "xread").size();
  }
  EXPECT_EQ(left, 0U);
}

TEST_F(MessageReaderTest, AConsumerThatLostItsConnectionReadsItsPendingEntriesFirst) {
  // An entry delivered to the consumer while its connection was gone (the reply lost on the way)
  // is pending for it alone: its reader must come back to it, not go on with new entries only.
  const std::string channel = "service:config:jsonrpc";
  const std::string key = bus().channel_stream_key(channel);
  auto redis_client = client();
  std::vector<ReceivedMessage> got;
  run([&]() -> asio::awaitable<void> {
    ConsumerGroupMessageReader reader(bus(), channel, "worker-1");
    // The test has to find exactly one connection blocked in XREADGROUP for this reader, so that
    // it can cut that one.
    reader.set_read_mode(ReadMode::dedicated);
    const ChannelStartIds channels{{channel, "0"}};
    co_await reader.set_channels(channels);
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, collect(reader, 1, 20, got, true), asio::detached);
    std::vector<std::string> blocked;
    // Polls for up to 5 s until the read is blocked; killing earlier would miss the state under
    // test.
    for (int round = 0; round < 500 && blocked.empty(); ++round) {
      co_await sleep_for(10ms);
      blocked = clients_running(redis_client, "xreadgroup");
    }
    EXPECT_EQ(blocked.size(), 1U);
    for (const auto& id : blocked) redis_client.command("CLIENT", "KILL", "ID", id);
    // While the reader waits to read again, the server hands the next entry to its consumer.
    bus().sync_send_message(event_message(channel, 7));
    // Reads under the reader's own consumer name, which makes the entry pending for "worker-1"
    // just as if its reply had been lost. There is no co_await between the kill and this call, so
    // the body does not hand control back to its executor in between.
    const auto delivered = redis_client.command("XREADGROUP", "GROUP", channel, "worker-1", "COUNT", 1, "STREAMS",
                                                key, ">");
    // Confirms that the entry went to this call and not already to the reader, without which the
    // rest would prove nothing.
    EXPECT_EQ(redis::parse_stream_read(delivered).size(), 1U);
    co_await reader.wait_stopped();
  }());
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(number_of(got[0].message), 7);
  // collect acknowledged the entry when the reader came back to it, so nothing remains pending.
  EXPECT_EQ(redis_client.command("XPENDING", key, channel).elements.at(0).integer, 0);
}

}  // namespace
}  // namespace vozarerid::messagebus
