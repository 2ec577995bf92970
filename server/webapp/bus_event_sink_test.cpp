/*
 * Runs the sink against a real Redis server that the tests starve of memory or stop, and checks
 * which events arrive, in which order, and which are given up. Refusals are provoked from outside,
 * so both the direct send and the sink's own retrying thread are exercised. What that thread does
 * is awaited by polling with a generous limit, while effects of `send` itself are checked right
 * after the call.
 */
#include "server/webapp/bus_event_sink.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/levels.hpp"
#include "common/testing/eventually.hpp"
#include "common/testing/log_capture.hpp"
#include "server/messagebus/test_support.hpp"
#include "server/redis/lost_change_events.hpp"
#include "server/redis/streams.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::webapp {
namespace {

using namespace std::chrono_literals;
using kelm::testing::eventually;
using messagebus::testing::event_message;

// A sink on a redis-server of the test's own, whose memory limit and life the test sets.
class BusEventSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_REDIS();
    server_.start();
    redis::RedisSettings settings;
    settings.internal_url = server_.url();
    settings.prefix = "sinktest";
    // Built here and not in the constructor, because the settings take their URL from the server
    // started above.
    access_.emplace(settings);
  }

  messagebus::Transport bus() const { return messagebus::Transport(*access_); }
  redis::RedisClient client() const { return access_->client(); }
  // Every write is refused ("OOM command not allowed") while the limit is below the memory in use.
  void limit_memory(const std::string& bytes) { client().command("CONFIG", "SET", "maxmemory", bytes); }
  // Reads the whole stream of the channel, oldest entry first. The message is the value of the
  // entry's first field, and its number shows which event it was.
  std::vector<int> numbers(const std::string& channel) const {
    std::vector<int> found;
    const auto reply = client().command("XRANGE", bus().channel_stream_key(channel), "-", "+");
    for (const auto& entry : redis::parse_stream_entries(reply)) {
      found.push_back(static_cast<int>(
          messagebus::testing::number_of(kelm::messagebus::Message::from_msgpack(entry.fields.front().second))));
    }
    return found;
  }

  redis::testing::ExtraRedisServer server_{{"--maxmemory-policy", "noeviction"}};
  std::optional<redis::RedisAccess> access_;
};

