/*
 * Exercises the life of a background task, from creation through the shared set to its end by
 * return, error, cancellation or loss of its loop. The tests drive an io_context by hand, so a
 * created task makes no progress until the loop is polled or run. When it ends, the registry
 * removes it, marks it done and logs a failure or cancellation. The set is process-wide, so counts
 * are compared with one read beforehand.
 */
#include "common/async/background_tasks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/sleep.hpp"
#include "common/logging/context.hpp"
#include "common/testing/log_capture.hpp"

namespace kelm::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_then_mark(std::chrono::milliseconds duration, bool* finished) {
  co_await sleep_for(duration);
  *finished = true;
}

// Ends once `gate` opens (its wait is cancelled or the gate expires).
asio::awaitable<void> wait_then_mark(asio::steady_timer& gate, bool* finished) {
  // as_tuple returns the wait's error code as a value, so cancelling the gate lets the coroutine
  // go on to set the flag instead of failing the task.
  co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
  *finished = true;
}

asio::awaitable<void> fail_after_sleep() {
  co_await sleep_for(1ms);
  throw std::runtime_error("connection lost");
}

bool in_set(const std::shared_ptr<BackgroundTask>& task) {
  auto tasks = background_tasks();
  return std::find(tasks.begin(), tasks.end(), task) != tasks.end();
}

const kelm::logging::LogRecord* find_record(const std::vector<kelm::logging::LogRecord>& records,
                                            const std::string& message) {
  for (const auto& record : records) {
    if (record.message == message) return &record;
  }
  return nullptr;
}

TEST(BackgroundTasksTest, TaskIsKeptUntilItEnds) {
  asio::io_context io;
  const std::size_t before = background_task_count();
  bool finished = false;
  // The task runs until the test opens the gate, however slowly the loop is served.
  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  auto task = create_background_task(wait_then_mark(gate, &finished), io, "sleeper");
  EXPECT_EQ(task->name(), "sleeper");
  // The task is added to the set before it is spawned, so it is found here although the loop has
  // not run yet.
  EXPECT_TRUE(in_set(task));
  EXPECT_EQ(background_task_count(), before + 1);
  EXPECT_FALSE(task->done());

  // The task has started and waits.
  io.poll();
  EXPECT_TRUE(in_set(task));
  EXPECT_FALSE(task->done());
  EXPECT_FALSE(finished);

  gate.cancel();
  // No restart() is needed: the pending wait left work outstanding, so poll() did not stop the
  // loop.
  io.run();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(task->done());
  EXPECT_FALSE(in_set(task));
  EXPECT_EQ(background_task_count(), before);
}

TEST(BackgroundTasksTest, FireAndForgetTaskRunsToItsEndWithoutAHandle) {
  asio::io_context io;
  bool finished = false;
  create_background_task(sleep_then_mark(5ms, &finished), io);
  io.run();
  EXPECT_TRUE(finished);
}

TEST(BackgroundTasksTest, FailureIsLoggedWithItsError) {
  kelm::testing::LogCapture log;
  asio::io_context io;
  auto task = create_background_task(fail_after_sleep(), io, "flusher");
  io.run();
  EXPECT_TRUE(task->done());
  EXPECT_FALSE(in_set(task));
  const auto records = log.records();
  const auto* record = find_record(records, "Background task 'flusher' failed");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->levelno, kelm::logging::ERROR);
  EXPECT_NE(record->exc_text.find("connection lost"), std::string::npos) << record->exc_text;
}

TEST(BackgroundTasksTest, CancelledTaskEndsAndIsLoggedAtDebugLevel) {
  kelm::testing::LogCapture log;
  asio::io_context io;
  bool finished = false;
  auto task = create_background_task(sleep_then_mark(10s, &finished), io, "reader");
  io.run_for(5ms);
  // cancel() only posts the request; the signal is emitted inside the next run(), which then
  // returns without waiting out the 10 seconds.
  task->cancel();
  io.run();
  EXPECT_FALSE(finished);
  EXPECT_TRUE(task->done());
  EXPECT_FALSE(in_set(task));
  EXPECT_TRUE(log.contains(kelm::logging::DEBUG, "Background task 'reader' was cancelled"));
}

TEST(BackgroundTasksTest, TaskOfADestroyedLoopLeavesTheSet) {
  const std::size_t before = background_task_count();
  std::shared_ptr<BackgroundTask> task;
  {
    asio::io_context io;
    task = create_background_task(sleep_for(10s), io, "orphan");
    io.run_for(1ms);
    EXPECT_EQ(background_task_count(), before + 1);
  }
  // Destroying the loop destroyed the completion handler before it had run, and the handler's
  // destructor finished the task as abandoned.
  EXPECT_TRUE(task->done());
  EXPECT_EQ(background_task_count(), before);
}

TEST(BackgroundTasksTest, TaskStartsWithTheLogContextOfItsCreator) {
  asio::io_context io;
  kelm::types::Map seen;
  // The closure is a named local because the coroutine reaches its captures through it after
  // resuming; a temporary would be gone by io.run().
  auto read_context = [&]() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    seen = kelm::logging::get_context();
  };
  {
    // The scope closes before io.run(), so the address can reach the task only through the
    // snapshot taken at creation.
    auto scope = kelm::logging::log_context(kelm::types::Map{{"client_address", "192.168.1.7"}});
    create_background_task(read_context(), io);
  }
  io.run();
  ASSERT_TRUE(seen.contains("client_address"));
  EXPECT_EQ(seen.at("client_address").as_string(), "192.168.1.7");
}

TEST(BackgroundTasksTest, TasksFromSeveralThreadsShareTheSet) {
  const std::size_t before = background_task_count();
  std::vector<std::thread> threads;
  // 4 threads with 25 tasks each make 100 tasks; every loop runs out of work before its thread
  // ends, so the count is back at `before` after the joins.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] {
      asio::io_context io;
      for (int n = 0; n < 25; ++n) create_background_task(sleep_for(1ms), io);
      io.run();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(background_task_count(), before);
}

}  // namespace
}  // namespace kelm::async
