#include "common/logging/logger.hpp"

#include <boost/stacktrace.hpp>

#include <array>
#include <functional>
#include <map>
#include <shared_mutex>

#include "common/logging/context.hpp"
#include "common/logging/handler.hpp"
#include "common/logging/log_exception.hpp"
#include "common/logging/logging_config.hpp"

namespace kelm::logging {

// Owns every logger. Structure changes (new loggers, levels) happen under the mutex; the record
// path reads only atomics and snapshots.
class LoggerRegistry {
 public:
  static LoggerRegistry& instance() {
    // Never destroyed: code may log while static objects are torn down.
    static LoggerRegistry* const registry = new LoggerRegistry;
    return *registry;
  }

  KELMLogger& get(std::string_view name) {
    if (name.empty() || name == root_->name()) return *root_;
    std::lock_guard lock(mutex_);
    if (const auto it = loggers_.find(name); it != loggers_.end()) return *it->second;
    auto created = std::unique_ptr<KELMLogger>(new KELMLogger(std::string(name)));
    KELMLogger& logger = *created;
    logger.parent_.store(nearest_ancestor(name), std::memory_order_release);
    // Loggers created earlier below this one ("a.b.c" before "a.b") move under it.
    const std::string prefix = std::string(name) + '.';
    for (auto it = loggers_.lower_bound(prefix); it != loggers_.end() && it->first.starts_with(prefix); ++it) {
      KELMLogger* parent = it->second->parent();
      if (parent == root_.get() || parent->name().size() < name.size()) {
        it->second->parent_.store(&logger, std::memory_order_release);
      }
    }
    loggers_.emplace(std::string(name), std::move(created));
    refresh_levels();
    return logger;
  }

  std::vector<KELMLogger*> all() {
    std::lock_guard lock(mutex_);
    std::vector<KELMLogger*> out{root_.get()};
    for (const auto& [name, logger] : loggers_) out.push_back(logger.get());
    return out;
  }

  void set_level(KELMLogger& logger, int level) {
    std::lock_guard lock(mutex_);
    logger.level_.store(level, std::memory_order_relaxed);
    refresh_levels();
  }

  std::string context_name(std::string_view logger_name) {
    std::shared_lock lock(context_names_mutex_);
    const auto it = context_names_.find(logger_name);
    return it == context_names_.end() ? std::string() : it->second;
  }

  void clear_context_names() {
    std::unique_lock lock(context_names_mutex_);
    context_names_.clear();
  }

  void set_context_name(const std::string& logger_name, std::string context_name) {
    std::unique_lock lock(context_names_mutex_);
    if (context_name.empty()) {
      context_names_.erase(logger_name);
    } else {
      context_names_.insert_or_assign(logger_name, std::move(context_name));
    }
  }

 private:
  LoggerRegistry() : root_(new KELMLogger("root")) { root_->add_filter(ContextFilter::shared()); }

  KELMLogger* nearest_ancestor(std::string_view name) const {
    for (auto dot = name.rfind('.'); dot != std::string_view::npos; dot = name.rfind('.', dot - 1)) {
      if (const auto it = loggers_.find(name.substr(0, dot)); it != loggers_.end()) return it->second.get();
      if (dot == 0) break;
    }
    return root_.get();
  }

  // Each logger caches its effective level, so that the level test is one atomic load.
  void refresh_levels() {
    auto effective = [](const KELMLogger* logger) {
      for (; logger; logger = logger->parent()) {
        if (const int level = logger->level(); level != NOTSET) return level;
      }
      return NOTSET;
    };
    root_->effective_level_.store(effective(root_.get()), std::memory_order_relaxed);
    for (const auto& [name, logger] : loggers_) logger->effective_level_.store(effective(logger.get()), std::memory_order_relaxed);
  }

  std::mutex mutex_;
  const std::unique_ptr<KELMLogger> root_;
  std::map<std::string, std::unique_ptr<KELMLogger>, std::less<>> loggers_;

