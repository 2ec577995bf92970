#pragma once
// Record filters, and the list type that loggers and handlers keep their filters and handlers in.

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "common/logging/record.hpp"

namespace kelm::logging {

// A filter may change the record; returning false drops it. Called on the logging thread,
// possibly from several threads at once.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual bool filter(LogRecord& record) = 0;
};

// A list of shared objects that is read on every record and changed rarely: readers take a
// snapshot without locking, writers replace the whole list under a mutex.
template <typename T>
class SharedList {
 public:
  using Items = std::vector<std::shared_ptr<T>>;

  SharedList() : items_(std::make_shared<const Items>()) {}

  std::shared_ptr<const Items> snapshot() const { return items_.load(std::memory_order_acquire); }

  bool contains(const T* item) const {
    const auto items = snapshot();
    return std::any_of(items->begin(), items->end(), [&](const auto& p) { return p.get() == item; });
  }

  // Adds the item unless it is in the list already; returns whether it was added.
  bool add(std::shared_ptr<T> item) {
    std::lock_guard lock(write_mutex_);
    const auto current = snapshot();
    if (std::any_of(current->begin(), current->end(), [&](const auto& p) { return p == item; })) return false;
    auto next = std::make_shared<Items>(*current);
    next->push_back(std::move(item));
    items_.store(std::move(next), std::memory_order_release);
    return true;
  }

  bool remove(const T* item) {
    std::lock_guard lock(write_mutex_);
    const auto current = snapshot();
    auto next = std::make_shared<Items>(*current);
    const auto it = std::remove_if(next->begin(), next->end(), [&](const auto& p) { return p.get() == item; });
    if (it == next->end()) return false;
    next->erase(it, next->end());
    items_.store(std::move(next), std::memory_order_release);
    return true;
  }

 private:
  std::atomic<std::shared_ptr<const Items>> items_;
  std::mutex write_mutex_;
};

}  // namespace kelm::logging
