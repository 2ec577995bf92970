#include "server/redis/client_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/redis/client.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A cache of "<prefix>:kept:" keys on the test server; the test writes through a connection of
// its own, as another process would.
class ClientCacheTest : public testing::PrefixedRedisTest {
 protected:
  void SetUp() override {
    PrefixedRedisTest::SetUp();
    if (IsSkipped()) return;
    start(testing::redis_url());
  }

  void TearDown() override {
    cache_.reset();
    PrefixedRedisTest::TearDown();
  }

  void start(const std::string& url) {
    if (cache_) cache_->stop();
    ClientCacheSettings settings;
    settings.prefixes = {kept_prefix()};
    settings.retry_interval = 50ms;
    cache_ = std::make_unique<ClientCache>(make_connection_params(url, 0, *redis_settings()), std::move(settings));
    asio::co_spawn(loop_, cache_->run(), asio::detached);
    ASSERT_TRUE(run_until([this] { return cache_->tracking(); }));
  }

  std::string kept_prefix() const { return prefix_ + ":kept:"; }
  std::string key(const std::string& name) const { return kept_prefix() + name; }

  // Runs the loop (so the cache reads what Redis sent) until `done` holds; false when it does not
  // within a generous bound.
  bool run_until(const std::function<bool()>& done) {
    for (int step = 0; step < 2000 && !done(); ++step) {
      loop_.restart();
      loop_.run_for(5ms);
    }
    return done();
  }

  // Reads what Redis sent first: a write of the test itself has an invalidation on its way.
  void keep(const std::string& name, const std::string& value) {
    ASSERT_TRUE(run_until([this] { return cache_->tracking(); }));
    auto fill = cache_->begin_fill(key(name));
    fill.complete(value);
    ASSERT_NE(cache_->find(key(name)), nullptr);
  }

  asio::io_context loop_;
  std::unique_ptr<ClientCache> cache_;
};

TEST_F(ClientCacheTest, KeptValueStaysUntilTheKeyIsWritten) {
  testing::test_client().command("SET", key("a"), "1");
  keep("a", "1");
  keep("b", "2");
  // Writes outside the prefixes are not followed.
  testing::test_client().command("SET", prefix_ + ":other:a", "x");
  loop_.restart();
  loop_.run_for(20ms);
  ASSERT_NE(cache_->find(key("a")), nullptr);
  EXPECT_EQ(*cache_->find(key("a")), "1");

  testing::test_client().command("DEL", key("a"));
  EXPECT_TRUE(run_until([this] { return cache_->size() == 1; }));
  EXPECT_EQ(cache_->find(key("a")), nullptr);
  ASSERT_NE(cache_->find(key("b")), nullptr);
}

// A read that an invalidation, a forget or a loss of tracking overtook keeps nothing.
TEST_F(ClientCacheTest, FillsOvertakenByAChangeKeepNothing) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
  };
  const Case cases[] = {
      {"written elsewhere",
       [this] {
         testing::test_client().command("SET", key("c"), "new");
         ASSERT_TRUE(run_until([this] { return cache_->find(key("c")) == nullptr && cache_->tracking(); }));
       }},
      {"forgotten here", [this] { cache_->forget(key("c")); }},
      {"everything dropped", [this] { cache_->flush(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keep("c", "old");
    auto fill = cache_->begin_fill(key("c"));
    c.meanwhile();
    fill.complete("old");
    EXPECT_EQ(cache_->find(key("c")), nullptr);
    // A read begun afterwards keeps its value again.
    keep("c", "new");
  }
}

TEST_F(ClientCacheTest, LostTrackingConnectionDropsEveryValueUntilItIsBack) {
  keep("d", "1");
  const std::int64_t id = cache_->client_id();
  ASSERT_GT(id, 0);
  auto fill = cache_->begin_fill(key("e"));
  testing::test_client().command("CLIENT", "KILL", "ID", std::to_string(id));
  // The server's close is seen before the loop has run.
  EXPECT_FALSE(cache_->tracking());
  EXPECT_EQ(cache_->find(key("d")), nullptr);
  ASSERT_TRUE(run_until([this, id] { return cache_->tracking() && cache_->client_id() != id; }));
  EXPECT_EQ(cache_->size(), 0u);
  // A read from before the loss keeps nothing: writes in between went unreported.
  fill.complete("1");
  EXPECT_EQ(cache_->find(key("e")), nullptr);
  keep("d", "2");
}

TEST_F(ClientCacheTest, FlushedServerDropsEveryValue) {
  testing::ExtraRedisServer server;
  server.start();
  start(server.url());
  keep("f", "1");
  keep("g", "2");
  get_redis_connection(server.url()).command("FLUSHALL");
  EXPECT_TRUE(run_until([this] { return cache_->size() == 0 && cache_->tracking(); }));

  // A stopped server: nothing is answered while it is away.
  keep("f", "1");
  server.stop();
  EXPECT_FALSE(cache_->tracking());
  EXPECT_EQ(cache_->find(key("f")), nullptr);
  EXPECT_TRUE(run_until([this] { return cache_->size() == 0; }));
  EXPECT_FALSE(cache_->tracking());
  cache_->stop();
}

}  // namespace
}  // namespace vozarerid::redis
