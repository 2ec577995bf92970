#pragma once
// Log context for Asio coroutines. A coroutine runs in pieces on whatever thread its executor
// uses, interleaved with other coroutines, so the thread-local context must be switched at each
// resumption. Spawn a task on `context_executor(ex)`:
//
//   asio::co_spawn(kelm::async::context_executor(ex), handle_request(), asio::detached);
//
// The wrapper captures the spawning code's context into a slot of the task's own. Every handler
// that runs through it (the start and each resumption after co_await) installs the slot's map
// on the running thread and, when the handler returns (the coroutine suspended or ended), saves
// the thread's map back into the slot and restores the thread's previous one. A coroutine that
// sets its context keeps it across co_await; other tasks never see it.
//
// Coroutines that are co_awaited directly run as part of the awaiting task and share its
// context. A child task spawned with `context_executor(co_await asio::this_coro::executor)`
// starts with a copy of the parent's context at that moment. The task-value slots of
// context.hpp (the server's request context) travel with the log context in the same way.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <memory>
#include <mutex>
#include <utility>

#include "common/logging/context.hpp"

namespace kelm::async {

using logging::capture_task;
using logging::exchange_task;
using logging::TaskSnapshot;

// The context of one task between its resumptions. A task's handlers run one after another, but
// possibly on different threads of a pool, and a resumption can be started on one thread while the
// handler that suspended is still unwinding on another: the slot stays locked for a whole handler,
// so that the next one finds what the previous one left. Recursive, for a handler that runs the
// task's next one inline.
class TaskContext {
 public:
  explicit TaskContext(TaskSnapshot snapshot) : snapshot_(std::move(snapshot)) {}

  std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(mutex_); }
  // Both with the slot locked.
  TaskSnapshot& snapshot() { return snapshot_; }

 private:
  std::recursive_mutex mutex_;
  TaskSnapshot snapshot_;
};

class ContextExecutor {
 public:
  ContextExecutor(boost::asio::any_io_executor inner, std::shared_ptr<TaskContext> task)
      : inner_(std::move(inner)), task_(std::move(task)) {}

  const boost::asio::any_io_executor& inner() const noexcept { return inner_; }

  template <typename Function>
  void execute(Function&& f) const {
    inner_.execute([task = task_, f = std::forward<Function>(f)]() mutable {
      ResumeScope scope(*task);
      std::move(f)();
    });
  }

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::context);
  }

  ContextExecutor require(boost::asio::execution::blocking_t::never_t p) const {
    return {boost::asio::require(inner_, p), task_};
  }
  ContextExecutor prefer(boost::asio::execution::blocking_t::possibly_t p) const {
    return {boost::asio::prefer(inner_, p), task_};
  }
  ContextExecutor prefer(boost::asio::execution::outstanding_work_t::tracked_t p) const {
    return {boost::asio::prefer(inner_, p), task_};
  }
  ContextExecutor prefer(boost::asio::execution::outstanding_work_t::untracked_t p) const {
    return {boost::asio::prefer(inner_, p), task_};
  }
  ContextExecutor prefer(boost::asio::execution::relationship_t::fork_t p) const {
    return {boost::asio::prefer(inner_, p), task_};
  }
  ContextExecutor prefer(boost::asio::execution::relationship_t::continuation_t p) const {
    return {boost::asio::prefer(inner_, p), task_};
  }

  friend bool operator==(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return a.task_ == b.task_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const ContextExecutor& a, const ContextExecutor& b) noexcept { return !(a == b); }

 private:
  struct ResumeScope {
    explicit ResumeScope(TaskContext& t) : task(t), held(t.lock()), previous(exchange_task(t.snapshot())) {}
    ~ResumeScope() { task.snapshot() = exchange_task(std::move(previous)); }
    TaskContext& task;
    std::unique_lock<std::recursive_mutex> held;
    TaskSnapshot previous;
  };

  boost::asio::any_io_executor inner_;
  std::shared_ptr<TaskContext> task_;
};

// An executor for a new task that starts with the current context. An executor that already
// belongs to a task is unwrapped first, so the new task gets a slot of its own.
inline boost::asio::any_io_executor context_executor(const boost::asio::any_io_executor& executor) {
  const auto* task_executor = executor.target<ContextExecutor>();
  auto inner = task_executor ? task_executor->inner() : executor;
  return ContextExecutor(std::move(inner), std::make_shared<TaskContext>(capture_task()));
}

}  // namespace kelm::async
