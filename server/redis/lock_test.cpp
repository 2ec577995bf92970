// Named locks against the test server.
#include "server/redis/lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/exceptions/errors.hpp"
#include "common/testing/full_match.hpp"
#include "server/redis/errors.hpp"
#include "server/redis/keys.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::redis {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using kelm::exceptions::LockTimeoutError;

TEST(LockExpiry, RoundsToWholeSecondsAndNeverToZero) {
  struct Case {
    std::optional<double> timeout;
    std::optional<std::int64_t> ms;
  };
  // 1.5 and 2.5 both give 2000 because halves go to the even second. 0.5 and 0.3 round to 0 s and
  // are raised to 1 ms, whereas an explicit 0.0 means no expiry.
  for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt},
                                         {0.0, std::nullopt},
                                         {10.4, 10000},
                                         {10.6, 11000},
                                         {1.5, 2000},
                                         {2.5, 2000},
                                         {0.5, 1},
                                         {0.3, 1},
                                         {43200, 43200000}}) {
    // -1 merely stands for "no time-out" in the failure message.
    EXPECT_EQ(lock_expiry_ms(c.timeout), c.ms) << (c.timeout ? *c.timeout : -1);
  }
}

TEST(LockIdentifier, IsAUuid4) {
  // The fixed 4 is the UUID version, and the [89ab] digit carries the variant bits.
  const char* uuid4 = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  const std::string a = new_lock_identifier();
  EXPECT_TRUE(kelm::testing::full_match(a, uuid4)) << a;
  EXPECT_NE(a, new_lock_identifier());
}

// The locks are made through `redis_`, while `client_` looks at their keys from outside, as
// another process would.
class RedisLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_REDIS();
    prefix_ = testing::use_test_server();
    redis_.emplace(testing::test_access());
    client_.emplace(redis_->client());
  }
  void TearDown() override {
    // The client is missing when SetUp ended early. Otherwise this also removes lock keys that a
    // failed test left behind.
    if (client_) delete_recursively(*client_, prefix_);
  }
  Reply get(const std::string& name) { return client_->command("GET", lock_key(*redis_, name)); }
  // PTTL gives -1 for a key without expiry, which is how the tests below recognise a lock that
  // does not time out.
  std::int64_t pttl(const std::string& name) { return client_->command("PTTL", lock_key(*redis_, name)).integer; }

  std::string prefix_;
  std::optional<RedisAccess> redis_;
  std::optional<RedisClient> client_;
};

TEST_F(RedisLockTest, HolderKeyAndExpiry) {
  EXPECT_EQ(lock_key(*redis_, "app-state"), prefix_ + ":locks:app-state");
  {
    RedisLock lock(*redis_, "app-state");
    EXPECT_EQ(get("app-state").string(), lock.identifier());
    EXPECT_EQ(pttl("app-state"), -1);
  }
  // The lock went out of scope with the block above, so its destructor has deleted the key.
  EXPECT_TRUE(get("app-state").is_nil());
  {
    // 10.4 s is rounded to 10000 ms, and the lower bound leaves a second for the round trips.
    RedisLock lock(*redis_, "timed", 1.0, 10.4);
    EXPECT_GT(pttl("timed"), 9000);
    EXPECT_LE(pttl("timed"), 10000);
  }
  {
    // RedisLock cannot be copied or moved; returning it from redis_lock works because the object
    // is constructed directly in `lock`.
    RedisLock lock = redis_lock(*redis_, "zero", 1.0, 0.0);
    EXPECT_EQ(pttl("zero"), -1);
  }
}

