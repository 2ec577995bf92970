#pragma once
// Advisory locks on files that several processes share: shared for reading, exclusive for
// writing. Taking a lock never blocks; a lock held elsewhere is tried again every 0.1 s until the
// time-out, measured on the monotonic clock, has passed.
//
// Lock methods: "flock" (the default, also for any unknown text) locks the open file, so separate
// opens of the same file exclude each other even within one process; "lockf" takes a POSIX record
// lock on the whole file, which belongs to the process: threads of one process are not kept apart
// by it, and the descriptor must be open for reading (shared) or writing (exclusive).

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>

namespace kelm::system {

enum class LockMethod { flock, lockf };

inline constexpr std::chrono::duration<double> kDefaultLockTimeout{5.0};
inline constexpr std::chrono::milliseconds kLockRetryInterval{100};

// "lockf" selects lockf; anything else, or nothing, flock.
LockMethod lock_method_from_text(std::optional<std::string_view> text);

// One attempt, never waiting: true when the lock on `fd` is now held. Callers with retry rules of
// their own loop over it and release with unlock_file.
bool try_lock_file(int fd, bool exclusive, LockMethod method = LockMethod::flock) noexcept;
void unlock_file(int fd, LockMethod method = LockMethod::flock) noexcept;

// A scope holding a lock. When the scope ends normally the file's buffered data is flushed (an
// error of that flush is raised after the lock is released); when it ends by an exception the
// lock is released without flushing. In every case the lock is released.
class FileLock {
 public:
  // Takes the lock on `fd` or fails with LockTimeoutError "Failed to lock file after <timeout>
  // seconds". At least one attempt is made, also with a time-out of 0. `flush` pushes the
  // caller's buffered data to the file.
  FileLock(int fd, bool exclusive, std::chrono::duration<double> timeout, LockMethod method,
           std::function<void()> flush = {});
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() noexcept(false);

 private:
  void unlock() noexcept;

  int fd_;
  LockMethod method_;
  std::function<void()> flush_;
  int uncaught_at_start_;
};

// lock_file(file, exclusive=false, timeout=5.0, lock_method=null) over a descriptor (nothing to
// flush) or a stdio stream (flushed with fflush).
FileLock lock_file(int fd, bool exclusive = false, std::chrono::duration<double> timeout = kDefaultLockTimeout,
                   std::optional<std::string_view> lock_method = std::nullopt);
FileLock lock_file(std::FILE* file, bool exclusive = false,
                   std::chrono::duration<double> timeout = kDefaultLockTimeout,
                   std::optional<std::string_view> lock_method = std::nullopt);

}  // namespace kelm::system
