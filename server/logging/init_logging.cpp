/*
 * Sets up logging for the whole process from one configuration snapshot. init_logging picks a
 * single handler for the mode, gives it to the root logger and to four named loggers, applies
 * format, filter and levels, and finally starts or stops the stream reader. Writer and reader
 * thread live in one ProcessLogging object, whose mutex guards the two pointers. Slow-callback
 * reports are separate and rest on two atomics that can be read from any thread.
 */
#include "server/logging/init_logging.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/logging/context.hpp"
#include "common/logging/handler.hpp"
#include "common/logging/levels.hpp"
#include "common/logging/log_exception.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/logging_config.hpp"
#include "common/utils/text.hpp"
#include "server/config/config.hpp"
#include "server/logging/log_settings.hpp"
#include "server/logging/redis_log_adapter.hpp"

namespace vozarerid::logging {
namespace {

using kelm::exceptions::ValueError;

// The process's writer and reader thread. Both are never destroyed: records may be logged while
// static objects are torn down, and the reader's thread runs until the process ends.
struct ProcessLogging {
  // Held while the pointers are read or set, and not while a writer or reader is being stopped or
  // waited for, since that can take seconds.
  std::mutex mutex;
  std::shared_ptr<RedisLogHandler> writer;
  RedisLogAdapterThread* reader_thread = nullptr;
};

ProcessLogging& process_logging() {
  // A local static is initialized once, even when several threads arrive together. What it holds
  // is a pointer, so no destructor runs at exit.
  static ProcessLogging* const state = new ProcessLogging;
  return *state;
}

// The longest the starter waits for a reader: its start-up waits for Redis for 30 s.
constexpr std::chrono::seconds kReaderStartLimit{60};

constexpr double kDefaultSlowCallbackDuration = 0.1;
std::atomic<bool> g_slow_callbacks_enabled{false};
std::atomic<double> g_slow_callback_duration{kDefaultSlowCallbackDuration};

std::shared_ptr<RedisLogHandler> ensure_writer(const config::OptionValues& options, const redis::RedisAccess& redis) {
  auto& state = process_logging();
  std::lock_guard lock(state.mutex);
  // Stream key and length limit are read only when the writer is built; later calls return the
  // same writer. If construction throws, the pointer stays null and the next call tries again.
  if (!state.writer) {
    RedisLogHandlerSettings settings;
    settings.stream_key = log_stream_key(options);
    // A negative option would turn into a huge unsigned limit, so -1 becomes 0.
    settings.max_msg_len = static_cast<std::size_t>(std::max<std::int64_t>(0, options.get_int("log_max_msg_len")));
    state.writer = std::make_shared<RedisLogHandler>(std::move(settings), redis);
  }
  return state.writer;
}

LogAdapterOptions process_reader_options(const config::Config& config, const redis::RedisAccess& redis) {
  LogAdapterOptions options;
  // Captures the configuration by reference and takes a new snapshot at each call. That is how a
  // reload reaches the reader, and why the configuration must outlive it.
  options.settings = [&config] { return log_adapter_settings(*config.snapshot(), config.global_config()); };
  options.redis = redis;
  return options;
}

// Makes `handler` the only handler of `log`.
void use_only(kelm::logging::KELMLogger& log, const std::shared_ptr<kelm::logging::Handler>& handler) {
  // The list is held for the loop: each removal replaces it.
  const auto handlers = log.handlers();
  for (const auto& existing : *handlers) {
    // A handler that is already attached stays in place, so setting up again with the same writer
    // leaves no gap in which records are lost.
    if (existing != handler) log.remove_handler(existing.get());
  }
  // The list is fetched again because the removals above do not show in the one held. Adding only
  // when absent keeps records from being written twice.
  const auto now = log.handlers();
  if (std::find(now->begin(), now->end(), handler) == now->end()) log.add_handler(handler);
}

std::string_view trim(std::string_view text) { return kelm::utils::trim(text, " \t\r\n"); }
}  // namespace

void init_logging(const config::Config& config, const redis::RedisAccess& redis, std::string_view log_mode,
                  bool is_worker, std::shared_ptr<kelm::logging::Console> console) {
  try {
    // A copy, because the fallback below changes it and the later steps go by the changed value.
    std::string mode(log_mode);
    if (mode != "redis" && mode != "local" && mode != "rich") {
      throw ValueError(fmt::format("Invalid log mode '{}'", mode));
    }
    const auto options = config.snapshot();
    // Chosen before the fallback: a process that falls back from "redis" to "local" keeps the
    // level meant for Redis.
    const int level = mode == "redis" ? redis_log_level(*options)
                                      : kelm::logging::level_from_setting(
                                            static_cast<int>(options->get_int("log_level_stderr")));

    std::shared_ptr<kelm::logging::Handler> handler;
    std::exception_ptr redis_failure;
    if (mode == "redis") {
      try {
        handler = ensure_writer(*options, redis);
      } catch (...) {
        // Kept until the end, when the replacement handler is in place and can carry the message.
        redis_failure = std::current_exception();
        mode = "local";
      }
    }
    if (mode == "local") {
      handler = std::make_shared<kelm::logging::StreamHandler>(stderr);
    } else if (mode == "rich") {
      if (!console) console = std::make_shared<kelm::logging::Console>();
      handler = std::make_shared<kelm::logging::RichConsoleHandler>(std::move(console));
    }

    handler->set_level(level);
    auto& root = kelm::logging::logger();
    use_only(root, handler);
    root.set_level(level);

    kelm::logging::set_format(options->get_string("log_format_file"), options->get_string("log_format_stderr"));

    // An unset or empty option does not touch the filter that is in force.
    if (const auto filter = options->get_optional_string("log_filter"); filter && !filter->empty()) {
      kelm::logging::set_filter_from_string(kelm::types::Value(*filter));
    }

    for (const std::string_view name : {kEventLoopLogger, kHttpErrorLogger, kHttpAccessLogger, kWebDavLogger}) {
      auto& log = kelm::logging::get_logger(name);
      use_only(log, handler);
      // The root logger has the same handler, so a record passed on to it would be written a
      // second time.
      log.set_propagate(false);
    }

    // An invalid entry throws here and skips everything below, including the start or stop of the
    // reader.
    configure_loggers(*options);

    // Zero or a negative value does not switch reports off that an earlier call switched on.
    if (const double threshold = options->get_double("log_slow_async_callbacks"); threshold > 0) {
      enable_slow_callback_logging(threshold);
    }

    if (!is_worker) {
      // After a fallback the mode is "local" here, so a reader that is still running is stopped.
      if (mode == "redis") {
        start_redis_log_adapter_thread(config, redis);
      } else {
        stop_redis_log_adapter_thread();
      }
    }

    if (redis_failure) {
      kelm::logging::logger().log_exception(kelm::logging::CRITICAL, redis_failure,
                                             "Failed to initalize redis logging: {}",
                                             kelm::logging::exception_text(redis_failure));
    }
  } catch (...) {
    kelm::logging::handle_log_exception(std::current_exception(), nullptr, true, true);
  }
}

void configure_loggers(const config::OptionValues& options) {
  kelm::logging::add_context_filter_to_loggers();
  const std::string text = options.get_optional_string("log_levels").value_or("");

  std::vector<std::pair<std::string, int>> entries;
  std::size_t begin = 0;
  // With "<=" an empty text or a trailing comma gives one more, empty entry, which is skipped. For
  // "a:10, b.c:20" (12 characters) the comma is at 4 and the second entry begins at 5; no further
  // comma is found, so begin becomes 13 and the loop ends.
  while (begin <= text.size()) {
    const std::size_t comma = std::min(text.find(',', begin), text.size());
    const std::string_view entry = trim(std::string_view(text).substr(begin, comma - begin));
    begin = comma + 1;
    if (entry.empty()) continue;
    // The last colon separates, so an expression may contain colons itself: "(?:a|b):20" gives
    // "(?:a|b)" and 20. A comma inside an expression would still split the entry.
    const auto colon = entry.rfind(':');
    if (colon == std::string_view::npos) {
      throw ValueError(fmt::format("Invalid log-levels entry '{}': '<regular expression>:<level>' expected", entry));
    }
    const std::string_view expression = trim(entry.substr(0, colon));
    const std::string_view level_text = trim(entry.substr(colon + 1));
    int level = 0;
    const auto [end, error] = std::from_chars(level_text.data(), level_text.data() + level_text.size(), level);
    // The end pointer must reach the end of the text, otherwise "20x" would pass as 20.
    if (level_text.empty() || error != std::errc() || end != level_text.data() + level_text.size()) {
      throw ValueError(fmt::format("Invalid level '{}' in log-levels entry '{}'", level_text, entry));
    }
    entries.emplace_back(std::string(expression), level);
  }
  // A longer expression is the more specific one: it is applied last and wins.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first.size() < b.first.size(); });
  // Levels are set only after every entry has been parsed, so an invalid one leaves all loggers as
  // they were. Among expressions of equal length the sort keeps the order of the text, and the
  // later one wins.
  for (const auto& [expression, level] : entries) {
    const int value = kelm::logging::level_from_setting(level);
    for (kelm::logging::KELMLogger* log : kelm::logging::matching_loggers(expression)) log->set_level(value);
  }
}

void shutdown_logging() {
  auto& state = process_logging();
  std::shared_ptr<RedisLogHandler> writer;
  RedisLogAdapterThread* reader_thread = nullptr;
  {
    std::lock_guard lock(state.mutex);
    writer = state.writer;
    reader_thread = state.reader_thread;
  }
  // The writer goes first, so its last batch is sent while the reader has not yet been told to
  // stop.
  if (writer) writer->stop();
  if (reader_thread) reader_thread->stop();
}

void start_redis_log_adapter_thread(const config::Config& config, const redis::RedisAccess& redis) {
  auto& state = process_logging();
  // Shared with the reader thread, so the signal stays valid for it even if the wait below gives
  // up first.
  auto running = std::make_shared<StartSignal>();
  {
    // The lock covers both check and creation, so two callers cannot start two threads. An
    // existing thread is restarted and does not take the arguments of this call.
    std::lock_guard lock(state.mutex);
    if (state.reader_thread) {
      state.reader_thread->restart(running);
    } else {
      state.reader_thread = new RedisLogAdapterThread(process_reader_options(config, redis), running);
    }
  }
  // Waits without the lock, so that other callers can get at the writer meanwhile.
  running->wait_for(kReaderStartLimit);
}

void stop_redis_log_adapter_thread() {
  auto& state = process_logging();
  RedisLogAdapterThread* reader_thread = nullptr;
  {
    std::lock_guard lock(state.mutex);
    reader_thread = state.reader_thread;
  }
  // The pointer stays set, which makes the next start a restart of the same thread.
  if (reader_thread) reader_thread->stop();
}

std::shared_ptr<RedisLogHandler> redis_log_handler() {
  auto& state = process_logging();
  std::lock_guard lock(state.mutex);
  return state.writer;
}

void enable_slow_callback_logging(std::optional<double> slow_callback_duration) {
  // Stored before the switch, so whoever sees reports enabled also sees this threshold and not the
  // previous one.
  g_slow_callback_duration.store(slow_callback_duration.value_or(kDefaultSlowCallbackDuration));
  g_slow_callbacks_enabled.store(true);
}

std::optional<double> slow_callback_threshold() {
  if (!g_slow_callbacks_enabled.load()) return std::nullopt;
  return g_slow_callback_duration.load();
}

void report_slow_callback(std::string_view callback, double seconds) {
  const auto threshold = slow_callback_threshold();
  // A duration equal to the threshold is reported. The switch is checked here as well, because
  // this function can be called without time_callback.
  if (!threshold || seconds < *threshold) return;
  kelm::logging::get_logger("vozarerid.general").warning("Executing {} took {:.3f} seconds", callback, seconds);
}

}  // namespace vozarerid::logging
