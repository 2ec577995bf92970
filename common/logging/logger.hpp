#pragma once
// Loggers: one per dot-separated name ("vozarerid.redis") under one root logger.
//
//   auto& log = kelm::logging::get_logger("vozarerid.redis");
//   log.warning("Redis {} unreachable: {}", url, error);
//   kelm::logging::logger().info("started");           // the root logger
//
// Messages are {fmt} templates, checked at compile time (fmt::runtime(text) for a template that
// is only known at run time). A call whose level is disabled costs one atomic load and compare:
// nothing is formatted and no argument's formatter runs.
//
// The record path: the logger's level test (its own level, or that of its nearest ancestor that
// has one); the logger's filters (the context filter attaches the task's context); then the
// handlers of the logger and of each ancestor up to the root, unless a logger on the way does
// not propagate; each handler applies its own level and filters, formats and writes. Failures
// inside logging never reach the caller: they go to the handler's error routine or to
// handle_log_exception.
//
// Loggers live for the whole process; references to them stay valid. Every method may be called
// from any thread.

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/logging/filter.hpp"
#include "common/logging/levels.hpp"
#include "common/logging/record.hpp"

namespace kelm::logging {

class Handler;

// A message template together with the place of the log call.
template <typename... Args>
class BasicFormatString {
 public:
  template <typename S>
    requires std::is_convertible_v<const S&, fmt::string_view>
  consteval BasicFormatString(const S& text, std::source_location location = std::source_location::current())
      : format_(text), location_(location) {}
  BasicFormatString(decltype(fmt::runtime("")) text, std::source_location location = std::source_location::current())
      : format_(text), location_(location) {}

  fmt::string_view text() const { return format_; }
  const std::source_location& location() const { return location_; }

 private:
  fmt::format_string<Args...> format_;
  std::source_location location_;
};

template <typename... Args>
using FormatString = BasicFormatString<std::type_identity_t<Args>...>;

// Asks a log call to attach the current call stack to its record:
//   log.log(WARNING, kelm::logging::stack_info, "Slow request {}", id);
struct StackInfo {};
inline constexpr StackInfo stack_info{};

class KELMLogger {
 public:
  KELMLogger(const KELMLogger&) = delete;
  KELMLogger& operator=(const KELMLogger&) = delete;

  const std::string& name() const { return name_; }

  // The logger's own level (NOTSET when it takes its ancestors').
  int level() const { return level_.load(std::memory_order_relaxed); }
  void set_level(int level);
  int effective_level() const { return effective_level_.load(std::memory_order_relaxed); }
  bool is_enabled_for(int level) const noexcept { return level >= effective_level_.load(std::memory_order_relaxed); }

  KELMLogger* parent() const { return parent_.load(std::memory_order_acquire); }
  bool propagate() const { return propagate_.load(std::memory_order_relaxed); }
  void set_propagate(bool propagate) { propagate_.store(propagate, std::memory_order_relaxed); }

  void add_handler(std::shared_ptr<Handler> handler) { handlers_.add(std::move(handler)); }
  void remove_handler(const Handler* handler) { handlers_.remove(handler); }
  std::shared_ptr<const std::vector<std::shared_ptr<Handler>>> handlers() const { return handlers_.snapshot(); }

  void add_filter(std::shared_ptr<Filter> filter);
  void remove_filter(const Filter* filter);
  bool has_filter(const Filter* filter) const { return filters_.contains(filter); }
  std::shared_ptr<const std::vector<std::shared_ptr<Filter>>> filters() const { return filters_.snapshot(); }

  // Shown first in the context string of this logger's records; empty when unset. Kept in one
  // process-wide map from logger name to context name.
  std::string context_name() const;
  void set_context_name(std::string context_name);

  template <typename... Args>
  void log(int level, FormatString<Args...> format, Args&&... args) {
    if (is_enabled_for(level)) emit(level, format.location(), format.text(), fmt::make_format_args(args...), nullptr);
  }
  template <typename... Args>
  void log(int level, StackInfo, FormatString<Args...> format, Args&&... args) {
    if (is_enabled_for(level)) {
      emit(level, format.location(), format.text(), fmt::make_format_args(args...), nullptr, /*with_stack=*/true);
    }
  }

  // The current exception's text is appended to the record ("<kind>: <message>").
  template <typename... Args>
  void exception(FormatString<Args...> format, Args&&... args) {
    if (is_enabled_for(ERROR))
      emit(ERROR, format.location(), format.text(), fmt::make_format_args(args...), std::current_exception());
  }
  template <typename... Args>
  void log_exception(int level, std::exception_ptr error, FormatString<Args...> format, Args&&... args) {
    if (is_enabled_for(level))
      emit(level, format.location(), format.text(), fmt::make_format_args(args...), std::move(error));
  }

#define KELM_LOG_LEVEL_METHOD(method, level)                                                        \
  template <typename... Args>                                                                       \
  void method(FormatString<Args...> format, Args&&... args) {                                       \
    if (is_enabled_for(level)) emit(level, format.location(), format.text(), fmt::make_format_args(args...), nullptr); \
  }
  KELM_LOG_LEVEL_METHOD(secret, SECRET)
  KELM_LOG_LEVEL_METHOD(confidential, SECRET)
  KELM_LOG_LEVEL_METHOD(trace, TRACE)
  KELM_LOG_LEVEL_METHOD(debug2, TRACE)
  KELM_LOG_LEVEL_METHOD(debug, DEBUG)
  KELM_LOG_LEVEL_METHOD(info, INFO)
  KELM_LOG_LEVEL_METHOD(notice, NOTICE)
  KELM_LOG_LEVEL_METHOD(warning, WARNING)
  KELM_LOG_LEVEL_METHOD(error, ERROR)
  KELM_LOG_LEVEL_METHOD(critical, CRITICAL)
  KELM_LOG_LEVEL_METHOD(essential, ESSENTIAL)
  KELM_LOG_LEVEL_METHOD(comment, ESSENTIAL)
  KELM_LOG_LEVEL_METHOD(devel, ESSENTIAL)
#undef KELM_LOG_LEVEL_METHOD

  // The record path after the level test, for a record made elsewhere (read back from a log
  // stream or database): this logger's filters, then the handlers up the tree.
  void handle(LogRecord& record) const noexcept;

 private:
  friend class LoggerRegistry;
  explicit KELMLogger(std::string name) : name_(std::move(name)) {}

  void emit(int level, const std::source_location& location, fmt::string_view format, fmt::format_args args,
            std::exception_ptr error, bool with_stack = false) const noexcept;

  const std::string name_;
  std::atomic<int> level_{NOTSET};
  std::atomic<int> effective_level_{NOTSET};
  std::atomic<KELMLogger*> parent_{nullptr};
  std::atomic<bool> propagate_{true};
  SharedList<Handler> handlers_;
  SharedList<Filter> filters_;
};

// The logger of that name, created on first use, with the context filter attached. An empty name
// (or "root") gives the root logger.
KELMLogger& get_logger(std::string_view name = {});
// The root logger.
inline KELMLogger& logger() { return get_logger(); }
// The root logger and every logger created so far.
std::vector<KELMLogger*> get_all_loggers();
// The context name of the logger of that name, empty when unset.
std::string context_name_of(std::string_view logger_name);
// Forgets the context names of all loggers.
void clear_context_names();

}  // namespace kelm::logging
