#pragma once
// How many trips to the thread pool one caller of the JSON-RPC endpoint may have under way at
// once. A caller who sends many slow calls in parallel waits on the loop, holding no pool thread,
// until one of his own has come back, instead of taking every thread of the pool: other callers,
// administrators among them, are still served meanwhile. One per worker, used on its event loop
// only (no locking).

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

namespace vozarerid::jsonrpc {

class PoolShares {
 public:
  // At most `per_caller` trips of one caller at once (0 is taken as 1).
  explicit PoolShares(std::size_t per_caller);
  PoolShares(const PoolShares&) = delete;
  PoolShares& operator=(const PoolShares&) = delete;

  // One trip's share; given back when destroyed, to the caller's longest waiting trip if any.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    ~Share();

   private:
    friend class PoolShares;
    Share(PoolShares* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    PoolShares* owner_ = nullptr;
    std::string key_;
  };

  // Waits until the caller named `key` has a share free, in the order the trips asked.
  boost::asio::awaitable<Share> acquire(std::string key);

  std::size_t per_caller() const { return per_caller_; }
  // Trips of the caller under way and waiting.
  std::size_t running(const std::string& key) const;
  std::size_t waiting(const std::string& key) const;

 private:
  struct Waiter;
  struct Caller {
    std::size_t running = 0;
    std::deque<Waiter*> waiting;
  };
  void release(const std::string& key);

  std::size_t per_caller_;
  std::unordered_map<std::string, Caller> callers_;
};

}  // namespace vozarerid::jsonrpc
