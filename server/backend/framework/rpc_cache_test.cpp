/*
 * Pins down the cache on two levels: the key format, checked without a server, and the stored
 * entries, checked against a test Redis, first through the cache itself and then through a method
 * registry that reads, stores and clears around its handlers. The registry tests count handler
 * runs: a count that stays put means the answer came from the cache. The entry counts then show
 * what was stored or cleared. Entries live under a test prefix that the fixture cleans up after
 * each test.
 */
#include "server/backend/framework/rpc_cache.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "common/exceptions/errors.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/redis/keys.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::backend::rpc {
namespace {

class RpcCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_REDIS();
    prefix_ = redis::testing::use_test_server();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp ended early; the prefix is then still empty and
    // there is nothing to delete.
    if (!prefix_.empty()) redis::testing::delete_test_keys(prefix_);
  }
  std::string prefix_;
  RpcCache cache_;
};

TEST(RpcCacheKeyTest, KeysDigestThePositionalAndSortedKeywordArguments) {
  redis::RedisSettings settings;
  settings.prefix = "vozarerid";
  redis::set_redis_settings(settings);
  // Even a call without arguments hashes two encodings, an empty array and an empty map.
  EXPECT_EQ(RpcCache::redis_key_for_params("product_ordering", {}, {}),
            "vozarerid:rpccache:product_ordering:9b927cc639a38c6613d9fe8f38239b95989618f27c4a62bb14e402a7dc641475");
  const auto key = RpcCache::redis_key_for_params("c", {1}, {{"b", 2}, {"a", "x"}});
  EXPECT_EQ(key, "vozarerid:rpccache:c:6ae22235edfa44a61de081609a63fc8e2303d1ec14bcd16f5978c1c92b576a49");
  EXPECT_EQ(key, RpcCache::redis_key_for_params("c", {1}, {{"a", "x"}, {"b", 2}}));
  // MessagePack keeps the number 1 and the text "1" apart, so their keys differ.
  EXPECT_NE(RpcCache::redis_key_for_params("c", {1}, {}), RpcCache::redis_key_for_params("c", {"1"}, {}));
  // The settings are global to the process, so the prefix set above is put back to the default for
  // later tests.
  redis::set_redis_settings({});
}

TEST_F(RpcCacheTest, StoresLoadsAndExpiresEntries) {
  EXPECT_TRUE(cache_.info().empty());
  EXPECT_TRUE(cache_.load("product_ordering", {"depot1"}, {}).is_null());
  cache_.store("product_ordering", Value(Map{{"sorted", List{"a", "b"}}}), {"depot1"}, {{"mode", "algorithm1"}});
  EXPECT_EQ(kelm::types::repr(cache_.load("product_ordering", {"depot1"}, {{"mode", "algorithm1"}})),
            "{'sorted': ['a', 'b']}");
  // Without the keyword argument it is another key, hence a miss although the cache holds an entry
  // for depot1.
  EXPECT_TRUE(cache_.load("product_ordering", {"depot1"}, {}).is_null());
  const auto key = RpcCache::redis_key_for_params("product_ordering", {"depot1"}, {{"mode", "algorithm1"}});
  const auto ttl = redis::redis_client().command("TTL", key).integer;
  // Redis counts the remaining whole seconds down from 86400; the margin of 5 allows for the time
  // passed since the store.
  EXPECT_GT(ttl, kCacheExpiration - 5);
  EXPECT_LE(ttl, kCacheExpiration);
  // What an entry looks like once its lifetime is over.
  redis::redis_client().command("PEXPIRE", key, 1);
  // Longer than the 1 ms lifetime just set, so the key is gone before the next load.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(cache_.load("product_ordering", {"depot1"}, {{"mode", "algorithm1"}}).is_null());
}

