#pragma once
// A least-recently-used result cache (common/utils/frozen_lru_cache.hpp) that is emptied as a
// whole once its timeout has passed. The deadline is checked at each call: when the call comes
// after it, the cache is cleared and the deadline set to now plus the timeout; between calls
// nothing expires, so an entry may be served up to `timeout` after it was computed.
//
// Thread-safe as the LRU cache is; the deadline is one atomic value, so two threads that pass
// it at once may both clear the cache.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>

#include "common/utils/frozen_lru_cache.hpp"

namespace vozarerid::utils {

template <typename Result, typename... Args>
class TimedLruCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  TimedLruCache(std::function<Result(Args...)> function, std::chrono::duration<double> timeout,
                std::size_t maxsize = kelm::utils::kDefaultLruCacheCapacity, Now now = &Clock::now)
      : cache_(std::move(function), maxsize),
        timeout_(std::chrono::duration_cast<Clock::duration>(timeout)),
        now_(std::move(now)),
        deadline_((now_() + timeout_).time_since_epoch().count()) {}

  Result operator()(const std::remove_cvref_t<Args>&... args) {
    const auto now = now_();
    if (now.time_since_epoch().count() > deadline_.load(std::memory_order_acquire)) {
      cache_.cache_clear();
      deadline_.store((now + timeout_).time_since_epoch().count(), std::memory_order_release);
    }
    return cache_(args...);
  }

  kelm::utils::CacheInfo cache_info() const { return cache_.cache_info(); }
  void cache_clear() { cache_.cache_clear(); }

 private:
  kelm::utils::FrozenLruCache<Result, Args...> cache_;
  Clock::duration timeout_;
  Now now_;
  std::atomic<Clock::rep> deadline_;
};

// Wraps a function (anything std::function can deduce a signature from) in a cache of at most
// `maxsize` results that is emptied as a whole every `timeout`.
template <typename Function>
auto timed_lru_cache(Function function, std::chrono::duration<double> timeout,
                     std::size_t maxsize = kelm::utils::kDefaultLruCacheCapacity,
                     std::function<std::chrono::steady_clock::time_point()> now = &std::chrono::steady_clock::now) {
  return [&]<typename Result, typename... Args>(std::function<Result(Args...)> wrapped) {
    return TimedLruCache<Result, Args...>(std::move(wrapped), timeout, maxsize, std::move(now));
  }(std::function(std::move(function)));
}

}  // namespace vozarerid::utils
