#include "server/messagebus/stream_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/async/sleep.hpp"
#include "server/redis/client.hpp"
#include "server/redis/command.hpp"
#include "server/redis/connection.hpp"
#include "server/redis/operations.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::messagebus {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the server was asked to do by reads and interrupts.
struct ReadCosts {
  int reads = 0;
  int unblocks = 0;
  // Streams named by the reads, summed.
  int streams = 0;
};

// The commands the server runs, as MONITOR shows them ("<time> [<db> <client>] "XREAD" "COUNT"
// ...") from `start` until `stop` returns, with the marker command that ends the watch.
class CommandMonitor {
 public:
  explicit CommandMonitor(const redis::RedisAccess& access) : access_(access) {}

  asio::awaitable<void> start() {
    auto client = co_await access_.async_client();
    connection_ = std::make_shared<redis::Connection>(co_await asio::this_coro::executor,
                                                      std::make_shared<redis::ConnectionParams>(client.params()));
    co_await redis::ops::call(*connection_, redis::Command("MONITOR"));
  }

  asio::awaitable<ReadCosts> stop() {
    auto client = co_await access_.async_client();
    co_await client.command("ECHO", "end-of-watch");
    ReadCosts found;
    for (bool ended = false; !ended;) {
      std::vector<redis::Reply> lines;
      co_await connection_->receive(lines);
      for (const auto& line : lines) {
        const std::string_view text = line.str;
        const auto command = text.find("] \"");
        if (command == std::string_view::npos) continue;
        if (text.find("\"end-of-watch\"") != std::string_view::npos) ended = true;
        if (text.substr(command + 2).starts_with("\"XREAD\"")) {
          ++found.reads;
          // XREAD COUNT <n> BLOCK <ms> STREAMS <keys...> <ids...>: two quotes per argument.
          const auto quotes = std::count(text.begin() + static_cast<std::ptrdiff_t>(command), text.end(), '"');
          found.streams += static_cast<int>((quotes / 2 - 6) / 2);
        } else if (text.substr(command + 2).starts_with("\"CLIENT\" \"UNBLOCK\"")) {
          ++found.unblocks;
        }
      }
    }
    connection_->cancel();
    co_return found;
  }

 private:
  redis::RedisAccess access_;
  std::shared_ptr<redis::Connection> connection_;
};

// A watch on a redis-server of the test's own.
class StreamWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_REDIS();
    server_.start();
    redis::RedisSettings settings;
    settings.internal_url = server_.url();
    settings.prefix = "watchtest";
    access_.emplace(settings);
  }

  static std::string key(const std::string& name) { return "watchtest:" + name; }

  // Once `reads` reads block in the server.
  asio::awaitable<void> settle(std::size_t reads) {
    auto client = co_await access_->async_client();
    for (int round = 0; round < 5000; ++round) {
      const std::string info = (co_await client.command("INFO", "clients")).str;
      const auto at = info.find("blocked_clients:") + 16;
      if (std::stoul(info.substr(at, info.find('\r', at) - at)) == reads) co_return;
      co_await kelm::async::sleep_for(1ms);
    }
    ADD_FAILURE() << "the reads did not settle";
  }

  redis::testing::ExtraRedisServer server_;
  std::optional<redis::RedisAccess> access_;
};

TEST_F(StreamWatchTest, FollowingAndLeavingAStreamCostsTheSameWhateverElseIsFollowed) {
  constexpr int kFollowed = 1000;
  constexpr int kCycles = 20;
  ReadCosts cycles;
  bool woken = false;
  bool extra_woken = false;
  std::size_t delivered = 0;
  // The streams fill groups of the size of a read, each blocking on its own connection.
  const std::size_t groups = (kFollowed + 1 + StreamWatch::kStreamsPerRead - 1) / StreamWatch::kStreamsPerRead;
  std::size_t connections = 0;
  redis::testing::run_async([&]() -> asio::awaitable<void> {
    auto watch = co_await StreamWatch::of(*access_);
    StreamWatch::Follower many(watch, [&woken] { woken = true; });
    for (int i = 0; i < kFollowed; ++i) co_await many.follow(key(fmt::format("agent-{}", i)), "0-0");
    co_await many.follow(key("shared"), "0-0");
    co_await settle(groups);
    connections = watch->connection_count();
    CommandMonitor monitor(*access_);
    co_await monitor.start();
    {
      // An agent that comes and goes: its own stream and one that others follow too.
      StreamWatch::Follower one(watch, [] {});
      for (int i = 0; i < kCycles; ++i) {
        const std::string extra = key(fmt::format("extra-{}", i));
        co_await one.follow(extra, "0-0");
        co_await one.follow(key("shared"), "0-0");
        one.unfollow(extra);
        one.unfollow(key("shared"));
        co_await settle(groups);
      }
    }
    cycles = co_await monitor.stop();
    // After all that regrouping, entries still reach the old streams' followers and a new one's.
    StreamWatch::Follower late(watch, [&extra_woken] { extra_woken = true; });
    co_await late.follow(key("late"), "0-0");
    co_await settle(groups);
    auto client = co_await access_->async_client();
    co_await client.command("XADD", key("agent-999"), "*", "message", "m");
    co_await client.command("XADD", key("late"), "*", "message", "m");
    for (int round = 0; round < 2000 && !(woken && extra_woken); ++round) co_await kelm::async::sleep_for(1ms);
    if (const auto caught = many.catch_up(key("agent-999"), "0-0"); caught.batch) delivered += caught.batch->entries.size();
    if (const auto caught = late.catch_up(key("late"), "0-0"); caught.batch) delivered += caught.batch->entries.size();
  }());
  // Each cycle interrupts and reads again one bounded set of streams, never all of them.
  EXPECT_EQ(connections, groups);
  EXPECT_LE(cycles.reads, kCycles);
  EXPECT_LE(cycles.unblocks, kCycles);
  EXPECT_LE(cycles.streams, kCycles * static_cast<int>(StreamWatch::kStreamsPerRead + 1));
  EXPECT_TRUE(woken);
  EXPECT_TRUE(extra_woken);
  EXPECT_EQ(delivered, 2U);
}

}  // namespace
}  // namespace vozarerid::messagebus
