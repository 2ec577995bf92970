#include "server/jsonrpc/pool_shares.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace vozarerid::jsonrpc {
namespace {

namespace asio = boost::asio;

// Trips that take a share and keep it until told to give it back; `order` records who got one.
struct Trips {
  explicit Trips(PoolShares& shares) : shares(shares) {}

  void start(asio::io_context& loop, std::string key, int id) {
    asio::co_spawn(
        loop,
        [this, key = std::move(key), id]() -> asio::awaitable<void> {
          PoolShares::Share share = co_await shares.acquire(key);
          order.push_back(id);
          held.resize(std::max<std::size_t>(held.size(), static_cast<std::size_t>(id) + 1));
          held[static_cast<std::size_t>(id)] = std::move(share);
        },
        asio::detached);
  }
  void finish(int id) { held.at(static_cast<std::size_t>(id)) = PoolShares::Share(); }

  PoolShares& shares;
  std::vector<int> order;
  std::vector<PoolShares::Share> held;
};

// The loop is polled: a waiting trip's timer never expires by itself, so `run` would not return.
TEST(PoolShares, ACallerWaitsForHisOwnTripsOthersDoNot) {
  asio::io_context loop;
  PoolShares shares(2);
  Trips trips(shares);
  for (int id = 0; id < 5; ++id) trips.start(loop, "client:a", id);
  trips.start(loop, "client:b", 5);
  loop.poll();
  loop.restart();
  // Two of the first caller's trips run, three wait; the other caller is not held up by them.
  EXPECT_EQ(trips.order, (std::vector<int>{0, 1, 5}));
  EXPECT_EQ(shares.running("client:a"), 2u);
  EXPECT_EQ(shares.waiting("client:a"), 3u);

  // A share given back passes to the longest waiting trip of the same caller.
  trips.finish(1);
  loop.poll();
  loop.restart();
  EXPECT_EQ(trips.order, (std::vector<int>{0, 1, 5, 2}));
  trips.finish(0);
  trips.finish(2);
  loop.poll();
  loop.restart();
  EXPECT_EQ(trips.order, (std::vector<int>{0, 1, 5, 2, 3, 4}));
  EXPECT_EQ(shares.waiting("client:a"), 0u);
  trips.finish(3);
  trips.finish(4);
  trips.finish(5);
  EXPECT_EQ(shares.running("client:a"), 0u);
  EXPECT_EQ(shares.running("client:b"), 0u);
}

TEST(PoolShares, AWaitingTripThatEndsLeavesTheQueue) {
  PoolShares shares(0);
  EXPECT_EQ(shares.per_caller(), 1u);
  std::optional<PoolShares::Share> first;
  {
    asio::io_context loop;
    asio::co_spawn(
        loop, [&]() -> asio::awaitable<void> { first = co_await shares.acquire("user:x"); }, asio::detached);
    asio::co_spawn(
        loop, [&]() -> asio::awaitable<void> { (void)co_await shares.acquire("user:x"); }, asio::detached);
    loop.poll();
    EXPECT_EQ(shares.waiting("user:x"), 1u);
    // The loop ends with the second trip still waiting: its frame goes, and so does its place.
  }
  EXPECT_EQ(shares.waiting("user:x"), 0u);
  first.reset();
  EXPECT_EQ(shares.running("user:x"), 0u);
}

}  // namespace
}  // namespace vozarerid::jsonrpc
