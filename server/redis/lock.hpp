#pragma once
// Named locks shared by every process and server that use the same Redis and key prefix.
//
// The lock "<name>" is the key "<prefix>:locks:<name>" holding the holder's identifier (a UUID4),
// set only when absent; with a lock time-out the key expires, and a holder that keeps the lock
// longer loses it without notice. Only the holder deletes the key (compare and delete in one Lua
// script), so a release after expiry leaves a new holder's lock in place.
//
//   {
//     RedisLock lock(redis, "app-state", 2.0, 10.0);   // throws LockTimeoutError after 2 s
//     ...                                               // released when the scope ends, also by failure
//   }
//   auto body = [&](const std::string& id) -> awaitable<void> {...};   // named: no lambda inside a co_await
//   co_await async_redis_lock(redis, "app-state", 2.0, 10.0, std::move(body));

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/redis/redis_access.hpp"

namespace vozarerid::redis {

// "<prefix>:locks:<lock_name>".
std::string lock_key(const RedisAccess& redis, std::string_view lock_name);
// The expiry in milliseconds for a lock time-out: the time-out rounded to the nearest whole second
// (a half to the even one) times 1000, and at least 1 ms; none for no time-out or 0.
std::optional<std::int64_t> lock_expiry_ms(std::optional<double> lock_timeout);
// A new UUID4 in its canonical text form.
std::string new_lock_identifier();

class RedisLock {
 public:
  // Waits up to `acquire_timeout` seconds, trying every 0.5 s (the first attempt is made even with
  // 0), and throws LockTimeoutError "Failed to acquire <name> lock in <seconds> seconds".
  RedisLock(RedisAccess redis, std::string lock_name, double acquire_timeout = 10.0,
            std::optional<double> lock_timeout = std::nullopt);
  // Releases when not yet released; a failure to release is logged.
  ~RedisLock();
  RedisLock(const RedisLock&) = delete;
  RedisLock& operator=(const RedisLock&) = delete;

  const std::string& name() const noexcept { return name_; }
  // The holder's identifier, the value of the lock key.
  const std::string& identifier() const noexcept { return identifier_; }
  void release();

 private:
  RedisAccess redis_;
  std::string name_;
  std::string identifier_;
  bool held_ = false;
};

inline RedisLock redis_lock(RedisAccess redis, std::string lock_name, double acquire_timeout = 10.0,
                            std::optional<double> lock_timeout = std::nullopt) {
  return RedisLock(std::move(redis), std::move(lock_name), acquire_timeout, lock_timeout);
}

// The asynchronous steps: acquire gives the identifier. They log nothing.
boost::asio::awaitable<std::string> async_acquire_lock(RedisAccess redis, std::string lock_name,
                                                       double acquire_timeout = 10.0,
                                                       std::optional<double> lock_timeout = std::nullopt);
boost::asio::awaitable<void> async_release_lock(RedisAccess redis, std::string lock_name, std::string identifier);

void log_lock_release_failure(std::string_view lock_name, const std::exception_ptr& failure);

// Holds the lock while `scope(identifier)` runs and releases it afterwards, whether the scope
// ended normally or by failure; the scope's failure is passed on unchanged.
template <class F>
auto async_redis_lock(RedisAccess redis, std::string lock_name, double acquire_timeout,
                      std::optional<double> lock_timeout, F scope)
    -> std::invoke_result_t<F&, const std::string&> {
  using Result = typename std::invoke_result_t<F&, const std::string&>::value_type;
  const std::string identifier = co_await async_acquire_lock(redis, lock_name, acquire_timeout, lock_timeout);
  std::conditional_t<std::is_void_v<Result>, std::monostate, std::optional<Result>> result;
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<Result>) {
      co_await scope(identifier);
    } else {
      result.emplace(co_await scope(identifier));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  std::exception_ptr release_failure;
  try {
    co_await async_release_lock(redis, lock_name, identifier);
  } catch (...) {
    release_failure = std::current_exception();
  }
  if (failure) {
    if (release_failure) log_lock_release_failure(lock_name, release_failure);
    std::rethrow_exception(failure);
  }
  if (release_failure) std::rethrow_exception(release_failure);
  if constexpr (!std::is_void_v<Result>) co_return std::move(*result);
}

// Deletes the named locks (each with everything below its key), or with no names every lock.
// The client is obtained with a wait of at most 30 s and a tested connection.
void delete_locks(const RedisAccess& redis, std::span<const std::string> lock_names = {});
boost::asio::awaitable<void> async_delete_locks(RedisAccess redis, std::vector<std::string> lock_names = {});

}  // namespace vozarerid::redis
