/*
 * Reads this node's log stream from Redis and writes its records to log files and standard error.
 * `RedisLogAdapterThread` owns one loop thread and a pool for blocking work; on the loop it builds
 * an `AsyncRedisLogAdapter`, whose `start` spawns the read loop and the file watcher. Each entry
 * goes from `read_loop` through `handle_entry` to a file from `get_file_handler` and to
 * `write_stderr`. The adapter's state belongs to the loop thread, so other threads post their
 * calls there; `files_lock_` only keeps coroutines apart across their waits. Stopping sets a flag
 * first and then wakes whatever waits.
 */
#include "server/logging/redis_log_adapter.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging/context.hpp"
#include "common/logging/formatter.hpp"
#include "common/logging/levels.hpp"
#include "common/logging/log_exception.hpp"
#include "common/logging/logger.hpp"
#include "common/utils/msgpack.hpp"
#include "server/config/constants.hpp"
#include "server/logging/log_file_names.hpp"
#include "server/logging/log_record_map.hpp"
#include "common/async/run_blocking.hpp"
#include "server/redis/pools.hpp"

namespace vozarerid::logging {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kelm::async::AsyncLockGuard;
using kelm::async::run_blocking;
using kelm::logging::LogRecord;
using Clock = std::chrono::steady_clock;

// An exception pointer can only be examined by throwing it again. `error` must not be null;
// `ReportUnhandled` tests that before it calls.
bool is_aborted(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// The completion of the reader's tasks: a failure that no task caught is printed, never lost. A
// cancellation is how the tasks are ended at shutdown, not a failure.
struct ReportUnhandled {
  // A task that ends normally also arrives here, with a null pointer.
  void operator()(std::exception_ptr error) const {
    if (!error || is_aborted(error)) return;
    const std::string line =
        fmt::format("Unhandled exception in RedisLogAdapterThread: {}\n", kelm::logging::exception_text(error));
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
};

std::shared_ptr<const kelm::logging::ContextSecretFormatter> unmasked(
    std::shared_ptr<const kelm::logging::Formatter> inner) {
  auto formatter = std::make_shared<kelm::logging::ContextSecretFormatter>(std::move(inner));
  // The writers masked the records when they put them into the stream.
  formatter->disable_filter();
  return formatter;
}

}  // namespace

// ---- StartSignal ----

void StartSignal::set() {
  std::lock_guard lock(mutex_);
  set_ = true;
  changed_.notify_all();
}

// Nothing here clears `set_`: once given, the signal stays, and a wait that begins later returns
// true at once.
bool StartSignal::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool StartSignal::wait_for(Clock::duration timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate covers a signal given before the wait and spurious wake-ups; false means that
  // the time ran out.
  return changed_.wait_for(lock, timeout, [this] { return set_; });
}

bool event_wait(const StartSignal& signal, Clock::duration timeout) { return signal.wait_for(timeout); }

// ---- AsyncRedisLogAdapter ----

AsyncRedisLogAdapter::AsyncRedisLogAdapter(asio::any_io_executor loop, asio::any_io_executor pool,
                                           LogAdapterOptions options, std::shared_ptr<StartSignal> running)
    : loop_(std::move(loop)),
      pool_(std::move(pool)),
      options_(std::move(options)),
      running_(std::move(running)),
      stderr_strand_(asio::make_strand(pool_)),
      watcher_timer_(loop_),
      file_failures_(options_.timings.failure_report_interval) {
  if (!options_.redis) throw std::invalid_argument("The log stream reader needs the process's Redis");
}

AsyncRedisLogAdapter::~AsyncRedisLogAdapter() {
  // `stop` has emptied the map in the normal course; this closes a file that was still being
  // created then and was added afterwards.
  for (auto& [path, file] : files_) file->close();
}

std::shared_ptr<AsyncRedisLogAdapter> AsyncRedisLogAdapter::create(asio::any_io_executor loop,
                                                                   asio::any_io_executor pool,
                                                                   LogAdapterOptions options,
                                                                   std::shared_ptr<StartSignal> running) {
  // The tasks use `shared_from_this`, which works only once a shared pointer owns the object, so
  // they are spawned here and not in the constructor.
  std::shared_ptr<AsyncRedisLogAdapter> adapter(
      new AsyncRedisLogAdapter(std::move(loop), std::move(pool), std::move(options), std::move(running)));
  // Before the spawn: unusable settings throw to the caller, and no task has been started yet.
  adapter->apply_settings();
  asio::co_spawn(adapter->loop_, [adapter] { return adapter->start(); }, ReportUnhandled{});
  return adapter;
}

// Builds everything in local variables and assigns at the end by moves. If the settings cannot be
// read or a format is refused, the exception leaves the old settings and formatter in force, which
// `reload` relies on.
void AsyncRedisLogAdapter::apply_settings() {
  LogAdapterSettings settings = options_.settings();
  std::shared_ptr<const kelm::logging::ContextSecretFormatter> stderr_formatter;
  // At level NONE the formatter stays null, and `handle_entry` takes that as standard error being
  // off.
  if (settings.stderr_level < kelm::logging::NONE) {
    const int fd = options_.stderr_file ? ::fileno(options_.stderr_file) : -1;
    std::shared_ptr<const kelm::logging::Formatter> inner;
    // Colours go to a terminal only; for a pipe or a file their placeholders are stripped from the
    // format.
    if (fd >= 0 && ::isatty(fd) == 1) {
      inner = std::make_shared<kelm::logging::ColoredFormatter>(settings.stderr_format,
                                                                kelm::logging::DATETIME_FORMAT);
    } else {
      inner = std::make_shared<kelm::logging::Formatter>(
          kelm::logging::strip_color_placeholders(settings.stderr_format), kelm::logging::DATETIME_FORMAT);
    }
    stderr_formatter = unmasked(std::move(inner));
  }
  // Parsing the file format here refuses a bad one before anything changes.
  const kelm::logging::Formatter file_format_check(kelm::logging::strip_color_placeholders(settings.file_format),
                                                   kelm::logging::DATETIME_FORMAT);
  settings_ = std::move(settings);
  stderr_formatter_ = std::move(stderr_formatter);
}

std::shared_ptr<const kelm::logging::ContextSecretFormatter> AsyncRedisLogAdapter::file_formatter() const {
  return unmasked(std::make_shared<kelm::logging::Formatter>(
      kelm::logging::strip_color_placeholders(settings_.file_format), kelm::logging::DATETIME_FORMAT));
}

void AsyncRedisLogAdapter::reload() {
  try {
    apply_settings();
    // One formatter is shared by all open files. They keep their paths: a changed template counts
    // from the next lookup in `get_file_handler`, which works out the path anew each time.
    const auto formatter = file_formatter();
    for (auto& [path, file] : files_) {
      file->set_formatter(formatter);
      file->set_max_bytes(settings_.max_log_bytes);
      file->set_keep_rotated(settings_.keep_rotated_logs);
    }
  } catch (...) {
    kelm::logging::handle_log_exception(std::current_exception(), nullptr, true, true);
  }
}

void AsyncRedisLogAdapter::give_running_signal() {
  if (running_) running_->set();
}

asio::awaitable<void> AsyncRedisLogAdapter::pause(Clock::duration duration) {
  asio::steady_timer timer(loop_, duration);
  boost::system::error_code ignored;
  // A cancelled timer puts its error into `ignored`, so the pause just ends early and the caller
  // has to test the stop flag itself.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> AsyncRedisLogAdapter::start() {
  std::exception_ptr failure;
  try {
    if (settings_.file_level < kelm::logging::NONE && !settings_.log_file_template.empty()) {
      // Opens the general file at once instead of with its first record. A file that cannot be
      // created gives a null handler here and does not keep the reader from starting.
      co_await get_file_handler();
    }
    auto client = co_await options_.redis->async_client(options_.timings.startup_timeout, true);
    // With "~" Redis removes only whole blocks of entries, so somewhat more than the 50000 may
    // remain.
    co_await client.command("XTRIM", settings_.stream_key, "MAXLEN", "~", LOG_STREAM_MAX_RECORDS);
    // A stop may have come during the waits above; loops spawned now would miss its cancellation.
    if (!stop_requested_) {
      auto self = shared_from_this();
      // Set before the spawn, so that a `stop` that comes before the loop's first step still waits
      // for it.
      read_loop_running_ = true;
      asio::co_spawn(loop_, [self] { return self->read_loop(); },
                     asio::bind_cancellation_slot(read_cancel_.slot(), ReportUnhandled{}));
      asio::co_spawn(loop_, [self] { return self->watch_files(); }, ReportUnhandled{});
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    kelm::logging::handle_log_exception(failure, nullptr, true, true);
    // Also given on failure: whoever waits for the reader must not be held up by one that will not
    // run.
    give_running_signal();
  }
}

asio::awaitable<void> AsyncRedisLogAdapter::read_loop() {
  reading_ = true;
  give_running_signal();
  // "$" asks for entries added after the read begins. From the first entry on, its id takes this
  // place and each read continues behind the last entry seen.
  std::string last_id = "$";
  std::optional<redis::AsyncRedisClient> client;
  while (!stop_requested_) {
    // `co_await` is not allowed inside a catch block, so the handlers only note that a pause is
    // due and it is taken after them.
    bool pause_first = false;
    try {
      if (!client) client = co_await options_.redis->async_client();
      const auto block = static_cast<std::int64_t>(options_.timings.read_block.count());
      redis::Reply reply = co_await client->command("XREAD", "BLOCK", block, "STREAMS", settings_.stream_key, last_id);
      // The stop may have come while the read was blocked; its entries are then dropped.
      if (stop_requested_) break;
      for (const auto& stream : redis::parse_stream_read(reply)) {
        for (const auto& entry : stream.entries) {
          // Moved on before the entry is handled, so that a record that fails is reported once and
          // not read again for ever.
          last_id = entry.id;
          try {
            co_await handle_entry(entry);
          } catch (...) {
            // During a stop the error is most likely the cancellation itself; the outer handler
            // ends the loop without a report.
            if (stop_requested_) throw;
            kelm::logging::handle_log_exception(std::current_exception(), nullptr, true, true);
          }
          if (stop_requested_) break;
        }
      }
    } catch (const redis::ConnectionError&) {
      // Also a server that is still loading: read again after a pause.
      pause_first = true;
    } catch (const redis::TimeoutError&) {
      // The socket time-out cut the blocking read short: nothing was missed.
    } catch (...) {
      if (!stop_requested_ && !is_aborted(std::current_exception())) {
        kelm::logging::handle_log_exception(std::current_exception(), nullptr, true, true);
        pause_first = true;
      }
    }
    if (stop_requested_) break;
    if (pause_first) co_await pause(options_.timings.read_retry_pause);
  }
  // `stop` polls this flag and returns early once it is false.
  read_loop_running_ = false;
}

asio::awaitable<void> AsyncRedisLogAdapter::handle_entry(const redis::StreamEntry& entry) {
  std::string client;
  const std::string* encoded = nullptr;
  for (const auto& [key, value] : entry.fields) {
    if (key == "client_address") {
      client = value;
    } else if (key == "record") {
      encoded = &value;
    }
  }
  // An entry without the field "record" is passed over in silence.
  if (!encoded) co_return;
  const kelm::types::Value decoded = kelm::utils::msgpack_decode(*encoded);
  LogRecord record = log_record_from_dict(decoded.as_map());
  std::optional<bool> passes;
  // Runs the filter at most once per record, and only when a level check has let the record
  // through; file and standard error share the answer.
  auto accepted = [&] {
    if (!passes) passes = kelm::logging::context_filter().filter(record);
    return *passes;
  };

  if (settings_.file_level < kelm::logging::NONE && record.levelno >= settings_.file_level) {
    const auto file = co_await get_file_handler(client);
    // A null handler, from a failed or paused file, skips only the file; the record still reaches
    // standard error below.
    if (file && accepted()) co_await file->emit(record);
  }
  if (stderr_formatter_ && record.levelno >= settings_.stderr_level && accepted()) write_stderr(record);
}

// Shared between the loop, which appends, and the pool task, which takes the lines out; both hold
// the mutex only for that. The posted task owns a reference, so the lines outlive the adapter if
// need be.
struct AsyncRedisLogAdapter::StderrLines {
  std::mutex mutex;
  std::string pending;
  bool write_posted = false;
};

void AsyncRedisLogAdapter::write_stderr(LogRecord& record) {
  std::string text = stderr_formatter_->format(record);
  text += '\n';
  if (!stderr_lines_) stderr_lines_ = std::make_shared<StderrLines>();
  bool post = false;
  {
    std::lock_guard lock(stderr_lines_->mutex);
    stderr_lines_->pending += text;
    // True only for the line that finds no write posted. If three lines arrive before the task
    // runs, the first posts it and one write takes all three.
    post = !std::exchange(stderr_lines_->write_posted, true);
  }
  if (!post) return;
  std::FILE* out = options_.stderr_file;
  // In order, and never on the loop: a full pipe must not stop the reader. The lines that arrive
  // while a write waits or runs go out with the next one.
  asio::post(stderr_strand_, [out, lines = stderr_lines_] {
    std::string batch;
    {
      std::lock_guard lock(lines->mutex);
      batch.swap(lines->pending);
      // Cleared in the same locked step that takes the lines: a line that arrives during the write
      // below finds false and posts the next write, which the strand runs after this one.
      lines->write_posted = false;
    }
    std::fwrite(batch.data(), 1, batch.size(), out);
    std::fflush(out);
  });
}

asio::awaitable<std::shared_ptr<AsyncRotatingFileHandler>> AsyncRedisLogAdapter::get_file_handler(std::string client) {
  if (settings_.log_file_template.empty() || stop_requested_) co_return nullptr;
  std::string name(kDefaultLogName);
  bool is_client = false;
  if (!client.empty()) {
    // Anything that is no IP address goes to the general file; its context still names it.
    if (auto address = log_file_address(client)) {
      name = std::move(*address);
      is_client = true;
    }
  }
  const fs::path path = log_file_path(settings_.log_file_template, name);
  // The usual case, an open file, is answered without the lock.
  if (const auto it = files_.find(path); it != files_.end()) co_return it->second;

  co_await files_lock_.lock();
  AsyncLockGuard guard(files_lock_);
  // Looked up again, because another task may have created the handler while this one waited for
  // the lock.
  if (const auto it = files_.find(path); it != files_.end()) co_return it->second;
  // Asked only once no open handler exists, since `skips_file` counts the record as skipped or
  // starts the retry.
  if (stop_requested_ || skips_file(path)) co_return nullptr;

  std::shared_ptr<AsyncRotatingFileHandler> file;
  std::exception_ptr failure;
  try {
    general_logger().info("Creating new file log '{}'", path.string());
    const fs::path directory = path.parent_path();
    auto exists = [dir = directory] { return fs::is_directory(dir); };
    // File system calls can block, so they run in the pool while the loop goes on.
    if (!co_await run_blocking(pool_, std::move(exists))) {
      general_logger().info("Creating log dir '{}'", directory.string());
      auto create = [dir = directory] { fs::create_directories(dir); };
      co_await run_blocking(pool_, std::move(create));
    }
    // The adapter owns its handlers; a strong reference in the error handler would form a cycle
    // and keep both alive.
    std::weak_ptr<AsyncRedisLogAdapter> weak = weak_from_this();
    RotatingLogFileSettings file_settings{
        .filename = path,
        .formatter = file_formatter(),
        .active_lifetime = is_client ? options_.timings.client_file_lifetime : 0.0,
        .max_bytes = settings_.max_log_bytes,
        .keep_rotated = settings_.keep_rotated_logs,
        .owner = settings_.owner,
        .error_handler =
            [weak](AsyncRotatingFileHandler& f, const LogRecord& r, std::exception_ptr e) {
              if (auto self = weak.lock()) self->handle_file_handler_error(f, r, std::move(e));
            },
    };
    file = std::make_shared<AsyncRotatingFileHandler>(loop_, pool_, std::move(file_settings),
                                                      options_.timings.rollover_check_interval);
    files_[path] = file;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    files_.erase(path);
    file_failed(path, failure, nullptr);
    co_return nullptr;
  }
  if (is_client && settings_.symlink_logs) {
    auto self = shared_from_this();
    // Not awaited, as a slow name lookup must not hold back the record. Name and path are passed
    // by value because this call returns before the task ends.
    asio::co_spawn(loop_, [self, name, path] { return self->link_host_name(name, path); }, ReportUnhandled{});
  }
  co_return file;
}

void AsyncRedisLogAdapter::handle_file_handler_error(AsyncRotatingFileHandler& file, const LogRecord& record,
                                                     std::exception_ptr error) {
  // A write cut short by the end of the loop is no fault of the file.
  if (!is_aborted(error)) file_failed(file.filename(), error, &record);
  file.close();
  // Removes the entry only if it is still this handler; one opened since for the same path stays.
  if (const auto it = files_.find(file.filename()); it != files_.end() && it->second.get() == &file) files_.erase(it);
}

// Decides whether a file in an outage is left alone for now. With an interval of 60 s and a
// failure at 0 s, records at 10 s and 20 s are skipped. One at 65 s reports 2 records over 65 s,
// gets false and so tries the file, and sets the next retry to 125 s. If no failure follows,
// `watch_files` ends the outage at its first pass from 125 s on.
bool AsyncRedisLogAdapter::skips_file(const fs::path& path) {
  const auto it = outages_.find(path);
  if (it == outages_.end()) return false;
  FileOutage& outage = it->second;
  const auto now = Clock::now();
  if (now < outage.retry_at) {
    ++outage.skipped;
    return true;
  }
  // Tried again now, and not before another interval, whatever the outcome.
  if (outage.skipped > 0) report_skipped(path, outage.skipped, now - outage.since);
  outage.skipped = 0;
  outage.since = now;
  outage.retry_at = now + options_.timings.file_retry_interval;
  outage.retrying = true;
  return false;
}

void AsyncRedisLogAdapter::file_failed(const fs::path& path, std::exception_ptr error, const LogRecord* record) {
  const auto now = Clock::now();
  // An existing outage is left as it is, with its retry time, so repeated failures do not push the
  // retry further away.
  const auto [it, first] = outages_.try_emplace(path, FileOutage{now, now + options_.timings.file_retry_interval});
  if (first) {
    file_failures_.report(std::move(error), record);
    return;
  }
  // A failure of the same outage (its retry): the record that tried is one more that reached
  // standard error only.
  ++it->second.skipped;
  // Without this `watch_files` would take the outage as over once the retry time has passed.
  it->second.retrying = false;
}

void AsyncRedisLogAdapter::report_skipped(const fs::path& path, std::size_t skipped, Clock::duration over) {
  file_failures_.note(fmt::format("Logging error: {} log records went to standard error only in the last {} seconds: "
                                  "log file '{}' could not be written",
                                  skipped, std::chrono::duration_cast<std::chrono::seconds>(over).count(), path.string()));
}

asio::awaitable<void> AsyncRedisLogAdapter::link_host_name(std::string address, fs::path client_file) {
  try {
    auto lookup = [resolve = options_.reverse_lookup, addr = address]() -> std::vector<std::string> {
      // A failed lookup counts as no name: it is logged at debug level below and not as a failed
      // link.
      try {
        return resolve(addr);
      } catch (...) {
        return {};
      }
    };
    const std::vector<std::string> names = co_await run_blocking(pool_, std::move(lookup));
    if (names.empty()) {
      general_logger().debug("No host name for '{}', no log link", address);
      co_return;
    }
    const auto host_name = log_link_host_name(names.front());
    if (!host_name) {
      general_logger().warning("Host name '{}' of '{}' is no valid host name, no log link", names.front(), address);
      co_return;
    }
    // A link named like the address would have the path of the log file itself.
    if (*host_name == address || stop_requested_) co_return;
    const fs::path link_path = log_file_path(settings_.log_file_template, *host_name);
    auto make_link = [link = link_path, target = client_file] { return make_log_link(link, target); };
    co_await run_blocking(pool_, std::move(make_link));
  } catch (...) {
    general_logger().exception("Failed to create log link for '{}'", address);
  }
}

asio::awaitable<void> AsyncRedisLogAdapter::watch_files() {
  while (!stop_requested_) {
    watcher_timer_.expires_after(options_.timings.watcher_interval);
    boost::system::error_code ignored;
    co_await watcher_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (stop_requested_) break;
    file_failures_.flush();
    // A file tried again an interval ago that has not failed since works again.
    const auto checked = Clock::now();
    std::erase_if(outages_, [checked](const auto& entry) {
      return entry.second.retrying && checked >= entry.second.retry_at;
    });
    try {
      co_await files_lock_.lock();
      AsyncLockGuard guard(files_lock_);
      const auto now = Clock::now();
      for (auto it = files_.begin(); it != files_.end();) {
        const auto& file = it->second;
        const double lifetime = file->active_lifetime();
        // `last_used` is compared on each pass only, so a file may stay open up to one watcher
        // interval beyond its lifetime.
        if (lifetime > 0 && now - file->last_used() > std::chrono::duration<double>(lifetime)) {
          // Copied, because erasing the entry destroys its key and the log line below still needs
          // it.
          const std::string path = it->first.string();
          file->close();
          it = files_.erase(it);
          general_logger().info("Closing inactive file log '{}', file logs remaining active: {}", path,
                                files_.size());
        } else {
          ++it;
        }
      }
    } catch (...) {
      general_logger().exception("Failed to close inactive file logs");
    }
  }
}

// Has to run on the loop. The flag is set first, so that each task woken by the cancellations
// finds it and ends. Skipped records are reported before the outages are cleared, and the final
// flush comes after those reports.
asio::awaitable<void> AsyncRedisLogAdapter::stop() {
  stop_requested_ = true;
  read_cancel_.emit(asio::cancellation_type::terminal);
  watcher_timer_.cancel();
  for (auto& [path, file] : files_) file->close();
  files_.clear();
  for (const auto& [path, outage] : outages_) {
    if (outage.skipped > 0) report_skipped(path, outage.skipped, Clock::now() - outage.since);
  }
  outages_.clear();
  file_failures_.flush(true);
  const auto deadline = Clock::now() + options_.timings.stop_timeout;
  while (read_loop_running_ && Clock::now() < deadline) co_await pause(std::chrono::milliseconds(10));
}

std::vector<fs::path> AsyncRedisLogAdapter::open_files() const {
  std::vector<fs::path> paths;
  for (const auto& [path, file] : files_) paths.push_back(path);
  return paths;
}

// ---- RedisLogAdapterThread ----

RedisLogAdapterThread::RedisLogAdapterThread(LogAdapterOptions options, std::shared_ptr<StartSignal> running)
    : options_(std::move(options)) {
  // The work guards keep both `run` calls from returning while nothing is queued; the destructor
  // releases them one after the other.
  loop_work_.emplace(loop_.get_executor());
  pool_work_.emplace(pool_.get_executor());
  for (int i = 0; i < config::REDIS_LOG_ADAPTER_THREAD_POOL_WORKERS; ++i) {
    pool_threads_.emplace_back([this, i] {
      // Linux allows 15 characters in a thread name: "RedisLogAdapt-0" has exactly 15, so only a
      // one-digit number fits.
      const std::string name = fmt::format("RedisLogAdapt-{}", i);
      ::pthread_setname_np(::pthread_self(), name.c_str());
      for (;;) {
        // An exception leaves `run` but does not stop the context, so calling it again goes on
        // with the remaining work.
        try {
          pool_.run();
          return;
        } catch (...) {
          ReportUnhandled{}(std::current_exception());
        }
      }
    });
  }
  thread_ = std::thread([this, signal = std::move(running)] { run(signal); });
}

// Joins the loop thread and so must not run on it. The adapter is released by a posted call, as
// only the loop touches `adapter_`.
RedisLogAdapterThread::~RedisLogAdapterThread() {
  stop();
  auto drop = [this] { adapter_.reset(); };
  asio::post(loop_, drop);
  // The loop ends once its tasks have ended; one that does not end in time is cut off.
  loop_work_.reset();
  {
    std::unique_lock lock(ended_mutex_);
    if (!ended_changed_.wait_for(lock, std::chrono::seconds(10), [this] { return ended_; })) loop_.stop();
  }
  thread_.join();
  // After the loop thread has ended, since its tasks post work here. The pool finishes what is
  // queued, such as lines for standard error, before its threads return.
  pool_work_.reset();
  for (auto& t : pool_threads_) t.join();
}

void RedisLogAdapterThread::run(std::shared_ptr<StartSignal> running) {
  ::pthread_setname_np(::pthread_self(), "RedisLogAdapter");
  auto build = [this, running] { build_reader(running); };
  // Queued before `run`, so the adapter is built on the loop thread like each later access to it.
  asio::post(loop_, build);
  for (;;) {
    try {
      loop_.run();
      break;
    } catch (...) {
      ReportUnhandled{}(std::current_exception());
    }
  }
  std::lock_guard lock(ended_mutex_);
  ended_ = true;
  ended_changed_.notify_all();
}

void RedisLogAdapterThread::build_reader(std::shared_ptr<StartSignal> running) {
  try {
    adapter_ = AsyncRedisLogAdapter::create(loop_.get_executor(), pool_.get_executor(), options_, running);
  } catch (...) {
    general_logger().exception("Failed to start the Redis log adapter");
    kelm::logging::handle_log_exception(std::current_exception(), nullptr, true, true);
    // No adapter exists that could give the signal, so a waiter is released here.
    if (running) running->set();
  }
}

void RedisLogAdapterThread::stop() {
  // On the loop thread a wait would block the very loop that has to carry out the stop, so it is
  // only started.
  if (loop_.get_executor().running_in_this_thread()) {
    if (auto adapter = adapter_) asio::co_spawn(loop_, [adapter] { return adapter->stop(); }, ReportUnhandled{});
    return;
  }
  auto done = std::make_shared<StartSignal>();
  asio::co_spawn(
      loop_,
      [this, done]() -> asio::awaitable<void> {
        if (auto adapter = adapter_) co_await adapter->stop();
        done->set();
      },
      ReportUnhandled{});
  // One second longer than the adapter's own limit, so that it can normally finish first. The wait
  // is bounded: a stuck loop delays the caller but does not hang it.
  done->wait_for(options_.timings.stop_timeout + std::chrono::seconds(1));
}

void RedisLogAdapterThread::reload() {
  auto reload_reader = [this] {
    if (adapter_) adapter_->reload();
  };
  asio::post(loop_, reload_reader);
}

void RedisLogAdapterThread::restart(std::shared_ptr<StartSignal> running) {
  auto restart_reader = [this, running] {
    // A reader that is still at work is kept, since a second one would write each record twice.
    if (!adapter_ || adapter_->stopped()) {
      build_reader(running);
    } else if (running) {
      adapter_->reload();
      running->set();
    }
  };
  asio::post(loop_, restart_reader);
}

bool RedisLogAdapterThread::reader_stopped() {
  bool stopped = true;
  run_on_loop([&stopped](AsyncRedisLogAdapter* adapter) { stopped = !adapter || adapter->stopped(); });
  return stopped;
}

// Runs `f` on the loop thread and waits for it; an exception from `f` is thrown again in the
// caller. `f` gets null when there is no adapter.
void RedisLogAdapterThread::run_on_loop(const std::function<void(AsyncRedisLogAdapter*)>& f) {
  if (loop_.get_executor().running_in_this_thread()) {
    f(adapter_.get());
    return;
  }
  std::promise<void> done;
  auto future = done.get_future();
  // Capturing `f` and `done` by reference is sound only because the caller waits in `future.get()`
  // until the call has run; the loop must therefore still be running.
  auto call = [this, &f, &done] {
    try {
      f(adapter_.get());
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  };
  asio::post(loop_, call);
  future.get();
}

}  // namespace vozarerid::logging
