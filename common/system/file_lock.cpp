#include "common/system/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/system/errors.hpp"

namespace kelm::system {
bool try_lock_file(int fd, bool exclusive, LockMethod method) noexcept {
  if (method == LockMethod::lockf) {
    struct flock region {};
    region.l_type = exclusive ? F_WRLCK : F_RDLCK;
    region.l_whence = SEEK_SET;  // start 0, length 0: the whole file, however it grows
    return ::fcntl(fd, F_SETLK, &region) == 0;
  }
  return ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
}

void unlock_file(int fd, LockMethod method) noexcept {
  if (method == LockMethod::lockf) {
    struct flock region {};
    region.l_type = F_UNLCK;
    region.l_whence = SEEK_SET;
    ::fcntl(fd, F_SETLK, &region);
  } else {
    ::flock(fd, LOCK_UN);
  }
}

LockMethod lock_method_from_text(std::optional<std::string_view> text) {
  return text && *text == "lockf" ? LockMethod::lockf : LockMethod::flock;
}

FileLock::FileLock(int fd, bool exclusive, std::chrono::duration<double> timeout, LockMethod method,
                   std::function<void()> flush)
    : fd_(fd), method_(method), flush_(std::move(flush)), uncaught_at_start_(std::uncaught_exceptions()) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Any failure of the request (held elsewhere, or another error) is tried again until the time-out.
  while (!try_lock_file(fd_, exclusive, method_)) {
    auto elapsed = std::chrono::duration<double>(Clock::now() - start);
    if (elapsed >= timeout) throw exceptions::LockTimeoutError(fmt::format("Failed to lock file after {:.2f} seconds", timeout.count()));
    auto pause = std::min<std::chrono::duration<double>>(kLockRetryInterval, timeout - elapsed);
    std::this_thread::sleep_for(pause);
  }
}

FileLock::~FileLock() noexcept(false) {
  if (std::uncaught_exceptions() > uncaught_at_start_ || !flush_) {
    unlock();
    return;
  }
  try {
    flush_();
  } catch (...) {
    unlock();
    throw;
  }
  unlock();
}

void FileLock::unlock() noexcept { unlock_file(fd_, method_); }

FileLock lock_file(int fd, bool exclusive, std::chrono::duration<double> timeout,
                   std::optional<std::string_view> lock_method) {
  return FileLock(fd, exclusive, timeout, lock_method_from_text(lock_method));
}

FileLock lock_file(std::FILE* file, bool exclusive, std::chrono::duration<double> timeout,
                   std::optional<std::string_view> lock_method) {
  auto flush = [file] {
    if (std::fflush(file) != 0) throw SystemError(fmt::format("Failed to flush locked file: {}", std::strerror(errno)));
  };
  return FileLock(::fileno(file), exclusive, timeout, lock_method_from_text(lock_method), flush);
}

}  // namespace kelm::system
