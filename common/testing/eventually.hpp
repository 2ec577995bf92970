#pragma once
// For tests: waits for work that another thread or process finishes on its own time.

#include <chrono>
#include <functional>
#include <thread>

namespace kelm::testing {

// True as soon as `condition` holds; false when it still does not after `limit`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace kelm::testing
