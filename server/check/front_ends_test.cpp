#include "server/check/front_ends.hpp"
#include "server/check/check_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "server/redis/client.hpp"
#include "server/redis/lock.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::check {
namespace {

// A run waits while another process holds the lock "check-cache" and takes it after that one
// let it go; it leaves no lock behind.
TEST(HealthCheckTest, RunsUnderTheCheckCacheLock) {
  REQUIRE_REDIS();
  const std::string prefix = redis::testing::use_test_server();
  const redis::RedisAccess access = redis::testing::test_access();
  std::optional<redis::RedisLock> other(std::in_place, access, "check-cache");
  std::atomic<bool> done{false};
  CheckManager manager(CheckSettings{.redis = access, .cache_key_base = prefix + ":checkcache"}, {});
  std::thread run([&] {
    manager.health_check(false, [](const CheckResult&) {});
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_FALSE(done);
  other.reset();
  run.join();
  EXPECT_TRUE(done);
  auto client = access.client();
  EXPECT_EQ(client.command("EXISTS", redis::lock_key(access, "check-cache")).integer, 0);
  redis::testing::delete_test_keys(prefix);
}

}  // namespace
}  // namespace vozarerid::check
