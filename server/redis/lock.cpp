/*
 * Takes a lock by repeating a SET NX until it succeeds or the time is up, and gives it back with a
 * script that deletes the key while it still holds the caller's identifier. The blocking RedisLock
 * and the coroutine functions share LockAttempts, which builds the command once and judges each
 * reply; they differ in how they pause and in what they log. The identifier links the two halves:
 * RedisLock keeps it as a member, while coroutine callers must carry it from acquire to release.
 * Deleting locks by name ignores identifiers and removes the keys whoever holds them.
 */
#include "server/redis/lock.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// The deadline is looked at only after an attempt, so a wait can outlast its time-out by about one
// interval: with 0.6 s the attempts come at 0, 0.5 and 1.0 s, and the third one throws.
constexpr std::chrono::milliseconds kAcquireInterval{500};
constexpr std::size_t kLockConnectTimeout = 30;

// Comparing and deleting must be one step. With a separate GET and DEL the lock could expire and
// be taken by someone else in between, and the DEL would remove the new holder's key.
const Script& release_script() {
  static const Script script(
      "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) else return 0 end");
  return script;
}

// One attempt at a lock: the SET that takes it when nobody holds it. Each attempt leases a
// connection for its one command only, and the pause between attempts holds none: waiters that
// kept their connection while they paused would fill a bounded pool, and the holder, who needs
// one to do its work and to release the lock, would wait behind them until they gave up.
class LockAttempts {
 public:
  // The deadline counts from construction, so build this right before the first attempt. It uses
  // the steady clock, which changes to the system time do not move.
  LockAttempts(std::string key, std::string lock_name, std::string identifier, double acquire_timeout,
               std::optional<double> lock_timeout)
      : name_(std::move(lock_name)),
        acquire_timeout_(acquire_timeout),
        deadline_(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(acquire_timeout))),
        set_("SET", std::move(key), std::move(identifier), "NX") {
    // The expiry travels in the same SET as the identifier, so the key never exists without it.
    // With no time-out, or 0, the key stays until somebody deletes it.
    if (const auto expiry = lock_expiry_ms(lock_timeout)) set_.arg("PX").arg(*expiry);
  }

  const Command& command() const noexcept { return set_; }

  // True when the attempt's reply took the lock; throws LockTimeoutError once the time is up.
  bool taken(const Reply& reply) const {
    // Success is checked before the clock, so a lock won after the deadline still counts, and a
    // time-out of 0 gets its one attempt.
    if (reply.is_status("OK")) return true;
    if (std::chrono::steady_clock::now() >= deadline_) {
      throw LockTimeoutError(fmt::format("Failed to acquire {} lock in {:.2f} seconds", name_, acquire_timeout_));
    }
    return false;
  }

 private:
  std::string name_;
  double acquire_timeout_;
  std::chrono::steady_clock::time_point deadline_;
  Command set_;
};

void acquire(RedisClient& client, LockAttempts attempts) {
  while (!attempts.taken(client.call(attempts.command()))) std::this_thread::sleep_for(kAcquireInterval);
}

