/*
 * Appends log records to a file and rotates it by renaming, with the blocking system calls kept
 * off the event loop. The handler is a thin front for a shared State: coroutines on the loop
 * thread decide what to do and take the lock, and jobs passed to run_blocking do the file work in
 * the pool. Coroutines and jobs hold their own shared_ptr to State, so it outlives the handler
 * while work is pending. The constructor starts a periodic task that tests and rotates; close sets
 * a flag that coroutines check again after they have waited.
 */
#include "server/logging/async_rotating_file_handler.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "common/logging/file_handler.hpp"
#include "common/logging/logger.hpp"
#include "common/async/async_lock.hpp"
#include "common/async/run_blocking.hpp"

namespace vozarerid::logging {

kelm::logging::KELMLogger& general_logger() { return kelm::logging::get_logger("vozarerid.general"); }

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kelm::async::AsyncLockGuard;
using kelm::async::run_blocking;
using kelm::logging::LogRecord;
using Clock = std::chrono::steady_clock;

constexpr mode_t kLogFileMode = 0644;

struct OwnerIds {
  uid_t uid = static_cast<uid_t>(-1);  // -1: leave unchanged
  gid_t gid = static_cast<gid_t>(-1);
};

// Runs getpwnam_r or getgrnam_r, doubling the buffer from 1024 bytes up to 1 MiB while the call
// answers ERANGE. Null means either that the name is unknown or that the lookup failed. The
// strings of the entry lie in `buffer`, so the caller owns both.
template <typename Entry, typename Lookup>
Entry* lookup(Lookup lookup_fn, const std::string& name, Entry& entry, std::vector<char>& buffer) {
  Entry* found = nullptr;
  int rc = 0;
  buffer.resize(1024);
  while ((rc = lookup_fn(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  return rc == 0 ? found : nullptr;
}

// An empty name keeps its -1, which fchown takes as "no change"; an unknown name throws.
OwnerIds resolve_owner(const LogFileOwner& owner) {
  OwnerIds ids;
  std::vector<char> buffer;
  if (!owner.user.empty()) {
    struct passwd entry {};
    const passwd* found = lookup(::getpwnam_r, owner.user, entry, buffer);
    if (!found) throw std::runtime_error(fmt::format("User '{}' not found", owner.user));
    ids.uid = found->pw_uid;
  }
  if (!owner.group.empty()) {
    struct group entry {};
    const group* found = lookup(::getgrnam_r, owner.group, entry, buffer);
    if (!found) throw std::runtime_error(fmt::format("Group '{}' not found", owner.group));
    ids.gid = found->gr_gid;
  }
  return ids;
}

void set_owner_and_mode(int fd, const fs::path& path, const OwnerIds& ids) {
  // Reads errno, so it must be called directly after the system call that failed.
  auto refused = [&](const char* what) {
    return fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
  };
  if ((ids.uid != static_cast<uid_t>(-1) || ids.gid != static_cast<gid_t>(-1)) && ::fchown(fd, ids.uid, ids.gid) != 0) {
    throw refused("Failed to change the owner of");
  }
  // fchmod is not subject to the umask, so the file ends up with exactly this mode.
  if (::fchmod(fd, kLogFileMode) != 0) throw refused("Failed to change the mode of");
}

// For a file just renamed into place; never through a link.
void set_owner_and_mode(const fs::path& path, const OwnerIds& ids) {
  // Read access is enough for fchown and fchmod. O_NONBLOCK keeps the open from hanging if the
  // path turns out to be a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw fs::filesystem_error("Failed to open", path, std::error_code(errno, std::generic_category()));
  try {
    set_owner_and_mode(fd, path, ids);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

// Whether the text after the last "." of a rotated file's name is a number that we keep.
bool is_kept_suffix(const std::string& suffix, int keep) {
  // At most nine digits, so that stoi cannot overflow: 999999999 still fits a 32-bit int. With
  // keep 3, "3" is kept, while "4" and "gz" are not.
  if (suffix.empty() || suffix.size() > 9) return false;
  for (const char c : suffix) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoi(suffix) <= keep;
}

}  // namespace

struct AsyncRotatingFileHandler::State {
  State(asio::any_io_executor loop_executor, asio::any_io_executor pool_executor, RotatingLogFileSettings s,
        Clock::duration check_interval, Clock::duration retry_interval)
      : loop(std::move(loop_executor)),
        pool(std::move(pool_executor)),
        filename(fs::absolute(s.filename)),
        active_lifetime(s.active_lifetime),
        formatter(s.formatter ? std::move(s.formatter)
                              : std::make_shared<const kelm::logging::ContextSecretFormatter>()),
        max_bytes(s.max_bytes),
        keep_rotated(s.keep_rotated < 0 ? 0 : s.keep_rotated),
        owner(std::move(s.owner)),
        error_handler(std::move(s.error_handler)),
        rollover_check_interval(check_interval),
        failed_rollover_retry_interval(retry_interval),
        last_used(Clock::now()),
        timer(loop) {}
  // Runs when the last coroutine or job lets go of the state, and closes a descriptor that is
  // still open then.
  ~State() { close_file(); }

  const asio::any_io_executor loop;
  const asio::any_io_executor pool;
  // Absolute, so a later change of the working directory does not move the log, and parent_path
  // gives rotate a directory to list.
  const fs::path filename;
  const double active_lifetime;
  std::shared_ptr<const kelm::logging::ContextSecretFormatter> formatter;  // loop thread
  // This limit and keep_rotated are set from the loop thread and read on pool threads, hence
  // atomic. Relaxed order is enough, as no other data depends on them.
  std::atomic<std::uint64_t> max_bytes;
  std::atomic<int> keep_rotated;
  const LogFileOwner owner;
  const FileErrorHandler error_handler;
  const Clock::duration rollover_check_interval;
  const Clock::duration failed_rollover_retry_interval;

  // Loop thread only.
  Clock::time_point last_used;
  kelm::async::AsyncLock lock;
  // Written by the periodic task alone, which picks its next pause by it.
  std::exception_ptr last_failure;
  // Never reset. Code that has waited for the timer or the lock must test it again, since close
  // may have run meanwhile.
  bool closed = false;
  asio::steady_timer timer;

  // Used under the lock, on pool threads; the lock's hand-over orders the accesses.
  int fd = -1;

  // Needs the lock. write may take only part of the text: if it takes 60 of 100 bytes, the next
  // pass writes the other 40 from offset 60. On a failure, the part already written stays in the
  // file.
  void append(const std::string& text) {
    if (fd < 0) fd = kelm::logging::open_log_file(filename);
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        throw fs::filesystem_error("Failed to write log record", filename,
                                   std::error_code(n < 0 ? errno : EIO, std::generic_category()));
      }
      done += static_cast<std::size_t>(n);
    }
  }

  // Looks at the path rather than at fd: an open descriptor would still reach a file that was
  // moved away or removed, and records would keep going there. As fd is not touched, no lock is
  // needed. With a maximum of 1000, a size of 1000 is due and 999 is not.
  bool rollover_due() const {
    struct stat st {};
    if (::stat(filename.c_str(), &st) != 0) {
      if (errno == ENOENT) return true;
      throw fs::filesystem_error("Failed to examine log file", filename,
                                 std::error_code(errno, std::generic_category()));
    }
    const std::uint64_t maximum = max_bytes.load(std::memory_order_relaxed);
    return maximum > 0 && static_cast<std::uint64_t>(st.st_size) >= maximum;
  }

  // Needs the lock. If a step throws, fd is -1 and the next append opens the file again.
  void rotate() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    const int keep = keep_rotated.load(std::memory_order_relaxed);
    const std::string base = filename.string();

    std::optional<OwnerIds> ids;
    std::string owner_failure;
    try {
      ids = resolve_owner(owner);
    } catch (const std::exception& e) {
      // An unknown owner must not stop the rotation, so the message is kept for the warning at the
      // end.
      owner_failure = e.what();
    }

    // Runs from the oldest down, so that each name is free before it is needed. With keep 3: ".2"
    // replaces ".3", ".1" becomes ".2", and the active file becomes ".1". Counting upwards would
    // overwrite predecessors that have not moved yet.
    for (int n = keep; n >= 1; --n) {
      const fs::path source = n == 1 ? filename : fs::path(fmt::format("{}.{}", base, n - 1));
      std::error_code missing;
      // symlink_status looks at a link itself, so even a dangling one is moved along. Gaps in the
      // numbering are skipped.
      if (!fs::exists(fs::symlink_status(source, missing))) continue;
      const fs::path target = fmt::format("{}.{}", base, n);
      fs::rename(source, target);
      // Owner and mode of predecessors are a courtesy: failures do not stop the rotation.
      if (ids) {
        try {
          set_owner_and_mode(target, *ids);
        } catch (const std::exception&) {
        }
      }
    }

    // The trailing dot keeps the active file itself out of the match.
    const std::string prefix = filename.filename().string() + ".";
    // Collected first and removed after the loop, because the directory should not change while it
    // is being iterated. After keep drops from 5 to 3, this removes ".4" and ".5".
    std::vector<fs::path> strays;
    for (const auto& entry : fs::directory_iterator(filename.parent_path())) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(prefix)) continue;
      if (!is_kept_suffix(name.substr(name.rfind('.') + 1), keep)) strays.push_back(entry.path());
    }
    for (const auto& stray : strays) fs::remove(stray);

    fd = kelm::logging::open_log_file(filename);
    try {
      // Sends a failed lookup down the same path as a failed fchown or fchmod: one warning, and
      // the rotation still counts as done.
      if (!ids) throw std::runtime_error(owner_failure);
      set_owner_and_mode(fd, filename, *ids);
    } catch (const std::exception& e) {
      general_logger().warning("Failed to set owner and mode of log file '{}': {}", filename.string(), e.what());
    }
  }