TEST_F(BusEventSinkTest, RefusedEventsAreSentAgainInTheirOrderOnceRedisTakesThem) {
  BusEventSink sink(bus());
  sink.send(event_message("host:a.example.org", 1));
  limit_memory("1");
  sink.send(event_message("host:a.example.org", 2));
  sink.send(event_message("host:a.example.org", 3));
  // Event 2 waits because Redis refused it, event 3 because the queue was no longer empty or was
  // refused as well.
  EXPECT_EQ(sink.waiting_events(), 2u);
  limit_memory("0");
  // The retrying thread may or may not have emptied the queue by now. Event 4 then either joins
  // its end or goes out directly, and the order is 1, 2, 3, 4 in both cases.
  sink.send(event_message("host:a.example.org", 4));
  ASSERT_TRUE(eventually([&] { return sink.waiting_events() == 0; }, 30s));
  EXPECT_EQ(numbers("host:a.example.org"), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(sink.dropped_events(), 0u);
}

TEST_F(BusEventSinkTest, AnEventOfAMomentarilyUnreachableRedisArrives) {
  BusEventSink sink(bus());
  sink.send(event_message("host:b.example.org", 1));
  server_.stop();
  sink.send(event_message("host:b.example.org", 2));
  // A failed connection is handled like a refused write: the event is queued and `send` returns
  // normally.
  EXPECT_EQ(sink.waiting_events(), 1u);
  server_.start();
  ASSERT_TRUE(eventually([&] { return sink.waiting_events() == 0; }, 30s));
  // The server kept nothing: only the event sent after its restart is there.
  EXPECT_EQ(numbers("host:b.example.org"), (std::vector<int>{2}));
  EXPECT_EQ(sink.dropped_events(), 0u);
}

TEST_F(BusEventSinkTest, EventsGivenUpAreCountedAndLoggedWithTheirChannel) {
  kelm::testing::LogCapture logs("vozarerid.messagebus.events");
  BusEventSink::Limits limits;
  limits.retry_for = 200ms;
  limits.max_waiting = 2;
  BusEventSink sink(bus(), limits);
  limit_memory("1");
  sink.send(event_message("host:c.example.org", 1));
  sink.send(event_message("host:d.example.org", 2));
  // The queue is full: given up at once.
  sink.send(event_message("host:e.example.org", 3));
  // Events 1 and 2 fill the queue of two, so event 3 is given up inside `send`, and the count is
  // already 1 when that returns.
  EXPECT_EQ(sink.dropped_events(), 1u);
  // The other two are given up at the first failed attempt after their 200 ms have passed, which
  // takes the count from 1 to 3.
  ASSERT_TRUE(eventually([&] { return sink.dropped_events() == 3; }, 30s));
  // Expired events leave the queue before they are counted, so a count of 3 implies an empty
  // queue.
  EXPECT_EQ(sink.waiting_events(), 0u);
  std::vector<std::string> given_up;
  for (const auto& record : logs.at_least(kelm::logging::ERROR)) given_up.push_back(record.message);
  // Each line is logged before the count rises, so all three are present here. Their order is that
  // of giving up: the event the full queue refused, then the two expired ones, oldest first.
  ASSERT_EQ(given_up.size(), 3u);
  EXPECT_TRUE(given_up[0].starts_with("Change event for channel 'host:e.example.org' given up (1 given up so far)"))
      << given_up[0];
  EXPECT_TRUE(given_up[1].starts_with("Change event for channel 'host:c.example.org' given up (2 given up so far): "))
      << given_up[1];
  // The reason in the line is the error text of the latest failed attempt, here the one Redis
  // gives for its memory limit.
  EXPECT_NE(given_up[1].find("OOM"), std::string::npos) << given_up[1];
  EXPECT_TRUE(given_up[2].starts_with("Change event for channel 'host:d.example.org' given up (3 given up so far)"));
  limit_memory("0");
  EXPECT_TRUE(numbers("host:c.example.org").empty());
}

TEST_F(BusEventSinkTest, EventsGivenUpAreAddedToTheDaemonsCountOnceRedisTakesWritesAgain) {
  BusEventSink::Limits limits;
  limits.retry_for = 200ms;
  BusEventSink sink(bus(), limits);
  const std::string key = redis::lost_change_events_key(*access_);
  const auto recorded = [&] {
    auto redis = client();
    return redis::read_lost_change_events(redis, key);
  };
  // Taken before the first loss, as the lower bound for the recorded time in whole seconds.
  const auto before = static_cast<std::int64_t>(std::time(nullptr));
  limit_memory("1");
  sink.send(event_message("host:f.example.org", 1));
  sink.send(event_message("host:g.example.org", 2));
  ASSERT_TRUE(eventually([&] { return sink.dropped_events() == 2; }, 30s));
  // Refused as the events were: the sink keeps the number.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(recorded().count, 0u);
  limit_memory("0");
  // No further event is sent: the retrying thread keeps trying to report its two losses until
  // Redis accepts them.
  ASSERT_TRUE(eventually([&] { return recorded().count == 2; }, 30s));
  EXPECT_GE(recorded().since, before);
  EXPECT_LE(recorded().since, static_cast<std::int64_t>(std::time(nullptr)));

  // Another sink (another worker) adds to the same count; the time of the first loss stays.
  const std::int64_t since = recorded().since;
  // With no room to wait, a refused event is given up within `send`, so the count below needs no
  // polling.
  limits.max_waiting = 0;
  BusEventSink other(bus(), limits);
  limit_memory("1");
  other.send(event_message("host:h.example.org", 3));
  EXPECT_EQ(other.dropped_events(), 1u);
  limit_memory("0");
  // The 2 losses of the first sink and the 1 of this sink make 3, which shows that the number is
  // added and not overwritten.
  ASSERT_TRUE(eventually([&] { return recorded().count == 3; }, 30s));
  EXPECT_EQ(recorded().since, since);
}

}  // namespace
}  // namespace vozarerid::webapp
