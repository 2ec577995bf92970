#include "common/async/background_tasks.hpp"

#include <exception>
#include <mutex>
#include <unordered_set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "common/async/context_executor.hpp"
#include "common/logging/logger.hpp"

namespace kelm::async {

namespace asio = boost::asio;

namespace {

// Task endings are the daemon's own events; they log under its name.
logging::KELMLogger& get_logger() { return logging::get_logger("vozarerid"); }

}  // namespace

class BackgroundTaskRegistry {
 public:
  static void add(std::shared_ptr<BackgroundTask> task) {
    std::lock_guard lock(background_tasks_lock());
    tasks().insert(std::move(task));
  }

  // Takes the task out of the set and logs how it ended.
  static void finish(const std::shared_ptr<BackgroundTask>& task, std::exception_ptr error, bool abandoned) {
    {
      std::lock_guard lock(background_tasks_lock());
      tasks().erase(task);
    }
    task->done_.store(true, std::memory_order_release);
    if (abandoned) {
      get_logger().debug("Background task '{}' ended with its event loop", task->name());
    } else if (error) {
      log_failure(*task, error);
    }
  }

  // Enters the task into the set and spawns it; defined below TaskCompletion.
  static void start(const std::shared_ptr<BackgroundTask>& task, asio::awaitable<void> coro);

  static std::vector<std::shared_ptr<BackgroundTask>> snapshot() {
    std::lock_guard lock(background_tasks_lock());
    return {tasks().begin(), tasks().end()};
  }

  static std::size_t count() {
    std::lock_guard lock(background_tasks_lock());
    return tasks().size();
  }

 private:
  static void log_failure(const BackgroundTask& task, const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& failure) {
      if (failure.code() == asio::error::operation_aborted) {
        get_logger().debug("Background task '{}' was cancelled", task.name());
        return;
      }
      get_logger().log_exception(kelm::logging::ERROR, error, "Background task '{}' failed", task.name());
    } catch (...) {
      get_logger().log_exception(kelm::logging::ERROR, error, "Background task '{}' failed", task.name());
    }
  }

  // Never destroyed: a task may end while the process exits.
  static std::mutex& background_tasks_lock() {
    static auto* mutex = new std::mutex;
    return *mutex;
  }
  static std::unordered_set<std::shared_ptr<BackgroundTask>>& tasks() {
    static auto* set = new std::unordered_set<std::shared_ptr<BackgroundTask>>;
    return *set;
  }
};

namespace {

// The completion handler of a task. It owns the task's place in the set: the place is given up
// when the task completes, or when the handler is destroyed without having run because the
// task's event loop went away first.
class TaskCompletion {
 public:
  explicit TaskCompletion(std::shared_ptr<BackgroundTask> task) : task_(std::move(task)) {}
  TaskCompletion(TaskCompletion&& other) noexcept : task_(std::move(other.task_)) {}
  TaskCompletion& operator=(TaskCompletion&&) = delete;
  ~TaskCompletion() {
    if (task_) BackgroundTaskRegistry::finish(task_, nullptr, /*abandoned=*/true);
  }

  void operator()(std::exception_ptr error) {
    auto task = std::move(task_);
    BackgroundTaskRegistry::finish(task, std::move(error), /*abandoned=*/false);
  }

 private:
  std::shared_ptr<BackgroundTask> task_;
};

std::atomic<std::uint64_t> task_counter{0};

}  // namespace

void BackgroundTaskRegistry::start(const std::shared_ptr<BackgroundTask>& task, asio::awaitable<void> coro) {
  add(task);
  asio::co_spawn(context_executor(task->executor_), std::move(coro),
                 asio::bind_cancellation_slot(task->cancel_signal_.slot(), TaskCompletion(task)));
}

void BackgroundTask::cancel() {
  // A finished task's loop may be gone; nothing is left to cancel then.
  if (done()) return;
  // The signal may only be emitted on the task's executor.
  asio::post(executor_, [self = shared_from_this()] { self->cancel_signal_.emit(asio::cancellation_type::terminal); });
}

std::shared_ptr<BackgroundTask> create_background_task(asio::awaitable<void> coro, const asio::any_io_executor& executor,
                                                       std::string name) {
  if (name.empty()) name = fmt::format("Task-{}", ++task_counter);
  auto task = std::make_shared<BackgroundTask>(std::move(name), executor);
  BackgroundTaskRegistry::start(task, std::move(coro));
  return task;
}

std::shared_ptr<BackgroundTask> create_background_task(asio::awaitable<void> coro, asio::io_context& loop,
                                                       std::string name) {
  return create_background_task(std::move(coro), loop.get_executor(), std::move(name));
}

std::vector<std::shared_ptr<BackgroundTask>> background_tasks() { return BackgroundTaskRegistry::snapshot(); }

std::size_t background_task_count() { return BackgroundTaskRegistry::count(); }

}  // namespace kelm::async
