// The process's Redis handle: copies share the settings, an update reaches every holder, and the
// clients it hands out talk to the server of the settings in force.
#include "server/redis/redis_access.hpp"

#include <gtest/gtest.h>

#include "server/redis/test_support.hpp"

namespace vozarerid::redis {
namespace {

TEST(RedisAccess, CopiesShareOneStateAndUpdatesReachEveryHolder) {
  RedisSettings settings;
  settings.prefix = "first";
  const RedisAccess access(settings);
  const RedisAccess copy = access;
  const auto before = copy.settings();
  EXPECT_EQ(copy.key("state"), "first:state");

  settings.prefix = "second";
  access.update(settings);
  EXPECT_EQ(copy.key("state"), "second:state");
  // A reader that took the settings before the update keeps a consistent set.
  EXPECT_EQ(before->prefix, "first");
}

TEST(RedisAccess, ClientsUseTheServerAndPrefixInForce) {
  REQUIRE_REDIS();
  RedisSettings settings;
  settings.internal_url = testing::redis_url();
  settings.prefix = testing::unique_prefix();
  const RedisAccess access(settings);
  const std::string key = access.key("probe");
  access.client().command("SET", key, "sync");
  EXPECT_EQ(testing::run_async([&]() -> boost::asio::awaitable<std::string> {
              AsyncRedisClient client = co_await access.async_client();
              co_return (co_await client.command("GET", key)).string();
            }()),
            "sync");
  access.client().command("DEL", key);
}

}  // namespace
}  // namespace vozarerid::redis