// `attempts` is taken by value so that it lives in the coroutine frame across the pauses; `client`
// is a reference and must outlive the wait. The timer suspends this coroutine instead of blocking
// the thread.
asio::awaitable<void> acquire(AsyncRedisClient& client, LockAttempts attempts) {
  const auto executor = co_await asio::this_coro::executor;
  while (!attempts.taken(co_await client.call(attempts.command()))) {
    asio::steady_timer pause(executor, kAcquireInterval);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// Takes the strings by value because the script call refers to them while it is suspended. The
// script's answer is dropped, so releasing a lock that was already lost passes silently.
asio::awaitable<void> release(Connection& connection, std::string key, std::string identifier) {
  const std::string keys[] = {std::move(key)};
  co_await ops::run_script(connection, release_script(), keys, std::span<const std::string>(&identifier, 1));
}

}  // namespace

// The shared "locks" level is what lets delete_locks remove all locks by deleting below one key.
std::string lock_key(const RedisAccess& redis, std::string_view lock_name) {
  return redis.key("locks:" + std::string(lock_name));
}

std::string new_lock_identifier() { return kelm::utils::new_uuid4(); }

std::optional<std::int64_t> lock_expiry_ms(std::optional<double> lock_timeout) {
  if (!lock_timeout || *lock_timeout == 0) return std::nullopt;
  // nearbyint rounds a half to the even second in the default rounding mode.
  const auto ms = static_cast<std::int64_t>(std::nearbyint(*lock_timeout)) * 1000;
  // 0.3 and 0.5 both round to 0 s, and Redis refuses an expiry of 0, so they become 1 ms; 1.5 and
  // 2.5 both give 2000.
  return ms < 1 ? 1 : ms;
}


RedisLock::RedisLock(RedisAccess redis, std::string lock_name, double acquire_timeout,
                     std::optional<double> lock_timeout)
    : redis_(std::move(redis)), name_(std::move(lock_name)), identifier_(new_lock_identifier()) {
  redis_logger().debug("Trying to acquire {} lock with identifier {} (timeout: {:.2f} seconds)",
                       quote(name_), quote(identifier_), acquire_timeout);
  RedisClient client = redis_.client();
  try {
    // If this throws, the object was never constructed and its destructor does not run, so there
    // is nothing to release.
    acquire(client, LockAttempts(lock_key(redis_, name_), name_, identifier_, acquire_timeout, lock_timeout));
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
    // An exception leaving a destructor would end the program, and this one may run while another
    // failure is unwinding the stack.
    log_lock_release_failure(name_, std::current_exception());
  }
}

void RedisLock::release() {
  if (!held_) return;
  // Cleared before the server is asked, so a release that fails is not tried again by the
  // destructor; the key then remains until it expires or is deleted.
  held_ = false;
  redis_logger().debug("Releasing {} lock with identifier {}", quote(name_), quote(identifier_));
  RedisClient client = redis_.client();
  // The full qualification is needed because the member function release() hides the free one.
  client.run([&](Connection& c) { return vozarerid::redis::release(c, lock_key(redis_, name_), identifier_); });
  redis_logger().debug("Released {} lock with identifier {}", quote(name_), quote(identifier_));
}

asio::awaitable<std::string> async_acquire_lock(RedisAccess redis, std::string lock_name, double acquire_timeout,
                                                std::optional<double> lock_timeout) {
  std::string identifier = new_lock_identifier();
  AsyncRedisClient client = co_await redis.async_client();
  // Built after the client was obtained, so that wait does not count against `acquire_timeout`. It
  // gets a copy of the identifier, which is still needed for the return.
  LockAttempts attempts(lock_key(redis, lock_name), lock_name, identifier, acquire_timeout, lock_timeout);
  co_await acquire(client, std::move(attempts));
  co_return identifier;
}

asio::awaitable<void> async_release_lock(RedisAccess redis, std::string lock_name, std::string identifier) {
  AsyncRedisClient client = co_await redis.async_client();
  // Not a coroutine itself: it passes on the awaitable of release(), which holds its own copies of
  // the key and identifier.
  auto give_back = [&](Connection& c) { return release(c, lock_key(redis, lock_name), identifier); };
  co_await client.run(std::move(give_back));
}

void log_lock_release_failure(std::string_view lock_name, const std::exception_ptr& failure) {
  try {
    // Rethrowing is the way to get at the exception's type. `failure` must not be null.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    redis_logger().error("Failed to release {} lock: {}", quote(lock_name), e.what());
  } catch (...) {
    redis_logger().error("Failed to release {} lock", quote(lock_name));
  }
}

void delete_locks(const RedisAccess& redis, std::span<const std::string> lock_names) {
  RedisClient client = redis.client(kLockConnectTimeout, true);
  // An empty list means all locks, so a caller whose selection came out empty must not pass it on.
  if (lock_names.empty()) {
    delete_recursively(client, redis.key("locks"));
    return;
  }
  // Takes everything below the name too: deleting "a" also deletes a lock named "a:b".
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
