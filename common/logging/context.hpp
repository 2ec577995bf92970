#pragma once
// The log context: a map of text to value that follows the running task, and that every log
// record takes a copy of (the client address of the request being served, an instance name).
//
// How it follows tasks:
// - The map lives in thread-local storage as an immutable snapshot (a shared pointer; null is the
//   empty map). Setting the context installs a new snapshot; nothing ever changes a snapshot in
//   place, so a snapshot may be handed to other threads freely.
// - A new thread starts with the empty map.
// - Work handed to another thread or a thread pool takes the context along with
//   `bind_context(f)`, which captures the snapshot now and installs it around the call.
// - Asio coroutines: spawn them on `context_executor(ex)` (context_executor.hpp). That captures
//   the context at spawn and gives the task its own slot; every resumption installs the slot's
//   map and saves it back when the task suspends, so the context that a coroutine sets stays
//   its own across co_await, and a child spawned from it starts with a copy.
// - Upper layers may keep further values that follow a task in exactly the same way (the
//   server's request context): each takes a task-value slot once and stores immutable snapshots
//   in it. Everything above that carries the log context carries these slots too.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/logging/filter.hpp"
#include "common/logging/task_secrets.hpp"
#include "common/types/value.hpp"

namespace kelm::logging {

// The context of a task at one moment; null means the empty map.
using ContextSnapshot = std::shared_ptr<const types::Map>;

// A value of an upper layer that follows the task; null means unset. Never changed in place.
using TaskValue = std::shared_ptr<const void>;
inline constexpr std::size_t kTaskValueSlots = 4;

// Everything that follows a task: the log context, its own secrets and the task-value slots.
struct TaskSnapshot {
  ContextSnapshot log;
  TaskSecrets secrets;
  std::array<TaskValue, kTaskValueSlots> values;
};

// The current task's log context and values.
TaskSnapshot capture_task() noexcept;
// Installs them for the current thread and returns what they replace.
TaskSnapshot exchange_task(TaskSnapshot snapshot) noexcept;
// The current task's own secrets, and installing a new set (add_task_secrets in
// secret_filter.hpp builds one); returns the set it replaces.
const TaskSecrets& task_secrets() noexcept;
TaskSecrets exchange_task_secrets(TaskSecrets secrets) noexcept;
// A slot of its own for the caller, taken once per process (at static initialisation); throws
// std::logic_error when all slots are taken.
std::size_t allocate_task_value_slot();
const TaskValue& task_value(std::size_t slot) noexcept;
TaskValue exchange_task_value(std::size_t slot, TaskValue value) noexcept;

// Installs a task snapshot for a scope (work handed to another thread runs under it).
class TaskScope {
 public:
  explicit TaskScope(TaskSnapshot snapshot) noexcept : previous_(exchange_task(std::move(snapshot))) {}
  ~TaskScope() { exchange_task(std::move(previous_)); }
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

 private:
  TaskSnapshot previous_;
};

// The current task's context.
ContextSnapshot capture_context() noexcept;
// A copy of the current task's map.
types::Map get_context();
// Installs a snapshot for the current thread and returns the one it replaces.
ContextSnapshot exchange_context(ContextSnapshot snapshot) noexcept;

// Restores the context that `set_context` replaced. Restoring a second time does nothing.
class ContextToken {
 public:
  explicit ContextToken(ContextSnapshot previous) : previous_(std::move(previous)) {}
  void restore() noexcept;

 private:
  ContextSnapshot previous_;
  bool used_ = false;
};

// Installs a snapshot for a scope and restores the previous one when the scope ends, also by an
// exception. Not movable: it belongs to the scope (and thread, or task) that made it.
class ContextScope {
 public:
  explicit ContextScope(ContextSnapshot snapshot) noexcept : previous_(exchange_context(std::move(snapshot))) {}
  ~ContextScope() { exchange_context(std::move(previous_)); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  ContextSnapshot previous_;
};

// Sets the current task's context. Null counts as an empty map; anything else that is not a map
// raises kelm::exceptions::ValueError "new_context must be a dictionary". With `replace` false the
// new map is a copy of the current one updated with the given entries.
[[nodiscard]] ContextToken set_context(const types::Value& new_context, bool replace = true);
// The same for a scope: `auto scope = log_context(types::Map{{"client_address", address}});`
[[nodiscard]] ContextScope log_context(const types::Value& new_context, bool replace = true);

// A callable that runs `f` under the context (and task values) current when bind_context was
// called, for work that runs on another thread (thread pools, std::thread).
template <typename F>
auto bind_context(F&& f) {
  return [snapshot = capture_task(), f = std::forward<F>(f)](auto&&... args) mutable -> decltype(auto) {
    TaskScope scope(snapshot);
    return f(std::forward<decltype(args)>(args)...);
  };
}

// Gives every record a copy of its task's context (plus the entry "logger", the record's logger
// name) and drops the records that a filter map does not accept. One instance per process,
// attached to every logger that `get_logger` returns.
class ContextFilter : public Filter {
 public:
  // Key -> accepted values; a record passes when, for every key, its context has a non-empty
  // value that is one of the accepted ones.
  using FilterMap = std::vector<std::pair<std::string, std::vector<std::string>>>;

  static ContextFilter& instance();
  static const std::shared_ptr<ContextFilter>& shared();

  bool filter(LogRecord& record) override;

  // Null removes the filter map; a map sets it (a single value becomes a one-element list);
  // anything else raises kelm::exceptions::ValueError "new_filter must be a dictionary". The
  // map is replaced as a whole, so a record is judged by either the old or the new one.
  void set_filter(const types::Value& new_filter);
  std::shared_ptr<const FilterMap> filter_map() const { return filter_.load(std::memory_order_acquire); }
  types::Map get_context() const { return logging::get_context(); }

 private:
  ContextFilter() = default;
  std::atomic<std::shared_ptr<const FilterMap>> filter_;
};

inline ContextFilter& context_filter() { return ContextFilter::instance(); }

class KELMLogger;
// Attaches the context filter to every logger, then sets its filter map.
void set_filter(const types::Value& new_filter);
// "<ctx-name-1>=<val1>[,val2][;ctx-name-2=val3]" (or a list of such entries) as a filter map;
// entries without exactly one "=" are ignored. Null removes the filter; anything else raises
// kelm::exceptions::ValueError "filter_string must be either string or list".
void set_filter_from_string(const types::Value& filter_string);
void add_context_filter_to_logger(KELMLogger& logger);
void add_context_filter_to_loggers();

}  // namespace kelm::logging
