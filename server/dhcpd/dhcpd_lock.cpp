/*
 * Serialises access to the DHCP configuration between threads and processes, and logs who took the
 * lock. A Hold takes the process mutex, opens the log file, locks it and rewrites it with a new
 * last line; its destructor undoes this in reverse. The locked file and the log are the same file,
 * so the log is only changed by the holder.
 */
#include "server/dhcpd/dhcpd_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include "common/exceptions/errors.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/config/constants.hpp"

namespace vozarerid::dhcpd {
namespace {

constexpr std::size_t kKeptLockLines = 100;

// Reads errno, so it must be called directly after the failed system call.
[[noreturn]] void lock_log_error(const std::string& path) {
  throw kelm::exceptions::BackendIOError(fmt::format("[Errno {}] {}: '{}'", errno, std::strerror(errno), path));
}

// Reads by explicit offset, the number of bytes had so far, and so does not depend on the
// descriptor's position.
std::string read_all(int fd, const std::string& path) {
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(content.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      lock_log_error(path);
    }
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

// The last lines of the log and the new one, written over the file.
void append_lock_line(int fd, const std::string& path, std::string_view lock_type) {
  const std::string content = read_all(fd, path);
  // The entries are views into content, which must stay alive and unchanged until the lines are
  // copied into out.
  std::deque<std::string_view> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    end = end == std::string::npos ? content.size() : end + 1;
    lines.emplace_back(std::string_view(content).substr(start, end - start));
    // Drops the oldest line once there are 101, so the file holds at most 101 lines after the new
    // one is added.
    if (lines.size() > kKeptLockLines) lines.pop_front();
    start = end;
  }
  std::string out;
  for (const auto line : lines) {
    out += line;
    // A last line without a newline would otherwise run together with the new entry.
    if (!out.ends_with('\n')) out += '\n';
  }
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  out += fmt::format("{:.6f};{};{}\n", now, ::getpid(), lock_type);
  // Written over the old text before the file is cut to its new length, so that a reader (who
  // takes no lock) never finds it empty while the next line is being added.
  std::size_t written = 0;
  // pwrite() may store less than asked for, so the loop continues behind the bytes already
  // written.
  while (written < out.size()) {
    const ssize_t put = ::pwrite(fd, out.data() + written, out.size() - written, static_cast<off_t>(written));
    if (put < 0) {
      if (errno == EINTR) continue;
      lock_log_error(path);
    }
    written += static_cast<std::size_t>(put);
  }
  if (::ftruncate(fd, static_cast<off_t>(out.size())) != 0) lock_log_error(path);
}

}  // namespace

std::string default_dhcpd_lock_log_path() {
  return kelm::utils::fixed_path(std::string(vozarerid::config::VOZARERID_DIR) + "/.kelm-dhcpd-lock");
}

DhcpdLock::DhcpdLock(std::string lock_log_path) : lock_log_path_(std::move(lock_log_path)) {}

DhcpdLock::Hold::Hold(DhcpdLock& lock, std::string_view lock_type) : lock_(lock), process_lock_(lock.mutex_) {
  // Opened without O_TRUNC, since the old lines are still needed and the lock is not held yet. The
  // umask can reduce the mode given here, which the fchmod() below makes up for.
  fd_ = ::open(lock_.lock_log_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) lock_log_error(lock_.lock_log_path_);
  try {
    // The file may belong to another user of the daemon's processes.
    (void)::fchmod(fd_, 0666);
    if (!kelm::system::try_lock_file(fd_, true)) {
      const auto deadline = std::chrono::steady_clock::now() + kFileLockTimeout;
      for (;;) {
        // A steady clock keeps changes of the system time from stretching or cutting the wait.
        if (std::chrono::steady_clock::now() >= deadline) {
          throw kelm::exceptions::LockTimeoutError(
              fmt::format("Failed to lock file after {:.2f} seconds", kFileLockTimeout.count()));
        }
        std::this_thread::sleep_for(kelm::system::kLockRetryInterval);
        if (kelm::system::try_lock_file(fd_, true)) break;
      }
    }
    try {
      append_lock_line(fd_, lock_.lock_log_path_, lock_type);
    } catch (...) {
      // When a constructor throws, the destructor does not run, so the file lock and the
      // descriptor are released by hand here and in the outer handler. The process mutex is a
      // finished member and frees itself.
      kelm::system::unlock_file(fd_);
      throw;
    }
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

DhcpdLock::Hold::~Hold() {
  // The process mutex is released last, when the members are destroyed after this body.
  kelm::system::unlock_file(fd_);
  ::close(fd_);
}

}  // namespace vozarerid::dhcpd
