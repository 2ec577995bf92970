/*
 * Runs the channel clean-up against a Redis server filled with one sample key per case and checks
 * which keys are left. The fixture writes streams, info hashes and a connection counter before
 * each test. A test then awaits a full or periodic pass through run() and compares the sorted key
 * names, or looks at single keys. Whether a channel stays depends on its name, its info hash, the
 * age of its entries and the host list handed in, so changing a sample usually changes several
 * expectations.
 */
#include "server/messagebus/cleanup.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "server/messagebus/redis_transport.hpp"
#include "server/messagebus/test_support.hpp"

namespace vozarerid::messagebus {
namespace {

namespace asio = boost::asio;

class CleanupTest : public testing::BusRedisTest {
 protected:
  void SetUp() override {
    testing::BusRedisTest::SetUp();
    // A skip raised in the base set-up only returns from that function, so without this check the
    // code below would still run.
    if (IsSkipped()) return;
    auto c = client();
    const auto now = std::to_string(kelm::messagebus::timestamp());
    stream("session:2a0b7e53-1c44-4d5b-9f6a-6c2b8f6e0a11", {{"owner-id", "user:admin"}});
    stream("service_worker:node:1");
    stream("service_node:node");
    // Missing from hosts(), so it goes in both modes when that list is passed; its reader count
    // does not protect it.
    stream("host:gone.test.local", {{"reader-count", "1"}});
    stream("host:client.test.local:terminal", {{"reader-count", "3"}, {"last-delivered-id", now + "-0"}});
    // Its last delivered id reads as 1000 ms after the epoch, far beyond the idle limit. The host
    // itself is listed in hosts(), so only the idle check of a full pass can remove it.
    stream("host:old.test.local", {{"last-delivered-id", "1000-0"}});
    stream("user:admin");
    // Has an info hash but no last-delivered-id. The idle check treats that nil as not idle, so a
    // full pass keeps the channel and only resets its count.
    stream("event:test", {{"reader-count", "2"}});
    stream("other:x");
    // An info hash without a stream, which counts as orphaned.
    c.command("HSET", bus().channel_stream_key("user:nobody") + ":info", "reader-count", "1");
    // Entries older than 300 s in a service channel, and a fresh one.
    const std::string service = bus().channel_stream_key("service:depot:depot.test.local:jsonrpc");
    // The ids 1-0 to 5-0 have to be written before the "*" entry, because Redis rejects an id that
    // is not greater than the newest one in the stream.
    for (int i = 1; i <= 5; ++i) c.command("XADD", service, std::to_string(i) + "-0", "message", "x");
    c.command("XADD", service, "*", "message", "x");
    c.command("HSET", bus().key_prefix() + ":connections:users:admin", "websocket_count", 1);
  }

  redis::RedisClient client() { return redis::testing::test_client(); }

  // With an empty info list no hash is written at all, which is itself a case: a full pass removes
  // user:admin for lacking one.
  void stream(const std::string& channel, std::vector<std::pair<std::string, std::string>> info = {}) {
    auto c = client();
    c.command("XADD", bus().channel_stream_key(channel), "*", "message", "x");
    for (const auto& [field, value] : info) c.command("HSET", bus().channel_stream_key(channel) + ":info", field, value);
  }

  // The channel keys left, without the prefix.
  std::vector<std::string> keys() {
    // Scan order is arbitrary, so the names are sorted and expected lists must be written in
    // sorted order too. Connection counters are listed beside the channels, which is why the
    // "channels:" part stays in the names.
    std::vector<std::string> names;
    const std::string prefix = bus().key_prefix() + ":";
    for (const auto& key : client().scan_keys(prefix_ + ":*")) names.push_back(key.substr(prefix.size()));
    std::sort(names.begin(), names.end());
    return names;
  }

