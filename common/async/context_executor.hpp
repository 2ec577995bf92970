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
// starts with a copy of the parent's context at that moment.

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

using logging::capture_context;
using logging::ContextSnapshot;
using logging::exchange_context;

// The context of one task between its resumptions.
class TaskContext {
 public:
  explicit TaskContext(ContextSnapshot snapshot) : snapshot_(std::move(snapshot)) {}

  ContextSnapshot load() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
  }
  void store(ContextSnapshot snapshot) {
    std::lock_guard lock(mutex_);
    snapshot_ = std::move(snapshot);
  }

 private:
  // A task's handlers run one after another, but possibly on different threads of a pool.
  mutable std::mutex mutex_;
  ContextSnapshot snapshot_;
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
    explicit ResumeScope(TaskContext& t) : task(t), previous(exchange_context(t.load())) {}
    ~ResumeScope() { task.store(exchange_context(std::move(previous))); }
    TaskContext& task;
    ContextSnapshot previous;
  };

  boost::asio::any_io_executor inner_;
  std::shared_ptr<TaskContext> task_;
};

// An executor for a new task that starts with the current context. An executor that already
// belongs to a task is unwrapped first, so the new task gets a slot of its own.
inline boost::asio::any_io_executor context_executor(const boost::asio::any_io_executor& executor) {
  const auto* task_executor = executor.target<ContextExecutor>();
  auto inner = task_executor ? task_executor->inner() : executor;
  return ContextExecutor(std::move(inner), std::make_shared<TaskContext>(capture_context()));
}

}  // namespace kelm::async