  std::shared_mutex context_names_mutex_;
  std::map<std::string, std::string, std::less<>> context_names_;
};

void KELMLogger::set_level(int level) { LoggerRegistry::instance().set_level(*this, level); }

std::string KELMLogger::context_name() const { return LoggerRegistry::instance().context_name(name_); }

void KELMLogger::set_context_name(std::string context_name) {
  LoggerRegistry::instance().set_context_name(name_, std::move(context_name));
}

void KELMLogger::emit(int level, const std::source_location& location, fmt::string_view format,
                      fmt::format_args args, std::exception_ptr error, bool with_stack) const noexcept {
  try {
    std::string message;
    std::exception_ptr message_error;
    try {
      message = fmt::vformat(format, args);
    } catch (...) {
      message.assign(format.data(), format.size());
      message_error = std::current_exception();
    }
    LogRecord record = make_record(name_, level, location, std::move(message));
    record.message_error = std::move(message_error);
    if (error) record.exc_text = exception_text(error);
    if (with_stack) record.stack_info = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
    handle(record);
  } catch (...) {
    handle_log_exception(std::current_exception());
  }
}

void KELMLogger::handle(LogRecord& record) const noexcept {
  try {
    const auto filters = filters_.snapshot();  // held: a temporary would end before the loop
    for (const auto& filter : *filters) {
      if (!filter->filter(record)) return;
    }
    for (const KELMLogger* logger = this; logger; logger = logger->parent()) {
      const auto handlers = logger->handlers_.snapshot();  // held: a temporary would end before the loop
      for (const auto& handler : *handlers) {
        if (record.levelno >= handler->level()) handler->handle(record);
      }
      if (!logger->propagate()) break;
    }
  } catch (...) {
    handle_log_exception(std::current_exception(), &record);
  }
}

namespace {

// Counts the changes to any logger's filters. `get_logger` checks a logger's filters only when
// this moved since the thread last did: the filter list's own snapshot is an atomic shared_ptr
// whose every load writes to a cache line that the loop and the pool's threads all share. On a
// line of its own, which only the rare filter change writes.
struct alignas(64) FilterGeneration {
  std::atomic<std::uint64_t> value{0};
};
FilterGeneration filter_generation;

// The starting outputs are set up by the first lookup of a logger. Setting them up looks loggers
// up itself, so the thread that does it passes through; other threads wait until it is done.
void ensure_started() {
  static std::atomic<bool> started{false};
  if (started.load(std::memory_order_acquire)) return;
  thread_local bool starting = false;
  if (starting) return;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (started.load(std::memory_order_relaxed)) return;
  starting = true;
  install_starting_state();
  starting = false;
  started.store(true, std::memory_order_release);
}

}  // namespace

void KELMLogger::add_filter(std::shared_ptr<Filter> filter) {
  if (filters_.add(std::move(filter))) filter_generation.value.fetch_add(1, std::memory_order_release);
}

void KELMLogger::remove_filter(const Filter* filter) {
  if (filters_.remove(filter)) filter_generation.value.fetch_add(1, std::memory_order_release);
}

KELMLogger& get_logger(std::string_view name) {
  ensure_started();
  // Request paths look their loggers up on every call: a small per-thread table of loggers found
  // before spares them the registry's lock. Loggers are never destroyed, so an entry stays valid;
  // a slot shared by two names only costs a registry lookup. Each entry remembers the filter
  // generation at which its logger last had the context filter: while nothing changed a filter
  // since, the filters need no look. Trivially destructible, so that code logging while its
  // thread ends still finds it.
  struct Recent {
    KELMLogger* logger = nullptr;
    // The generation plus one; zero until the first look.
    std::uint64_t checked_generation = 0;
  };
  constexpr std::size_t kSlots = 64;
  thread_local std::array<Recent, kSlots> recent{};
  // Read before the filters are looked at: a change after this read moves the generation on, and
  // the next lookup looks again. Acquire pairs with the release of the change, so a look made for
  // a new generation sees that change.
  const std::uint64_t generation = filter_generation.value.load(std::memory_order_acquire);
  Recent* entry = nullptr;
  if (name.empty()) {
    thread_local Recent root;
    entry = &root;
  } else {
    entry = &recent[std::hash<std::string_view>{}(name) % kSlots];
    if (entry->logger != nullptr && entry->logger->name() != name) *entry = Recent{};
  }
  if (entry->logger == nullptr) entry->logger = &LoggerRegistry::instance().get(name);
  KELMLogger& found = *entry->logger;
  if (entry->checked_generation != generation + 1) {
    if (!found.has_filter(ContextFilter::shared().get())) add_context_filter_to_logger(found);
    entry->checked_generation = generation + 1;
  }
  return found;
}

std::vector<KELMLogger*> get_all_loggers() {
  ensure_started();
  return LoggerRegistry::instance().all();
}

void clear_context_names() { LoggerRegistry::instance().clear_context_names(); }

std::string context_name_of(std::string_view logger_name) { return LoggerRegistry::instance().context_name(logger_name); }

}  // namespace kelm::logging
