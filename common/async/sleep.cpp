/*
 * Pauses a coroutine with a steady_timer on its own executor; the variant in seconds converts its
 * argument and awaits the other.
 */
#include "common/async/sleep.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelm::async {

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> sleep_seconds(double seconds) {
  // The cast cuts off what is below one clock tick: 0.25 becomes 250 ms.
  co_await sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
}

}  // namespace kelm::async
