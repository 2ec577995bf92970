/*
 * Appends records to a file through a plain descriptor and, in the rotating variant, moves the
 * file aside by size before a write. A descriptor of -1 means closed; both emit paths open the
 * file again in that case, so it may be closed between two records. Failed opens, renames and
 * writes are thrown as filesystem errors.
 */
#include "common/logging/file_handler.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kelm::logging {

namespace fs = std::filesystem;

int open_log_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Saved at once, because building the exception may change errno.
    const int error = errno;
    throw fs::filesystem_error("Failed to open log file", path, std::error_code(error, std::generic_category()));
  }
  return fd;
}

// Made absolute once, so a later change of the working directory cannot move the file on
// reopening.
FileHandler::FileHandler(fs::path path, int level) : Handler(level), path_(fs::absolute(std::move(path))) {
  open_file();
}

FileHandler::~FileHandler() { close_file(); }

void FileHandler::open_file() {
  if (fd_ < 0) fd_ = open_log_file(path_);
}

void FileHandler::close_file() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FileHandler::close() {
  std::lock_guard lock(emit_mutex());
  close_file();
}

void FileHandler::write(const std::string& text) {
  open_file();
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno and would keep the loop running forever, so it is
      // reported as EIO.
      const int error = n < 0 ? errno : EIO;
      throw fs::filesystem_error("Failed to write log record", path_, std::error_code(error, std::generic_category()));
    }
    done += static_cast<std::size_t>(n);
  }
}

void FileHandler::emit(LogRecord& record) {
  std::string text = format(record);
  text += '\n';
  write(text);
}

RotatingFileHandler::RotatingFileHandler(fs::path path, std::uint64_t max_bytes, int backup_count, int level)
    : FileHandler(std::move(path), level), max_bytes_(max_bytes), backup_count_(backup_count < 0 ? 0 : backup_count) {}

bool RotatingFileHandler::should_rollover(std::size_t text_size) const {
  if (max_bytes_ == 0 || backup_count_ == 0 || fd() < 0) return false;
  struct stat st {};
  if (::fstat(fd(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Rotating an empty file would only give an empty backup, however long the record.
  if (size == 0) return false;
  return size + text_size >= max_bytes_;
}

void RotatingFileHandler::do_rollover() {
  close_file();
  const std::string base = path().string();
  std::error_code ignored;
  // Goes from the oldest down, so no backup is overwritten before it has moved. With a count of 3:
  // ".2" replaces ".3", ".1" becomes ".2", then the file becomes ".1".
  for (int i = backup_count_ - 1; i >= 1; --i) {
    const fs::path source = fmt::format("{}.{}", base, i);
    if (fs::exists(fs::symlink_status(source, ignored))) fs::rename(source, fmt::format("{}.{}", base, i + 1));
  }
  if (fs::exists(fs::symlink_status(path(), ignored))) fs::rename(path(), base + ".1");
  open_file();
}

void RotatingFileHandler::emit(LogRecord& record) {
  std::string text = format(record);
  text += '\n';
  // Must come before the check, which answers false for a closed file.
  open_file();
  if (should_rollover(text.size())) do_rollover();
  write(text);
}

}  // namespace kelm::logging
