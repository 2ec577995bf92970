#pragma once
// The daemon's logging set-up. In log mode "redis" (the default of manager and workers) every
// process sends its records to the node's Redis log stream through one RedisLogHandler, and the
// manager runs the stream reader (RedisLogAdapterThread) that writes the log files and standard
// error. In mode "local" a process writes standard error itself; front ends that draw on a console
// use mode "rich". The options are read from the configuration handed in at each call, so a
// call after a reload sees the new values; the stream reader reads them again at its reloads.
//
// These functions are meant for a process's start, its reloads and its end, called from one
// thread; records may be logged meanwhile from any thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "common/logging/console_handler.hpp"
#include "server/config/config.hpp"
#include "server/logging/redis_log_handler.hpp"
#include "server/redis/redis_access.hpp"

namespace vozarerid::logging {

// The loggers of the event loop, of the HTTP server (error and access) and of the WebDAV engine:
// they write through the process's handler alone and pass nothing to their ancestors.
inline constexpr std::string_view kEventLoopLogger = "vozarerid.event_loop";
inline constexpr std::string_view kHttpErrorLogger = "vozarerid.http.error";
inline constexpr std::string_view kHttpAccessLogger = "vozarerid.http.access";
inline constexpr std::string_view kWebDavLogger = "vozarerid.webdav";

// Sets up the process's logging for `log_mode` ("redis", "local" or "rich"). In mode "redis" a
// writer that cannot be created makes the process fall back to mode "local" with the critical
// message "Failed to initalize redis logging: <failure>". Outside the workers, mode "redis"
// starts (or reloads) the stream reader and the other modes stop it. Failures are reported on
// standard error and in the temporary report file; logging stays as far as it got. `config`
// outlives the process's logging (the stream reader keeps reading it); `redis` holds the stream.
void init_logging(const config::Config& config, const redis::RedisAccess& redis, std::string_view log_mode = "redis",
                  bool is_worker = false, std::shared_ptr<kelm::logging::Console> console = nullptr);

// Applies option log-levels of `options` ("<regular expression>:<level>" entries separated by
// ",") to every logger that exists now, shorter expressions first, so a longer (more specific)
// one wins. kelm::exceptions::ValueError for an entry without ":" or with a level that is no
// integer.
void configure_loggers(const config::OptionValues& options);

// Stops the process's stream writer (its last batch is sent, 3 s at most) and the stream reader,
// where they exist.
void shutdown_logging();

// With a reader thread: re-reads its options, or builds a new reader when the last one was
// stopped. Without one: starts the thread reading the options of `config` and the stream of
// `redis`. Waits until the reader reads or has failed to start.
void start_redis_log_adapter_thread(const config::Config& config, const redis::RedisAccess& redis);
// Stops the reader of the reader thread, when there is one; the thread stays.
void stop_redis_log_adapter_thread();

// The process's stream writer; null before the first init_logging in mode "redis".
std::shared_ptr<RedisLogHandler> redis_log_handler();

// Slow-callback reports: from the first call on, callbacks that the event loops of the process
// time (time_callback) and that take at least the threshold are reported with a warning of the
// logger vozarerid.general. Without a threshold the loop's own one applies (0.1 s). A later call
// only sets the new threshold.
void enable_slow_callback_logging(std::optional<double> slow_callback_duration = std::nullopt);
// The threshold in seconds; none while slow-callback reports are off.
std::optional<double> slow_callback_threshold();
// Reports `callback` when it took at least the threshold: "Executing <callback> took <s> seconds".
void report_slow_callback(std::string_view callback, double seconds);

// Runs `f` and reports it when slow-callback reports are on and it took at least the threshold.
template <typename F>
void time_callback(std::string_view callback, F&& f) {
  if (!slow_callback_threshold()) {
    f();
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  f();
  report_slow_callback(callback, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace vozarerid::logging
