#pragma once
// A lock for coroutines of one single-threaded event loop: `co_await lock.lock()` suspends the
// task (never the thread) until the lock is free; the lock passes to waiters in arrival order.
// Every call must come from the loop's thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>

namespace kelm::async {

class AsyncLock {
 public:
  boost::asio::awaitable<void> lock() {
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    const auto executor = co_await boost::asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(executor);
    waiters_.push_back(waiter);
    boost::system::error_code ignored;
    co_await waiter->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    if (!waiter->granted) {
      // Woken by cancellation of the waiting task, not by unlock: give up the place in line.
      std::erase(waiters_, waiter);
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }

  void unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // The lock stays taken and passes to the first waiter.
    auto next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->timer.cancel();
  }

  bool locked() const { return locked_; }

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor)
        : timer(executor, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer timer;
    bool granted = false;
  };

  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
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
