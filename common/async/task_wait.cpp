/*
 * Polls background tasks from a coroutine, with a timer between looks, until none is running or
 * the bound has passed.
 */
#include "common/async/task_wait.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/background_tasks.hpp"

namespace kelm::async {

boost::asio::awaitable<void> wait_for_tasks(std::vector<std::shared_ptr<BackgroundTask>> tasks,
                                            std::chrono::milliseconds bound) {
  // A task tells that it is done but wakes nobody: look again every few milliseconds.
  constexpr std::chrono::milliseconds kLookInterval{5};
  const auto running = [&tasks] {
    return std::any_of(tasks.begin(), tasks.end(), [](const auto& task) { return task && !task->done(); });
  };
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The deadline is read only between pauses: with a bound of 12 ms the looks fall at about 0, 5,
  // 10 and 15 ms. An empty list returns without a pause.
  while (running() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(kLookInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace kelm::async