TEST_F(RedisLockTest, SecondHolderTimesOutWithTheMessage) {
  RedisLock first(*redis_, "app-state");
  const auto start = Clock::now();
  try {
    // Attempts come at about 0, 0.5 and 1.0 s; the third finds the deadline passed and throws,
    // which is why the wait below must lie between 1 and 2 s.
    RedisLock second(*redis_, "app-state", 1.0);
    ADD_FAILURE() << "acquired twice";
  } catch (const LockTimeoutError& e) {
    EXPECT_STREQ(e.what(), "Failed to acquire app-state lock in 1.00 seconds");
  }
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(waited, 1.0);
  EXPECT_LT(waited, 2.0);
  // The failed attempts must not have overwritten the holder's identifier.
  EXPECT_EQ(get("app-state").string(), first.identifier());

  // A zero acquire time-out still makes one attempt.
  EXPECT_THROW(RedisLock(*redis_, "app-state", 0.0), LockTimeoutError);
  // With a time-out of 0 the single attempt is enough for a lock that is free.
  RedisLock other(*redis_, "other", 0.0);
}

TEST_F(RedisLockTest, OnlyTheHolderReleases) {
  RedisLock lock(*redis_, "shared");
  // As if the lock had expired and another process had taken it.
  client_->command("SET", lock_key(*redis_, "shared"), "someone-else");
  // The lock still believes it is held and runs the script, which finds a foreign identifier and
  // deletes nothing. No error is raised for it.
  lock.release();
  EXPECT_EQ(get("shared").string(), "someone-else");
}

TEST_F(RedisLockTest, ExpiredLockCanBeTakenAndSubMillisecondTimeoutIsValid) {
  RedisLock first(*redis_, "short", 1.0, 0.3);  // rounds to 0 s: the shortest valid expiry, 1 ms
  // Far longer than the expiry of 1 ms, so the next lock must succeed with its only attempt.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  RedisLock second(*redis_, "short", 0.0);
  EXPECT_EQ(get("short").string(), second.identifier());
  // The first holder lost its lock without noticing; its late release must leave the second
  // holder's key alone.
  first.release();
  EXPECT_EQ(get("short").string(), second.identifier());
}

TEST_F(RedisLockTest, FailureInsideTheScopeReleasesAndPassesOn) {
  EXPECT_THROW(
      {
        RedisLock lock(*redis_, "failing");
        throw std::runtime_error("inside");
      },
      std::runtime_error);
  // The destructor released the lock while the exception was passing through the block.
  EXPECT_TRUE(get("failing").is_nil());
}

TEST_F(RedisLockTest, AsyncLock) {
  std::string seen_identifier;
  // run_async blocks until the coroutine has ended, so the scope can use the test's local
  // variables by reference.
  const int result = testing::run_async(async_redis_lock(*redis_, "async", 1.0, 10.0, [&](const std::string& id) -> asio::awaitable<int> {
    seen_identifier = id;
    AsyncRedisClient client = co_await redis_->async_client();
    // EXPECT works in a coroutine; the ASSERT macros contain a plain return, which a coroutine
    // does not allow.
    EXPECT_EQ((co_await client.command("GET", lock_key(*redis_, "async"))).string(), id);
    co_return 42;
  }));
  EXPECT_EQ(result, 42);
  EXPECT_FALSE(seen_identifier.empty());
  EXPECT_TRUE(get("async").is_nil());

  // The scope's failure is passed on unchanged, after the release.
  EXPECT_THROW(testing::run_async(async_redis_lock(*redis_, "async", 1.0, std::nullopt,
                                                   [](const std::string&) -> asio::awaitable<void> {
                                                     throw std::out_of_range("scope");
                                                     // Never reached, but it makes the lambda a
                                                     // coroutine, so the exception comes out of the
                                                     // co_await and not out of the call itself.
                                                     co_return;
                                                   })),
               std::out_of_range);
  EXPECT_TRUE(get("async").is_nil());

  RedisLock held(*redis_, "async");
  try {
    // With 0.6 s the attempt at 0.5 s is still in time and the one at about 1.0 s gives up. The
    // message states the time-out asked for, not the time spent.
    testing::run_async(async_redis_lock(*redis_, "async", 0.6, std::nullopt,
                                        [](const std::string&) -> asio::awaitable<void> { co_return; }));
    ADD_FAILURE() << "acquired twice";
  } catch (const LockTimeoutError& e) {
    EXPECT_STREQ(e.what(), "Failed to acquire async lock in 0.60 seconds");
  }
  // The scope never ran and nothing was released, so the blocking holder still owns the key.
  EXPECT_EQ(get("async").string(), held.identifier());
}

