#pragma once
// A lock and a semaphore for coroutines of one single-threaded event loop: `co_await
// semaphore.acquire()` suspends the task (never the thread) until one of its places is free;
// places pass to waiters in arrival order. A lock is a semaphore of one place. Every call must
// come from the loop's thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>

namespace kelm::async {

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t places) : free_(places) {}

  boost::asio::awaitable<void> acquire() {
    if (free_ > 0) {
      --free_;
      co_return;
    }
    const auto executor = co_await boost::asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(executor);
    waiters_.push_back(waiter);
    boost::system::error_code ignored;
    co_await waiter->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    if (!waiter->granted) {
      // Woken by cancellation of the waiting task, not by release: give up the place in line.
      std::erase(waiters_, waiter);
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }

  void release() {
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    // The place stays taken and passes to the first waiter.
    auto next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->timer.cancel();
  }

  std::size_t free_places() const { return free_; }
  std::size_t waiting() const { return waiters_.size(); }

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor)
        : timer(executor, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer timer;
    bool granted = false;
  };

  std::size_t free_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

class AsyncLock {
 public:
  boost::asio::awaitable<void> lock() { return places_.acquire(); }
  void unlock() { places_.release(); }
  bool locked() const { return places_.free_places() == 0; }

 private:
  AsyncSemaphore places_{1};
};

// Gives back a place taken from an AsyncSemaphore at the end of a scope.
class AsyncSemaphoreGuard {
 public:
  explicit AsyncSemaphoreGuard(AsyncSemaphore& semaphore) : semaphore_(semaphore) {}
  ~AsyncSemaphoreGuard() { semaphore_.release(); }
  AsyncSemaphoreGuard(const AsyncSemaphoreGuard&) = delete;
  AsyncSemaphoreGuard& operator=(const AsyncSemaphoreGuard&) = delete;

 private:
  AsyncSemaphore& semaphore_;
};

// Releases a taken AsyncLock at the end of a scope.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncLock& lock) : lock_(lock) {}
  ~AsyncLockGuard() { lock_.unlock(); }
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;

 private:
  AsyncLock& lock_;
};

}  // namespace kelm::async
