#pragma once
// Background tasks: coroutines that nobody awaits (long-lived loops, fire-and-forget writes).
// `create_background_task` starts one on an executor and keeps it in one process-wide set from its
// start to its end, so none is lost while it runs, and logs how it ended when it failed: an error
// at level error with the error's text, a cancellation at level debug. Nothing else removes a
// task from the set; a task whose event loop is destroyed before it finished leaves the set then.
//
// The set is shared by all threads (the main loop, the manager's loop thread, the log reader's
// thread); adding and removing take its lock. A task starts with the log context of the code that
// created it (common/async/context_executor.hpp).

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

namespace kelm::async {

class BackgroundTask : public std::enable_shared_from_this<BackgroundTask> {
 public:
  BackgroundTask(std::string name, boost::asio::any_io_executor executor)
      : name_(std::move(name)), executor_(std::move(executor)) {}
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

  const std::string& name() const { return name_; }
  // True once the task has ended (returned, failed, was cancelled or abandoned).
  bool done() const { return done_.load(std::memory_order_acquire); }
  // Asks the task to stop: the operation it awaits ends with operation_aborted. Safe from any
  // thread while the task's event loop exists; the request is delivered on the task's executor.
  // Does nothing once the task is done.
  void cancel();

 private:
  friend class BackgroundTaskRegistry;

  std::string name_;
  boost::asio::any_io_executor executor_;
  boost::asio::cancellation_signal cancel_signal_;
  std::atomic<bool> done_{false};
};

// Starts `coro` on `executor` (inside a coroutine: `co_await boost::asio::this_coro::executor`
// for the running loop) and returns its task. `name` shows in log lines; default "Task-<n>".
std::shared_ptr<BackgroundTask> create_background_task(boost::asio::awaitable<void> coro,
                                                       const boost::asio::any_io_executor& executor,
                                                       std::string name = {});
std::shared_ptr<BackgroundTask> create_background_task(boost::asio::awaitable<void> coro,
                                                       boost::asio::io_context& loop, std::string name = {});

// The tasks running now (a copy of the set).
std::vector<std::shared_ptr<BackgroundTask>> background_tasks();
std::size_t background_task_count();

}  // namespace kelm::async
