#include "common/logging/log_exception.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <cstdio>
#include <fmt/format.h>
#include <mutex>
#include <system_error>

#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"

namespace kelm::logging {
namespace {

std::mutex g_directory_mutex;
std::filesystem::path g_directory;  // empty: the system's temporary directory

// Set while the report is being logged, so that a failure of that logging call is not logged again.
thread_local bool t_reporting = false;

// The file and process ids for a refused file operation; empty when there is no file to examine.
std::string permission_lines(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::filesystem::filesystem_error& e) {
    const auto code = e.code();
    if (code != std::errc::permission_denied && code != std::errc::operation_not_permitted) return {};
    struct stat st{};
    if (e.path1().empty() || ::stat(e.path1().c_str(), &st) != 0) return {};
    return fmt::format("File permissions: 0{:o}, owner: {}, group: {}\nProcess uid: {}, gid: {}\n",
                       st.st_mode & 07777, st.st_uid, st.st_gid, ::geteuid(), ::getegid());
  } catch (...) {
  }
  return {};
}

// Appends to the report file without following a symbolic link and only to a regular file of
// this user: the name is predictable and the directory is usually writable by everyone.
void append_to_file(const std::string& text) {
  const std::string path = log_exception_file();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
}

}  // namespace

std::filesystem::path log_exception_file() {
  std::filesystem::path directory;
  {
    std::lock_guard lock(g_directory_mutex);
    directory = g_directory;
  }
  if (directory.empty()) directory = std::filesystem::temp_directory_path();
  return directory / fmt::format("log_exception_{}.txt", ::getpid());
}

void set_log_exception_directory(std::filesystem::path directory) {
  std::lock_guard lock(g_directory_mutex);
  g_directory = std::move(directory);
}

void handle_log_exception(std::exception_ptr error, const LogRecord* record, bool to_stderr, bool temp_file,
                          bool log) noexcept {
  try {
    std::string text = "Logging error:\n";
    text += permission_lines(error);
    text += boost::stacktrace::to_string(boost::stacktrace::stacktrace());
    text += exception_text(error);
    text += '\n';
    if (record) text += "record: " + types::repr(types::Value(record->to_map())) + '\n';
    secret_filter().mask(text, record ? record->secrets : nullptr);

    if (to_stderr) {
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
    }
    if (temp_file) append_to_file(text);
    if (log && !t_reporting) {
      t_reporting = true;
      logger().error("{}", text);
      t_reporting = false;
    }
  } catch (...) {
    t_reporting = false;
  }
}

}  // namespace kelm::logging