  static HostIdsFunction hosts() {
    return []() -> asio::awaitable<std::vector<std::string>> {
      co_return std::vector<std::string>{"client.test.local", "old.test.local", "depot.test.local"};
    };
  }
};

// Worker, node and session channels are deleted by kind, however fresh they are. Of the rest,
// host:old goes as idle and user:admin for lack of an info hash, while the two channels left with
// a hash have their counts set from 2 and 3 to 0.
TEST_F(CleanupTest, FullCleanUpAtManagerStart) {
  run(messagebus_cleanup(bus(), true, hosts()));
  EXPECT_EQ(keys(), (std::vector<std::string>{
                        "channels:event:test",
                        "channels:event:test:info",
                        "channels:host:client.test.local:terminal",
                        "channels:host:client.test.local:terminal:info",
                        "channels:service:depot:depot.test.local:jsonrpc",
                    }));
  auto c = client();
  EXPECT_EQ(c.command("HGET", bus().channel_stream_key("event:test") + ":info", "reader-count").str, "0");
  EXPECT_EQ(c.command("HGET", bus().channel_stream_key("host:client.test.local:terminal") + ":info", "reader-count").str,
            "0");
}

// Calls cleanup_channels directly because messagebus_cleanup always trims approximately. Of the
// six entries, the ids 1-0 to 5-0 lie below the minimum id and only the fresh one stays, hence
// length 1. This relies on a server that supports MINID, as trimming by length ignores age.
TEST_F(CleanupTest, ExactTrimDropsEntriesOlderThanTheMaximumAge) {
  // Approximate trimming removes whole nodes of a stream only, so a short stream needs the exact form.
  run(cleanup_channels(bus(), false, false, hosts()));
  EXPECT_EQ(client().command("XLEN", bus().channel_stream_key("service:depot:depot.test.local:jsonrpc")).integer, 1);
}

// The session channel has an info hash without a reader count, which the script reads as 0
// readers; its fresh entry alone keeps it.
TEST_F(CleanupTest, PeriodicCleanUpKeepsLiveChannelsAndCounters) {
  run(messagebus_cleanup(bus(), false, hosts()));
  EXPECT_EQ(keys(), (std::vector<std::string>{
                        "channels:event:test",
                        "channels:event:test:info",
                        "channels:host:client.test.local:terminal",
                        "channels:host:client.test.local:terminal:info",
                        "channels:host:old.test.local",
                        "channels:host:old.test.local:info",
                        "channels:service:depot:depot.test.local:jsonrpc",
                        "channels:service_node:node",
                        "channels:service_worker:node:1",
                        "channels:session:2a0b7e53-1c44-4d5b-9f6a-6c2b8f6e0a11",
                        "channels:session:2a0b7e53-1c44-4d5b-9f6a-6c2b8f6e0a11:info",
                        "channels:user:admin",
                        "connections:users:admin",
                    }));
  EXPECT_EQ(client().command("HGET", bus().channel_stream_key("event:test") + ":info", "reader-count").str, "2");
}

// The service channels of a server whose host id is no fully qualified name stay with their
// consumer groups; a service channel of no known kind goes.
TEST_F(CleanupTest, ServiceChannelsOfAnUnqualifiedHostIdStay) {
  auto c = client();
  const std::string live = bus().channel_stream_key("service:depot:vm:jsonrpc");
  // MKSTREAM creates the stream without any entry, so the channel has to survive on its name
  // alone. Deleting the key would delete the consumer group with it.
  c.command("XGROUP", "CREATE", live, "service:depot:vm:jsonrpc", "0", "MKSTREAM");
  stream("service:depot:vm:nothing");
  // Both passes work on the same data, so the full one starts from what the periodic one left.
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "full" : "periodic");
    run(messagebus_cleanup(bus(), full, hosts()));
    const auto left = keys();
    EXPECT_NE(std::find(left.begin(), left.end(), "channels:service:depot:vm:jsonrpc"), left.end());
    EXPECT_EQ(std::find(left.begin(), left.end(), "channels:service:depot:vm:nothing"), left.end());
    EXPECT_EQ(c.command("XINFO", "GROUPS", live).elements.size(), 1U);
  }
}

// A connection that died with its worker, or an answer written after its session channel was
// deleted, leaves session channels nobody reads; they go once their newest entry is old.
TEST_F(CleanupTest, PeriodicCleanUpRemovesOldSessionChannelsThatNobodyReads) {
  const std::string unread = "session:00000000-0000-4000-8000-000000000001";
  const std::string orphan = "session:00000000-0000-4000-8000-000000000002";
  const std::string read = "session:00000000-0000-4000-8000-000000000003";
  auto c = client();
  // Id 1000-0 dates the only entry to one second after the epoch, so age never saves these three
  // channels and the reader count alone decides.
  for (const auto& channel : {unread, orphan, read}) c.command("XADD", bus().channel_stream_key(channel), "1000-0", "message", "x");
  c.command("HSET", bus().channel_stream_key(unread) + ":info", "reader-count", "0", "owner-id", "host:c.test.local");
  c.command("HSET", bus().channel_stream_key(read) + ":info", "reader-count", "1");
  // Has to be the periodic form, since a full pass deletes every session channel before reader
  // counts are looked at.
  run(messagebus_cleanup(bus(), false, hosts()));
  const auto left = keys();
  const auto kept = [&left](const std::string& key) { return std::find(left.begin(), left.end(), key) != left.end(); };
  EXPECT_FALSE(kept("channels:" + unread));
  EXPECT_FALSE(kept("channels:" + unread + ":info"));
  EXPECT_FALSE(kept("channels:" + orphan));
  EXPECT_TRUE(kept("channels:" + read));
  EXPECT_TRUE(kept("channels:" + read + ":info"));
  // Fresh and unread (just made, its reader not started yet): kept.
  EXPECT_TRUE(kept("channels:session:2a0b7e53-1c44-4d5b-9f6a-6c2b8f6e0a11"));
}

// An empty function turns off only the comparison with known hosts; the name check still runs and
// removes other:x.
TEST_F(CleanupTest, WithoutHostListHostChannelsAreKept) {
  run(messagebus_cleanup(bus(), false));
  const auto left = keys();
  EXPECT_NE(std::find(left.begin(), left.end(), "channels:host:gone.test.local"), left.end());
  EXPECT_EQ(std::find(left.begin(), left.end(), "channels:other:x"), left.end());
}

}  // namespace
}  // namespace vozarerid::messagebus
