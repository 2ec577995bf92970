/*
 * Exercises the result cache through functions that count or record their own runs, so a hit shows
 * up as a run that did not happen. The tests cover eviction order, the default capacity, how keys
 * are formed from maps, lists and kinds of value, and a cache that keeps nothing.
 */
#include "common/utils/frozen_lru_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelm::utils {
namespace {

using types::List;
using types::Map;
using types::Value;

TEST(FrozenLruCache, EvictsTheLeastRecentlyUsed) {
  std::vector<std::string> computed;
  auto cached = frozen_lru_cache(
      [&](const std::string& name) {
        computed.push_back(name);
        return name + "!";
      },
      2);
  EXPECT_EQ(cached("a"), "a!");
  EXPECT_EQ(cached("b"), "b!");
  EXPECT_EQ(cached("a"), "a!");  // hit: a is now the most recent
  EXPECT_EQ(cached("c"), "c!");  // full: b goes
  // The second hit. It moves a ahead of c, which is why computing b again pushes out c and not a.
  EXPECT_EQ(cached("a"), "a!");
  EXPECT_EQ(cached("b"), "b!");  // computed again; c goes
  EXPECT_EQ(cached("c"), "c!");
  EXPECT_EQ(computed, (std::vector<std::string>{"a", "b", "c", "b", "c"}));
  // Seven calls in all: the third and fifth are hits, the other five ran the function.
  EXPECT_EQ(cached.cache_info(), (CacheInfo{.hits = 2, .misses = 5, .maxsize = 2, .currsize = 2}));

  cached.cache_clear();
  EXPECT_EQ(cached.cache_info(), (CacheInfo{.hits = 0, .misses = 0, .maxsize = 2, .currsize = 0}));
  cached("a");
  EXPECT_EQ(computed.back(), "a");
}

TEST(FrozenLruCache, DefaultCapacityIs128) {
  int calls = 0;
  auto cached = frozen_lru_cache([&](std::int64_t n) {
    ++calls;
    return n * 2;
  });
  EXPECT_EQ(cached.cache_info().maxsize, 128u);
  // 129 distinct arguments for 128 places, so storing 128 drops 0.
  for (int i = 0; i < 129; ++i) cached(i);
  EXPECT_EQ(cached.cache_info().currsize, 128u);
  cached(128);
  cached(0);  // the first one was dropped
  // 129 runs from the loop, none for 128, which is still held, and one more for 0.
  EXPECT_EQ(calls, 130);
}

TEST(FrozenLruCache, EqualMapsInAnotherOrderHitTheSameEntry) {
  int calls = 0;
  auto cached = frozen_lru_cache([&](const Map& options, const List& items) {
    ++calls;
    return static_cast<std::int64_t>(options.size() + items.size());
  });
  const Map one{{"b", 1}, {"a", Map{{"y", 2}, {"x", List{1, 2}}}}};
  const Map same{{"a", Map{{"x", List{1, 2}}, {"y", 2}}}, {"b", 1}};
  EXPECT_EQ(cached(one, List{1, "x"}), 4);
  EXPECT_EQ(cached(same, List{1, "x"}), 4);
  EXPECT_EQ(calls, 1);
  cached(same, List{"x", 1});  // list order matters
  // The first map lacks the "a" entry here, so this is the third distinct key.
  cached(Map{{"b", 1}}, List{1, "x"});
  EXPECT_EQ(calls, 3);
}

TEST(FrozenLruCache, ArgumentsKeepTheirKind) {
  std::vector<Value> received;
  auto cached = frozen_lru_cache([&](const Value& value) {
    received.push_back(value);
    return types::repr(value);
  });
  EXPECT_EQ(cached(Value("true")), "'true'");
  EXPECT_EQ(cached(Value(true)), "True");
  EXPECT_EQ(cached(Value("[1]")), "'[1]'");
  EXPECT_EQ(cached(Value(List{1})), "[1]");
  EXPECT_EQ(cached(Value(1)), "1");
  EXPECT_EQ(cached(Value("1")), "'1'");
  EXPECT_EQ(cached(Value(nullptr)), "None");
  // All seven calls reached the function, so no two of these values share a key.
  ASSERT_EQ(received.size(), 7u);
  EXPECT_TRUE(received[0].is_string());
  EXPECT_EQ(received[0].as_string(), "true");
}

TEST(FrozenLruCache, CapacityZeroNeverStores) {
  int calls = 0;
  auto cached = frozen_lru_cache([&](int n) { return ++calls + n; }, 0);
  cached(1);
  cached(1);
  // With capacity 0 nothing is stored, so the repeated argument runs the function again.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(cached.cache_info().currsize, 0u);
}

}  // namespace
}  // namespace kelm::utils
