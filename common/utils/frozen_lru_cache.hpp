#pragma once
// A least-recently-used result cache for functions whose arguments are values, lists and maps
// included. Arguments are converted to `kelm::types::Value` only to form the key: lists and maps
// take part by their content with map keys sorted, so equal maps in another key order hit the
// same entry, and a value of one kind never hits the entry of another (the text "true" is not
// the boolean). The function itself receives its arguments unchanged.
//
// Thread-safe: the cache's bookkeeping is guarded by a mutex that is not held while the
// function runs, so two threads that miss at once may both compute the same result.

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/types/value.hpp"

namespace kelm::utils {

struct CacheInfo {
  std::size_t hits = 0;
  std::size_t misses = 0;
  std::size_t maxsize = 0;
  std::size_t currsize = 0;
  bool operator==(const CacheInfo&) const = default;
};

inline constexpr std::size_t kDefaultLruCacheCapacity = 128;

namespace detail {
// Appends the key form of one argument: its printed form with every map's keys sorted.
void append_cache_key(std::string& key, const types::Value& argument);
}  // namespace detail

template <typename Result, typename... Args>
class FrozenLruCache {
 public:
  explicit FrozenLruCache(std::function<Result(Args...)> function, std::size_t capacity = kDefaultLruCacheCapacity)
      : function_(std::move(function)), capacity_(capacity) {}

  Result operator()(const std::remove_cvref_t<Args>&... args) {
    std::string key;
    (detail::append_cache_key(key, types::Value(args)), ...);
    {
      std::lock_guard lock(mutex_);
      if (auto it = index_.find(key); it != index_.end()) {
        ++hits_;
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
      }
      ++misses_;
    }
    Result result = function_(args...);
    store(std::move(key), result);
    return result;
  }

  CacheInfo cache_info() const {
    std::lock_guard lock(mutex_);
    return CacheInfo{hits_, misses_, capacity_, index_.size()};
  }

  void cache_clear() {
    std::lock_guard lock(mutex_);
    order_.clear();
    index_.clear();
    hits_ = 0;
    misses_ = 0;
  }

 private:
  using Entry = std::pair<std::string, Result>;

  void store(std::string key, const Result& result) {
    if (capacity_ == 0) return;
    std::lock_guard lock(mutex_);
    if (index_.contains(key)) return;  // another thread stored it meanwhile
    if (index_.size() >= capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(key, result);
    index_.emplace(std::move(key), order_.begin());
  }

  std::function<Result(Args...)> function_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  // Most recently used first.
  std::list<Entry> order_;
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
  std::size_t hits_ = 0;
  std::size_t misses_ = 0;
};

template <typename Result, typename... Args>
FrozenLruCache(std::function<Result(Args...)>, std::size_t) -> FrozenLruCache<Result, Args...>;

// Wraps a function (anything std::function can deduce a signature from) in a cache of
// `capacity` results.
template <typename Function>
auto frozen_lru_cache(Function function, std::size_t capacity = kDefaultLruCacheCapacity) {
  return FrozenLruCache(std::function(std::move(function)), capacity);
}

}  // namespace kelm::utils