  void close_file() noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

AsyncRotatingFileHandler::AsyncRotatingFileHandler(asio::any_io_executor loop, asio::any_io_executor pool,
                                                   RotatingLogFileSettings settings,
                                                   Clock::duration rollover_check_interval,
                                                   Clock::duration failed_rollover_retry_interval)
    : state_(std::make_shared<State>(std::move(loop), std::move(pool), std::move(settings), rollover_check_interval,
                                     failed_rollover_retry_interval)) {
  // The first test comes one interval after construction, so that it never races the first
  // record, which creates the file.
  asio::co_spawn(
      state_->loop,
      [s = state_]() -> asio::awaitable<void> {
        for (;;) {
          // A failure in the previous round selects the longer pause, so a lasting fault is not
          // retried and logged at every check.
          s->timer.expires_after(s->last_failure ? s->failed_rollover_retry_interval : s->rollover_check_interval);
          boost::system::error_code ignored;
          co_await s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
          // The timer's error is ignored because this flag alone tells a cancelled wait from an
          // expired one.
          if (s->closed) co_return;
          try {
            auto test = [s] { return s->rollover_due(); };
            // The test runs without the lock, so records can still be written meanwhile; only the
            // rotation shuts them out.
            if (co_await run_blocking(s->pool, std::move(test))) {
              co_await s->lock.lock();
              AsyncLockGuard guard(s->lock);
              // close may have run during the test or the wait for the lock, and rotate would open
              // the file again.
              if (s->closed) co_return;
              auto rotate = [s] { s->rotate(); };
              co_await run_blocking(s->pool, std::move(rotate));
            }
            // A round that found nothing to rotate also clears the failure and brings back the
            // normal pause.
            s->last_failure = nullptr;
          } catch (...) {
            s->last_failure = std::current_exception();
            general_logger().log_exception(kelm::logging::ERROR, s->last_failure, "Failed to rotate log file '{}'",
                                           s->filename.string());
          }
        }
      },
      asio::detached);
}

// The periodic task holds its own reference to the state, so dropping state_ would not end it;
// close does.
AsyncRotatingFileHandler::~AsyncRotatingFileHandler() { close(); }

const fs::path& AsyncRotatingFileHandler::filename() const { return state_->filename; }
double AsyncRotatingFileHandler::active_lifetime() const { return state_->active_lifetime; }
Clock::time_point AsyncRotatingFileHandler::last_used() const { return state_->last_used; }

void AsyncRotatingFileHandler::set_max_bytes(std::uint64_t max_bytes) {
  state_->max_bytes.store(max_bytes, std::memory_order_relaxed);
}
void AsyncRotatingFileHandler::set_keep_rotated(int keep_rotated) {
  state_->keep_rotated.store(keep_rotated < 0 ? 0 : keep_rotated, std::memory_order_relaxed);
}
void AsyncRotatingFileHandler::set_formatter(std::shared_ptr<const kelm::logging::ContextSecretFormatter> formatter) {
  // A null formatter is ignored. As the constructor supplies a default, emit can use the pointer
  // unchecked.
  if (formatter) state_->formatter = std::move(formatter);
}
std::uint64_t AsyncRotatingFileHandler::max_bytes() const { return state_->max_bytes.load(std::memory_order_relaxed); }
int AsyncRotatingFileHandler::keep_rotated() const { return state_->keep_rotated.load(std::memory_order_relaxed); }
std::exception_ptr AsyncRotatingFileHandler::last_rollover_failure() const { return state_->last_failure; }

// The object and the record must live until this finishes, as handle_error uses both after the
// waits.
asio::awaitable<void> AsyncRotatingFileHandler::emit(LogRecord& record) {
  const auto s = state_;
  if (s->closed) co_return;
  co_await s->lock.lock();
  AsyncLockGuard guard(s->lock);
  s->last_used = Clock::now();
  if (s->closed) co_return;
  std::exception_ptr failure;
  try {
    // A record that already carries an error is not written; it takes the same path as a failed
    // write.
    if (record.message_error) std::rethrow_exception(record.message_error);
    // Formatted here and not in the job, because set_formatter replaces the pointer on the loop
    // thread.
    std::string text = s->formatter->format(record);
    text += '\n';
    auto write = [s, line = std::move(text)] { s->append(line); };
    co_await run_blocking(s->pool, std::move(write));
  } catch (...) {
    failure = std::current_exception();
  }
  // The lock is still held here, so the error routine must not block until another record or
  // rotation is done. It may call close, which only starts a task that waits for the lock.
  if (failure) handle_error(record, failure);
}

void AsyncRotatingFileHandler::handle_error(const LogRecord& record, std::exception_ptr error) {
  if (state_->error_handler) state_->error_handler(*this, record, std::move(error));
}

asio::awaitable<bool> AsyncRotatingFileHandler::should_rollover() {
  const auto s = state_;
  auto test = [s] { return s->rollover_due(); };
  co_return co_await run_blocking(s->pool, std::move(test));
}

// Rotates without testing the size. A failure reaches the awaiting caller and is not stored in
// last_failure.
asio::awaitable<void> AsyncRotatingFileHandler::do_rollover() {
  const auto s = state_;
  co_await s->lock.lock();
  AsyncLockGuard guard(s->lock);
  auto rotate = [s] { s->rotate(); };
  co_await run_blocking(s->pool, std::move(rotate));
}

void AsyncRotatingFileHandler::close() {
  const auto s = state_;
  // Makes a second call harmless, such as the destructor's after an explicit close.
  if (s->closed) return;
  // Set before the closing task starts, so that records still waiting for the lock give up instead
  // of opening the file again.
  s->closed = true;
  s->timer.cancel();
  // After a record or rotation in progress; closing may block, so it runs in the pool.
  asio::co_spawn(
      s->loop,
      [s]() -> asio::awaitable<void> {
        co_await s->lock.lock();
        AsyncLockGuard guard(s->lock);
        auto close_file = [s] { s->close_file(); };
        // fd may be read on the loop thread here because the lock is held. If no file is open, the
        // trip to the pool is saved.
        if (s->fd >= 0) co_await run_blocking(s->pool, std::move(close_file));
      },
      asio::detached);
}

}  // namespace vozarerid::logging
