/*
 * Exercises wait_for_tasks with background tasks that sleep for an hour, once cancelled beforehand
 * and once left running past the bound. Each test starts its tasks and a waiting coroutine on one
 * loop, lets loop.run() drive them all, and then checks the flags that the coroutine set.
 */
#include "common/async/task_wait.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/async/background_tasks.hpp"
#include "common/async/sleep.hpp"

namespace kelm::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_long() { co_await sleep_for(1h); }

// What the owner of tasks does before destroying what they use: cancel them and wait.
TEST(WaitForTasksTest, CancelledTasksHaveEndedWhenTheWaitReturns) {
  asio::io_context loop;
  const std::vector<std::shared_ptr<BackgroundTask>> tasks = {create_background_task(sleep_long(), loop),
                                                              create_background_task(sleep_long(), loop), nullptr};
  bool waited = false;
  // The coroutine reaches its captures through this closure, so the closure has to be a local that
  // outlives loop.run().
  auto stop = [&]() -> asio::awaitable<void> {
    for (const auto& task : tasks) {
      if (task) task->cancel();
    }
    // The bound is as long as the tasks' sleep, so a prompt return can only come from the tasks
    // being done.
    co_await wait_for_tasks(tasks, 1h);
    waited = true;
  };
  asio::co_spawn(loop, stop(), asio::detached);
  loop.run();
  EXPECT_TRUE(waited);
  for (const auto& task : tasks) EXPECT_TRUE(!task || task->done());
}

TEST(WaitForTasksTest, ATaskThatDoesNotEndIsLeftAfterTheBound) {
  asio::io_context loop;
  const auto task = create_background_task(sleep_long(), loop);
  bool waited = false;
  bool done_after_wait = true;
  auto wait = [&]() -> asio::awaitable<void> {
    std::vector<std::shared_ptr<BackgroundTask>> waited_for{task};
    co_await wait_for_tasks(std::move(waited_for), 20ms);
    waited = true;
    done_after_wait = task->done();
    // Without this the sleeping task would keep loop.run() busy for the rest of its hour.
    task->cancel();
  };
  asio::co_spawn(loop, wait(), asio::detached);
  loop.run();
  EXPECT_TRUE(waited);
  EXPECT_FALSE(done_after_wait);
}

}  // namespace
}  // namespace kelm::async
