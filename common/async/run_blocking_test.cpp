/*
 * Checks run_blocking from a coroutine on an io_context against a separate thread_pool. One test
 * drives hand_over through a job with a value, one that throws and one that returns nothing, and
 * notes in Seen what the job and the resumed task observed. The other stops the pool first and
 * counts references to see that the coroutine is gone. Both run the loop on the test's own thread,
 * so that thread's id stands for the loop.
 */
#include "common/async/run_blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/logging/context.hpp"

namespace kelm::async {
namespace {

namespace asio = boost::asio;
using types::Map;

struct Seen {
  std::thread::id work_thread;
  std::thread::id resumed_thread;
  std::string work_context;
  std::optional<std::string> result;
  std::optional<std::string> failure;
  bool void_ran = false;
};

std::string client_address() {
  const Map context = logging::get_context();
  const types::Value* value = context.find("client_address");
  return value ? types::to_text(*value) : "-";
}

asio::awaitable<void> hand_over(asio::any_io_executor pool, Seen& seen) {
  // Has to come before the first run_blocking: the work is bound to the log context at that call,
  // not when the pool gets to it.
  auto token = logging::set_context(Map{{"client_address", "10.0.0.7"}}, false);
  auto work = [&seen] {
    seen.work_thread = std::this_thread::get_id();
    seen.work_context = client_address();
    return std::string("answer");
  };
  seen.result = co_await run_blocking(pool, work);
  seen.resumed_thread = std::this_thread::get_id();
  auto fails = []() -> int { throw std::runtime_error("no database"); };
  try {
    (void)co_await run_blocking(pool, fails);
  } catch (const std::runtime_error& error) {
    seen.failure = error.what();
  }
  auto nothing = [&seen] { seen.void_ran = true; };
  co_await run_blocking(pool, nothing);
}

// The loop runs nothing else: it must stay up while the work is in the pool, and each result or
// failure comes back to the awaiting task on the loop's thread.
TEST(RunBlockingTest, WorkRunsInThePoolAndResumesTheTaskOnItsLoop) {
  asio::io_context loop;
  asio::thread_pool pool(2);
  Seen seen;
  asio::co_spawn(loop, hand_over(pool.get_executor(), seen), asio::detached);
  // Returns only when hand_over has ended; the assertions below read Seen without a lock for that
  // reason.
  loop.run();
  pool.join();

  EXPECT_EQ(seen.result, "answer");
  EXPECT_EQ(seen.failure, "no database");
  EXPECT_TRUE(seen.void_ran);
  EXPECT_NE(seen.work_thread, std::this_thread::get_id());
  EXPECT_EQ(seen.resumed_thread, std::this_thread::get_id());
  EXPECT_EQ(seen.work_context, "10.0.0.7");
}

asio::awaitable<void> never_resumed(asio::any_io_executor pool, std::shared_ptr<int> alive) {
  auto work = [] { return 1; };
  (void)co_await run_blocking(pool, work);
  ++*alive;
}

// A pool stopped before the work ran drops the task without resuming it, and frees it.
TEST(RunBlockingTest, TaskOfAStoppedPoolIsFreedUnresumed) {
  asio::io_context loop;
  auto alive = std::make_shared<int>(0);
  {
    asio::thread_pool pool(1);
    pool.stop();
    asio::co_spawn(loop, never_resumed(pool.get_executor(), alive), asio::detached);
    // One handler carries the task to its co_await, which leaves the work in the stopped pool's
    // queue.
    loop.run_one();
    pool.join();
  }
  // Destroying the pool drops the queued work and with it the waiting coroutine, whose frame Asio
  // frees through the coroutine's own executor. The loop therefore has to run again, and restart
  // clears a stopped state in which run would return at once.
  loop.restart();
  loop.run();
  EXPECT_EQ(*alive, 0);
  EXPECT_EQ(alive.use_count(), 1);
}

}  // namespace
}  // namespace kelm::async