TEST_F(RpcCacheTest, ClearsOneCacheOrAllAndCountsEntries) {
  cache_.store("product_ordering", Value(1), {1}, {});
  cache_.store("product_ordering", Value(2), {2}, {});
  cache_.store("other", Value(3), {}, {});
  // A key without a cache-name part is not counted.
  redis::redis_client().command("SET", redis::prefixed_key("rpccache") + ":stray", "x");
  EXPECT_EQ(kelm::types::repr(Value(cache_.info())), "{'other': 1, 'product_ordering': 2}");
  cache_.clear("product_ordering");
  EXPECT_EQ(kelm::types::repr(Value(cache_.info())), "{'other': 1}");
  cache_.clear();
  EXPECT_TRUE(cache_.info().empty());
  // The counts above cannot show the stray key, so the scan proves that clearing everything
  // removed it too.
  EXPECT_TRUE(redis::redis_client().scan_keys(redis::prefixed_key("rpccache") + "*").empty());
}

TEST_F(RpcCacheTest, TheWrapperReadsStoresAndClears) {
  auto access = std::make_shared<acl::UnprotectedAccess>();
  MethodRegistry registry(access);
  int runs = 0;
  Value answer;
  registry.add({.name = "getProductOrdering",
                .params = {{"depotId"}, {"sortAlgorithm", nullptr}},
                .use_cache = "product_ordering",
                .handler = [&](BoundArgs&) -> ObjectValue {
                  ++runs;
                  return answer;
                }});
  // A write that a reader overtakes: the answer stored meanwhile must not survive the write.
  registry.add({.name = "product_createObjects",
                .params = {{"products"}},
                .clear_cache = "product_ordering",
                .handler = [&](BoundArgs&) -> ObjectValue {
                  // Runs inside the write, so its answer is stored before the write has returned.
                  registry.call(acl::CallContext::internal(), "getProductOrdering", {"depot1"});
                  return {};
                }});

  answer = List{};
  EXPECT_EQ(registry.call(acl::CallContext::internal(), "getProductOrdering", {"depot1"}).value(), Value(List{}));
  EXPECT_EQ(registry.call(acl::CallContext::internal(), "getProductOrdering", {"depot1"}).value(), Value(List{}));
  EXPECT_EQ(runs, 1);  // a cached empty list is a hit
  EXPECT_EQ(registry.call(acl::CallContext::internal(), "getProductOrdering", {}, {{"depotId", "depot1"}}).value(), Value(List{}));
  EXPECT_EQ(runs, 2);  // other arguments, other entry

  registry.call(acl::CallContext::internal(), "product_createObjects", {Value(List{})});
  // The nested read ran the handler although depot1 had been cached, so the cache is cleared
  // before the write; that it is empty below, after the read stored its answer, shows a second
  // clearing after the write.
  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(registry.cache().info().empty());

  answer = nullptr;
  registry.call(acl::CallContext::internal(), "getProductOrdering", {"depot2"});
  registry.call(acl::CallContext::internal(), "getProductOrdering", {"depot2"});
  EXPECT_EQ(runs, 5);  // a cached null is a miss

  // A failing method stores nothing.
  registry.add({.name = "failing", .use_cache = "product_ordering", .handler = [](BoundArgs&) -> ObjectValue {
                  throw kelm::exceptions::BackendError("failed");
                }});
  EXPECT_THROW(registry.call(acl::CallContext::internal(), "failing"), kelm::exceptions::BackendError);
  // The one entry is the null stored for depot2, twice under the same key; the failed call added
  // none.
  EXPECT_EQ(kelm::types::repr(Value(registry.cache().info())), "{'product_ordering': 1}");
}