// Waiting for a lock holds no pooled connection between attempts: on a pool of two, more waiters
// than connections and the holder's release all get their turn within the pool's wait.
TEST_F(RedisLockTest, WaitersShareASmallPoolWithTheHolder) {
  // A changed copy, so the settings the other tests use stay as they are.
  RedisSettings small = *redis_settings();
  small.max_connections = 2;
  small.pool_timeout = 1.0;
  const RedisAccess redis(small);
  // Twice as many waiters as the pool has connections, so they cannot all keep one.
  constexpr int kWaiters = 4;
  int acquired = 0;
  int ended = 0;
  std::vector<std::string> failures;
  testing::run_async([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    // Taken before a waiter starts, so that all of them find the lock held.
    const std::string holder = co_await async_acquire_lock(redis, "small-pool", 1.0, 30.0);
    auto wait_for_lock = [&]() -> asio::awaitable<void> {
      try {
        const std::string id = co_await async_acquire_lock(redis, "small-pool", 10.0, 30.0);
        ++acquired;
        // Each waiter must give the lock back, or the next ones would wait until their own
        // time-out.
        co_await async_release_lock(redis, "small-pool", id);
      } catch (const std::exception& error) {
        // The waiters are spawned detached, which discards their exceptions, so the messages are
        // collected for the check at the end.
        failures.emplace_back(error.what());
      }
      // Counted after success and failure alike; otherwise the loop below would never end.
      ++ended;
    };
    for (int i = 0; i < kWaiters; ++i) asio::co_spawn(executor, wait_for_lock(), asio::detached);
    // Longer than the pool's wait: a waiter that kept its connection would starve the others.
    asio::steady_timer held(executor, std::chrono::milliseconds(2500));
    co_await held.async_wait(asio::use_awaitable);
    try {
      // The release needs a connection within the pool's wait of 1 s while the waiters keep
      // trying. A failure is noted rather than thrown, since leaving this frame now would destroy
      // the lambda the waiters still use.
      co_await async_release_lock(redis, "small-pool", holder);
    } catch (const std::exception& error) {
      failures.emplace_back(error.what());
    }
    // The waiters run in this frame's lambda.
    while (ended < kWaiters) {
      // Waiting on a timer lets the waiters run in between; a loop without a suspension would hold
      // up the thread.
      asio::steady_timer poll(executor, std::chrono::milliseconds(20));
      co_await poll.async_wait(asio::use_awaitable);
    }
  }());
  // Compared with an empty list instead of testing empty(), so that a failure prints the messages.
  EXPECT_EQ(failures, std::vector<std::string>());
  EXPECT_EQ(acquired, kWaiters);
  EXPECT_TRUE(get("small-pool").is_nil());
}

TEST_F(RedisLockTest, DeleteLocks) {
  client_->command("SET", lock_key(*redis_, "one"), "x");
  // Something stored below a lock's key, which must go together with the lock.
  client_->command("SET", lock_key(*redis_, "one") + ":sub", "x");
  client_->command("SET", lock_key(*redis_, "two"), "x");
  client_->command("SET", prefix_ + ":other", "x");
  const std::vector<std::string> names = {"one"};
  delete_locks(*redis_, names);
  // EXISTS counts the keys that are there, so 0 means both are gone.
  EXPECT_EQ(client_->command("EXISTS", lock_key(*redis_, "one"), lock_key(*redis_, "one") + ":sub").integer, 0);
  EXPECT_EQ(client_->command("EXISTS", lock_key(*redis_, "two")).integer, 1);
  // Called without names, this removes all remaining locks, here "two".
  testing::run_async(async_delete_locks(*redis_));
  EXPECT_EQ(client_->command("EXISTS", lock_key(*redis_, "two")).integer, 0);
  // A key beside "locks" under the same prefix is not touched.
  EXPECT_EQ(client_->command("EXISTS", prefix_ + ":other").integer, 1);
}

}  // namespace
}  // namespace vozarerid::redis
