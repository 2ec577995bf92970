/*
 * Limits how many coroutines run at once under one key. `acquire` either counts a trip in or
 * queues a pointer to a waiter living in its own coroutine frame; the `Share` it returns calls
 * `release` when destroyed or overwritten, which hands the place on or counts it down. The
 * `callers_` map is shared without a lock, so calls must come from one event loop.
 */
#include "server/jsonrpc/pool_shares.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vozarerid::jsonrpc {

namespace asio = boost::asio;

// A waiting trip: its timer never expires by itself; a share given back cancels it.
struct PoolShares::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : timer(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool granted = false;
};

PoolShares::PoolShares(std::size_t per_caller) : per_caller_(std::max<std::size_t>(per_caller, 1)) {}

// The source loses its owner, so only one of the two objects gives the share back.
PoolShares::Share::Share(Share&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}

PoolShares::Share& PoolShares::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) owner_->release(key_);
    owner_ = std::exchange(other.owner_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

PoolShares::Share::~Share() {
  if (owner_ != nullptr) owner_->release(key_);
}

asio::awaitable<PoolShares::Share> PoolShares::acquire(std::string key) {
  Caller& caller = callers_[key];
  // A newcomer cannot overtake a waiting trip: while trips wait, `release` passes shares on
  // without lowering the count, which therefore stays at the limit.
  if (caller.running < per_caller_) {
    ++caller.running;
    co_return Share(this, std::move(key));
  }
  Waiter waiter(co_await asio::this_coro::executor);
  caller.waiting.push_back(&waiter);
  // Whatever ends the wait: a trip that was not handed a share must not stay in the queue.
  struct Leave {
    PoolShares& shares;
    const std::string& key;
    Waiter& waiter;
    ~Leave() {
      if (waiter.granted) return;
      if (auto it = shares.callers_.find(key); it != shares.callers_.end()) std::erase(it->second.waiting, &waiter);
    }
  } leave{*this, key, waiter};
  while (!waiter.granted) {
    (void)co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return Share(this, key);
}

void PoolShares::release(const std::string& key) {
  const auto it = callers_.find(key);
  if (it == callers_.end()) return;
  Caller& caller = it->second;
  if (!caller.waiting.empty()) {
    // The share passes to the longest waiting trip: the count stays.
    Waiter* next = caller.waiting.front();
    caller.waiting.pop_front();
    // Set before the cancel because the loop in `acquire` goes by this flag, not by the timer's
    // result.
    next->granted = true;
    next->timer.cancel();
    return;
  }
  // Nobody waits at this point, so the count really falls; at 0 the entry goes, and the map does
  // not grow with callers that have finished.
  if (--caller.running == 0) callers_.erase(it);
}

std::size_t PoolShares::running(const std::string& key) const {
  const auto it = callers_.find(key);
  return it == callers_.end() ? 0 : it->second.running;
}

std::size_t PoolShares::waiting(const std::string& key) const {
  const auto it = callers_.find(key);
  return it == callers_.end() ? 0 : it->second.waiting.size();
}

}  // namespace vozarerid::jsonrpc