TEST_F(RpcCacheTest, TheConditionDecidesPerCallAndItsErrorsEndTheCall) {
  MethodRegistry registry(std::make_shared<acl::UnprotectedAccess>());
  int runs = 0;
  bool cacheable = false;
  bool refuse = false;
  registry.add({.name = "getProductOrdering",
                .params = {{"depotId"}},
                .use_cache = "product_ordering",
                .use_cache_if = [&](const acl::CallContext&) {
                  if (refuse) throw kelm::exceptions::BackendPermissionDeniedError("No permission");
                  return cacheable;
                },
                .handler = [&](BoundArgs&) -> ObjectValue {
                  ++runs;
                  return Value(runs);
                }});
  // Not cacheable: neither read nor stored.
  registry.cache().store("product_ordering", Value(100), {"depot1"}, {});
  // The planted 100 would reveal a read from the cache; a 1 shows that the handler ran instead.
  EXPECT_EQ(registry.call(acl::CallContext::internal(), "getProductOrdering", {"depot1"}).value(), Value(1));
  EXPECT_EQ(registry.call(acl::CallContext::internal(), "getProductOrdering", {"depot2"}).value(), Value(2));
  EXPECT_EQ(kelm::types::repr(Value(registry.cache().info())), "{'product_ordering': 1}");
  cacheable = true;
  EXPECT_EQ(registry.call(acl::CallContext::internal(), "getProductOrdering", {"depot1"}).value(), Value(100));
  // The third run answers 3 and is stored, so the next call gets 3 again without a fourth run.
  EXPECT_EQ(registry.call(acl::CallContext::internal(), "getProductOrdering", {"depot2"}).value(), Value(3));
  EXPECT_EQ(registry.call(acl::CallContext::internal(), "getProductOrdering", {"depot2"}).value(), Value(3));
  refuse = true;
  // depot2 is cached by now, yet the call fails and the count stays at 3: the condition is asked
  // before the cache and the handler.
  EXPECT_THROW(registry.call(acl::CallContext::internal(), "getProductOrdering", {"depot2"}), kelm::exceptions::BackendPermissionDeniedError);
  EXPECT_EQ(runs, 3);
}

int async_runs = 0;

// Takes its arguments by value, so the coroutine owns them while it is suspended, and echoes the
// first so that the caller can check what came through.
boost::asio::awaitable<ObjectValue> async_ordering(BoundArgs args) {
  ++async_runs;
  co_return Value(List{args[0]});
}

// The registry is held by reference and must outlive the coroutine; the test keeps it alive until
// the loop has finished.
boost::asio::awaitable<List> call_twice_then_write(const MethodRegistry& registry) {
  List depot_args{"depot1"};
  List again_args{"depot1"};
  List out;
  out.push_back((co_await registry.async_call(acl::CallContext::internal(), "getProductOrdering", std::move(depot_args))).value());
  out.push_back((co_await registry.async_call(acl::CallContext::internal(), "getProductOrdering", std::move(again_args))).value());
  co_await registry.async_call(acl::CallContext::internal(), "productOnDepot_deleteObjects");
  co_return out;
}

TEST_F(RpcCacheTest, AsynchronousMethodsUseTheCacheFromThePool) {
  MethodRegistry registry(std::make_shared<acl::UnprotectedAccess>());
  boost::asio::thread_pool pool(1);
  registry.set_executor(pool.get_executor());
  registry.add({.name = "getProductOrdering",
                .params = {{"depotId"}},
                .use_cache = "product_ordering",
                .async_handler = async_ordering});
  registry.add({.name = "productOnDepot_deleteObjects",
                .clear_cache = "product_ordering",
                .async_handler = [](BoundArgs) -> boost::asio::awaitable<ObjectValue> { co_return Value(); }});
  async_runs = 0;
  boost::asio::io_context loop;
  auto future = boost::asio::co_spawn(loop, call_twice_then_write(registry), boost::asio::use_future);
  // Spawning only queues the coroutine; it runs here, and the loop returns once it has finished,
  // so the future is ready below.
  loop.run();
  EXPECT_EQ(kelm::types::repr(Value(future.get())), "[['depot1'], ['depot1']]");
  EXPECT_EQ(async_runs, 1);
  EXPECT_TRUE(registry.cache().info().empty());
  pool.join();
}

}  // namespace
}  // namespace vozarerid::backend::rpc
