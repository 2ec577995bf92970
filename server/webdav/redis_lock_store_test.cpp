/*
 * Exercises the lock store through its public calls and, over a separate test client, checks the
 * raw keys it leaves in Redis. One test races eight stores for the same resource. The other
 * follows a single lock through grant, refresh, lost key and removal, so its steps depend on each
 * other and must keep their order.
 */
#include "server/webdav/redis_lock_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/redis/test_support.hpp"

namespace vozarerid::webdav {
namespace {

class RedisLockStoreTest : public redis::testing::PrefixedRedisTest {
 protected:
  static DavLock lock_of(std::string token, std::string root, std::uint64_t seconds = 600) {
    return DavLock{.token = std::move(token), .root = std::move(root), .owner = "<D:href>me</D:href>", .seconds = seconds};
  }
  // Stands in for the engine's conflict check: an equal root is a clash, whatever the depth or
  // exclusivity of the locks.
  static bool clashes_at(const std::vector<DavLock>& live, std::string_view root) {
    return std::any_of(live.begin(), live.end(), [root](const DavLock& lock) { return lock.root == root; });
  }
  std::int64_t pttl(const std::string& key) { return redis::testing::test_client().command("PTTL", key).as_int(); }
};

// Stores of many workers racing for the same lock: exactly one gets it.
TEST_F(RedisLockStoreTest, ClashingLocksOneWins) {
  std::atomic<int> granted = 0;
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    // Each thread builds its own store, so the stores can agree only through Redis. `i` is copied
    // because the loop changes it while the threads run.
    workers.emplace_back([&, i] {
      RedisLockStore store(redis::testing::test_access(), "/workbench");
      if (store.add(lock_of("opaquelocktoken:" + std::to_string(i), "/f"),
                    [](const std::vector<DavLock>& live) { return clashes_at(live, "/f"); })) {
        ++granted;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(granted, 1);
  EXPECT_EQ(RedisLockStore(redis::testing::test_access(), "/workbench").live().size(), 1U);
}

TEST_F(RedisLockStoreTest, TimeOutsAreTheKeysLifetimes) {
  RedisLockStore store(redis::testing::test_access(), "/depot");
  const DavLock lock = lock_of("opaquelocktoken:a", "/dir", 60);
  ASSERT_TRUE(store.add(lock, [](const auto&) { return false; }));
  EXPECT_EQ(store.live(), std::vector<DavLock>{lock});
  const std::string key = store.index_key() + ":opaquelocktoken:a";
  // Ten seconds of slack for a slow run; a key without a time-out would give -1 and fail here too.
  EXPECT_GT(pttl(key), 50000);
  EXPECT_LE(pttl(key), 60000);
  EXPECT_GE(pttl(store.index_key()), pttl(key));
  // A refresh gives the lock, and the set that lists it, the new time-out.
  const auto refreshed = store.refresh("opaquelocktoken:a", 3600);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->seconds, 3600U);
  EXPECT_GT(pttl(key), 3500000);
  EXPECT_GT(pttl(store.index_key()), 3500000);
  // A lock whose key has gone is gone, and its token leaves the set.
  redis::testing::test_client().command("DEL", key);
  EXPECT_EQ(store.live(), std::vector<DavLock>{});
  // The set is empty only because the `live` call above dropped the orphaned token.
  EXPECT_EQ(redis::testing::test_client().command("SCARD", store.index_key()).as_int(), 0);
  EXPECT_FALSE(store.refresh("opaquelocktoken:a", 60));
  ASSERT_TRUE(store.add(lock, [](const auto&) { return false; }));
  store.remove("opaquelocktoken:a");
  EXPECT_EQ(store.live(), std::vector<DavLock>{});
  // PTTL answers -2 for a key that does not exist.
  EXPECT_EQ(pttl(key), -2);
}

}  // namespace
}  // namespace vozarerid::webdav
