#pragma once
// The log stream reader of the manager process: it reads the node's log stream and writes each
// record to standard error and to the log files (one per client address, "vozarerid.log" for
// records without one), each output with its own level and format. The writers have masked the
// records already, so these outputs do not mask again.
//
// `AsyncRedisLogAdapter` lives on one event loop and is used only there; blocking file work
// (directories, rotations, host-name look-ups, links) and the writes to standard error run on a
// thread pool of that loop. `RedisLogAdapterThread` owns such a loop with its pool of
// REDIS_LOG_ADAPTER_THREAD_POOL_WORKERS threads and hands `stop` and `reload` from other threads
// to it.
//
// Reading starts at the entries added after the reader's first read: entries written while no
// reader ran reach no file, but stay readable in the stream.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/logging/context_secret_formatter.hpp"
#include "common/logging/record.hpp"
#include "common/system/hostnames.hpp"
#include "common/async/async_lock.hpp"
#include "server/logging/async_rotating_file_handler.hpp"
#include "server/logging/log_failure_report.hpp"
#include "server/logging/log_settings.hpp"
#include "server/redis/redis_access.hpp"
#include "server/redis/streams.hpp"

namespace vozarerid::logging {

// A one-time signal between threads: the reader gives it once it reads or has failed to start.
class StartSignal {
 public:
  void set();
  bool is_set() const;
  // Waits at most `timeout`; returns whether the signal is set.
  bool wait_for(std::chrono::steady_clock::duration timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

// The reader's pauses and limits; tests shorten them.
struct LogAdapterTimings {
  // How often idle client files are looked for.
  std::chrono::steady_clock::duration watcher_interval = std::chrono::seconds(60);
  // Seconds a client file may go without records before the watcher closes it.
  double client_file_lifetime = 30;
  // The pause before reading again after a refused or lost connection or a failed read.
  std::chrono::steady_clock::duration read_retry_pause = std::chrono::seconds(1);
  // Seconds to wait for Redis at the start.
  double startup_timeout = 30;
  // How long one XREAD blocks.
  std::chrono::milliseconds read_block{3600000};
  std::chrono::steady_clock::duration rollover_check_interval = AsyncRotatingFileHandler::kRolloverCheckInterval;
  // How long `stop` waits for the reading loop.
  std::chrono::steady_clock::duration stop_timeout = std::chrono::seconds(5);
  // Records that cannot be written to their file are summarised at most this often.
  std::chrono::steady_clock::duration failure_report_interval = std::chrono::minutes(1);
  // A log file that could not be opened or written is tried again after this pause at the
  // earliest; its records meanwhile go to standard error only.
  std::chrono::steady_clock::duration file_retry_interval = std::chrono::minutes(1);
};

struct LogAdapterOptions {
  // Reads the reader's settings from the options (at construction and at every reload).
  std::function<LogAdapterSettings()> settings;
  // The Redis that holds the log stream; required.
  std::optional<redis::RedisAccess> redis;
  // Standard error, or the stream that the log viewer prints on. Not owned.
  std::FILE* stderr_file = stderr;
  // The names of a client address, for the host-name links.
  kelm::system::ReverseLookup reverse_lookup = kelm::system::resolver_reverse_lookup;
  LogAdapterTimings timings{};
};

class AsyncRedisLogAdapter : public std::enable_shared_from_this<AsyncRedisLogAdapter> {
 public:
  // Made on `loop`'s thread; blocking work runs on `pool`. Reads the settings, sets up standard
  // error and starts the start-up as a task. `running` (optional) is given once the reader reads
  // or has failed to start.
  static std::shared_ptr<AsyncRedisLogAdapter> create(boost::asio::any_io_executor loop,
                                                      boost::asio::any_io_executor pool, LogAdapterOptions options,
                                                      std::shared_ptr<StartSignal> running = nullptr);
  ~AsyncRedisLogAdapter();
  AsyncRedisLogAdapter(const AsyncRedisLogAdapter&) = delete;
  AsyncRedisLogAdapter& operator=(const AsyncRedisLogAdapter&) = delete;

  // Reads the settings again: standard error gets the new format and level, every open file the
  // new format, maximum size and number of rotated files.
  void reload();
  // Ends reading, closes every file and waits up to the stop timeout for the reading loop.
  boost::asio::awaitable<void> stop();

  // The open log file for a client address (empty: the "vozarerid" file), opened when needed;
  // null without a file template or when it cannot be opened. A text that is no IP address gets
  // the "vozarerid" file.
  boost::asio::awaitable<std::shared_ptr<AsyncRotatingFileHandler>> get_file_handler(std::string client = {});
  // The error routine of the files: reports the failure and closes and forgets the file.
  void handle_file_handler_error(AsyncRotatingFileHandler& file, const kelm::logging::LogRecord& record,
                                 std::exception_ptr error);

  // Writes one stream entry to its outputs (what the reading loop does for each entry).
  boost::asio::awaitable<void> handle_entry(const redis::StreamEntry& entry);

  bool reading() const { return reading_; }
  bool stopped() const { return stop_requested_; }
  std::vector<std::filesystem::path> open_files() const;
  const LogAdapterSettings& settings() const { return settings_; }

 private:
  AsyncRedisLogAdapter(boost::asio::any_io_executor loop, boost::asio::any_io_executor pool,
                       LogAdapterOptions options, std::shared_ptr<StartSignal> running);
  void apply_settings();
  std::shared_ptr<const kelm::logging::ContextSecretFormatter> file_formatter() const;
  void write_stderr(kelm::logging::LogRecord& record);
  boost::asio::awaitable<void> start();
  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> watch_files();
  boost::asio::awaitable<void> link_host_name(std::string address, std::filesystem::path client_file);
  boost::asio::awaitable<void> pause(std::chrono::steady_clock::duration duration);
  void give_running_signal();
  // Whether a record for `path` skips its file, which failed less than the retry interval ago.
  bool skips_file(const std::filesystem::path& path);
  // A file could not be opened or written: the first failure of an outage is reported, the
  // records after it only counted.
  void file_failed(const std::filesystem::path& path, std::exception_ptr error, const kelm::logging::LogRecord* record);
  // The line on the records of `path` that reached standard error only since the last one.
  void report_skipped(const std::filesystem::path& path, std::size_t skipped, std::chrono::steady_clock::duration over);

  const boost::asio::any_io_executor loop_;
  const boost::asio::any_io_executor pool_;
  LogAdapterOptions options_;
  std::shared_ptr<StartSignal> running_;
  LogAdapterSettings settings_;
  std::shared_ptr<const kelm::logging::ContextSecretFormatter> stderr_formatter_;
  boost::asio::strand<boost::asio::any_io_executor> stderr_strand_;
  // Lines for standard error not written yet: one write takes all that came meanwhile.
  struct StderrLines;
  std::shared_ptr<StderrLines> stderr_lines_;

  std::map<std::filesystem::path, std::shared_ptr<AsyncRotatingFileHandler>> files_;
  kelm::async::AsyncLock files_lock_;

  bool stop_requested_ = false;
  bool reading_ = false;
  bool read_loop_running_ = false;
  boost::asio::cancellation_signal read_cancel_;
  boost::asio::steady_timer watcher_timer_;
  // Log file failures: the first one reported in full, the others counted.
  LogFailureReport file_failures_;
  // The files that failed, until they work again.
  struct FileOutage {
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::time_point retry_at;
    // Records that reached standard error only since `since`.
    std::size_t skipped = 0;
    // The file is being tried again; it has failed no more since.
    bool retrying = false;
  };
  std::map<std::filesystem::path, FileOutage> outages_;
};

class RedisLogAdapterThread {
 public:
  static constexpr std::string_view kName = "RedisLogAdapterThread";

  // Starts the thread with its loop and pool and builds the reader on it.
  explicit RedisLogAdapterThread(LogAdapterOptions options, std::shared_ptr<StartSignal> running = nullptr);
  // Stops the reader, ends the loop and joins the threads.
  ~RedisLogAdapterThread();
  RedisLogAdapterThread(const RedisLogAdapterThread&) = delete;
  RedisLogAdapterThread& operator=(const RedisLogAdapterThread&) = delete;

  // Hand the reader's stop and reload to the loop; `stop` returns once the reader has stopped
  // (or after its stop timeout and a second more).
  void stop();
  void reload();
  // Builds a new reader on the loop when the last one was stopped; gives `running` once it reads
  // or has failed to start.
  void restart(std::shared_ptr<StartSignal> running);
  // Whether the reader has been stopped.
  bool reader_stopped();

  // Runs `f(adapter)` on the loop and waits for it (tests, diagnostics).
  void run_on_loop(const std::function<void(AsyncRedisLogAdapter*)>& f);

 private:
  void run(std::shared_ptr<StartSignal> running);
  void build_reader(std::shared_ptr<StartSignal> running);

  LogAdapterOptions options_;
  // The pool goes last: the loop's pending tasks may still refer to it when they are destroyed.
  boost::asio::io_context pool_;
  boost::asio::io_context loop_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> loop_work_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> pool_work_;
  std::shared_ptr<AsyncRedisLogAdapter> adapter_;  // loop thread only
  std::vector<std::thread> pool_threads_;
  std::thread thread_;
  std::mutex ended_mutex_;
  std::condition_variable ended_changed_;
  bool ended_ = false;  // the loop thread has left its loop
};

// Waits for `signal` at most `timeout`; tells whether it is set.
bool event_wait(const StartSignal& signal, std::chrono::steady_clock::duration timeout);

}  // namespace vozarerid::logging
