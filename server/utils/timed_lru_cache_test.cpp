/*
 * Checks when the timed cache computes again, by counting the calls of the wrapped function. The
 * first test moves a clock of its own instead of sleeping, and the second covers the size limit
 * and clearing by hand.
 */
#include "server/utils/timed_lru_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vozarerid::utils {
namespace {

using namespace std::chrono_literals;

TEST(TimedLruCacheTest, ClearedAsAWholeOnTheFirstCallAfterTheDeadline) {
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  int computed = 0;
  // The clock lambda captures `now` by reference, so adding to `now` moves the cache's time.
  auto cache = timed_lru_cache(
      [&](const std::string& address) {
        ++computed;
        return address.size();
      },
      1s, 128, [&] { return now; });

  EXPECT_EQ(cache("10.1.1.1"), 8u);
  EXPECT_EQ(cache("10.1.1.1"), 8u);
  EXPECT_EQ(computed, 1);
  now += 1s;  // at the deadline: still served from the cache
  EXPECT_EQ(cache("10.1.1.1"), 8u);
  EXPECT_EQ(computed, 1);
  now += 1ms;  // past it: cleared, recomputed, new deadline one second later
  EXPECT_EQ(cache("10.1.1.1"), 8u);
  EXPECT_EQ(computed, 2);
  now += 900ms;
  EXPECT_EQ(cache("10.1.1.1"), 8u);
  EXPECT_EQ(computed, 2);
  EXPECT_EQ(cache.cache_info().currsize, 1u);
}

TEST(TimedLruCacheTest, HoldsAtMostMaxsizeResultsAndOffersClearing) {
  int computed = 0;
  auto cache = timed_lru_cache(
      [&](int value) {
        ++computed;
        return value * 2;
      },
      900s, 2);
  cache(1);
  cache(2);
  cache(3);  // evicts 1
  cache(3);
  // One hit, from the second cache(3), three misses, and two results held.
  EXPECT_EQ(cache.cache_info(), (kelm::utils::CacheInfo{1, 3, 2, 2}));
  cache(1);
  // 1 was evicted, so asking again computes a fourth time.
  EXPECT_EQ(computed, 4);
  cache.cache_clear();
  EXPECT_EQ(cache.cache_info().currsize, 0u);
}

}  // namespace
}  // namespace vozarerid::utils
