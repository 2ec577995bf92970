#include "server/redis/lock.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/types/value.hpp"
#include "common/utils/uuid4.hpp"
#include "server/redis/errors.hpp"
#include "server/redis/keys.hpp"
#include "server/redis/operations.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/settings.hpp"

namespace vozarerid::redis {

namespace asio = boost::asio;
using kelm::exceptions::LockTimeoutError;
using kelm::types::quote;

namespace {

constexpr std::chrono::milliseconds kAcquireInterval{500};
constexpr std::size_t kLockConnectTimeout = 30;

const Script& release_script() {
  static const Script script(
      "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) else return 0 end");
  return script;
}

// The one implementation of taking a lock, for both clients.
asio::awaitable<void> acquire(Connection& connection, std::string key, std::string lock_name, std::string identifier,
                              double acquire_timeout, std::optional<double> lock_timeout) {
  const auto expiry = lock_expiry_ms(lock_timeout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                               std::chrono::duration<double>(acquire_timeout));
  Command set("SET", key, identifier, "NX");
  if (expiry) set.arg("PX").arg(*expiry);
  while (true) {
    const Reply reply = co_await ops::call(connection, set);
    if (reply.is_status("OK")) co_return;
    if (std::chrono::steady_clock::now() >= deadline) {
      throw LockTimeoutError(fmt::format("Failed to acquire {} lock in {:.2f} seconds", lock_name, acquire_timeout));
    }
    co_await connection.sleep(kAcquireInterval);
  }
}

asio::awaitable<void> release(Connection& connection, std::string key, std::string identifier) {
  const std::string keys[] = {std::move(key)};
  co_await ops::run_script(connection, release_script(), keys, std::span<const std::string>(&identifier, 1));
}

}  // namespace

std::string lock_key(const RedisAccess& redis, std::string_view lock_name) {
  return redis.key("locks:" + std::string(lock_name));
}

std::string new_lock_identifier() { return kelm::utils::new_uuid4(); }

std::optional<std::int64_t> lock_expiry_ms(std::optional<double> lock_timeout) {
  if (!lock_timeout || *lock_timeout == 0) return std::nullopt;
  // nearbyint rounds a half to the even second in the default rounding mode.
  const auto ms = static_cast<std::int64_t>(std::nearbyint(*lock_timeout)) * 1000;
  return ms < 1 ? 1 : ms;
}


RedisLock::RedisLock(RedisAccess redis, std::string lock_name, double acquire_timeout,
                     std::optional<double> lock_timeout)
    : redis_(std::move(redis)), name_(std::move(lock_name)), identifier_(new_lock_identifier()) {
  redis_logger().debug("Trying to acquire {} lock with identifier {} (timeout: {:.2f} seconds)",
                       quote(name_), quote(identifier_), acquire_timeout);
  RedisClient client = redis_.client();
  try {
    client.run([&](Connection& c) {
      return acquire(c, lock_key(redis_, name_), name_, identifier_, acquire_timeout, lock_timeout);
    });
  } catch (const LockTimeoutError&) {
    redis_logger().warning("Failed to acquire {} lock with identifier {} in {:.2f} seconds",
                           quote(name_), quote(identifier_), acquire_timeout);
    throw;
  }
  held_ = true;
  redis_logger().debug("Acquired {} lock with identifier {}", quote(name_), quote(identifier_));
}

RedisLock::~RedisLock() {
  if (!held_) return;
  try {
    release();
  } catch (...) {
    log_lock_release_failure(name_, std::current_exception());
  }
}

void RedisLock::release() {
  if (!held_) return;
  held_ = false;
  redis_logger().debug("Releasing {} lock with identifier {}", quote(name_), quote(identifier_));
  RedisClient client = redis_.client();
  client.run([&](Connection& c) { return vozarerid::redis::release(c, lock_key(redis_, name_), identifier_); });
  redis_logger().debug("Released {} lock with identifier {}", quote(name_), quote(identifier_));
}

asio::awaitable<std::string> async_acquire_lock(RedisAccess redis, std::string lock_name, double acquire_timeout,
                                                std::optional<double> lock_timeout) {
  std::string identifier = new_lock_identifier();
  AsyncRedisClient client = co_await redis.async_client();
  auto take = [&](Connection& c) {
    return acquire(c, lock_key(redis, lock_name), lock_name, identifier, acquire_timeout, lock_timeout);
  };
  co_await client.run(std::move(take));
  co_return identifier;
}

asio::awaitable<void> async_release_lock(RedisAccess redis, std::string lock_name, std::string identifier) {
  AsyncRedisClient client = co_await redis.async_client();
  auto give_back = [&](Connection& c) { return release(c, lock_key(redis, lock_name), identifier); };
  co_await client.run(std::move(give_back));
}

void log_lock_release_failure(std::string_view lock_name, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    redis_logger().error("Failed to release {} lock: {}", quote(lock_name), e.what());
  } catch (...) {
    redis_logger().error("Failed to release {} lock", quote(lock_name));
  }
}

void delete_locks(const RedisAccess& redis, std::span<const std::string> lock_names) {
  RedisClient client = redis.client(kLockConnectTimeout, true);
  if (lock_names.empty()) {
    delete_recursively(client, redis.key("locks"));
    return;
  }
  for (const std::string& name : lock_names) delete_recursively(client, lock_key(redis, name));
}

asio::awaitable<void> async_delete_locks(RedisAccess redis, std::vector<std::string> lock_names) {
  AsyncRedisClient client = co_await redis.async_client(kLockConnectTimeout, true);
  if (lock_names.empty()) {
    co_await async_delete_recursively(client, redis.key("locks"));
    co_return;
  }
  for (const std::string& name : lock_names) co_await async_delete_recursively(client, lock_key(redis, name));
}

}  // namespace vozarerid::redis
