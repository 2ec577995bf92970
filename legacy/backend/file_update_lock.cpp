/*
 * Opens the directory that holds the given file and keeps an exclusive flock on that descriptor
 * until destruction.
 */
#include "legacy/backend/file_update_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace kelm::legacy::backend {

namespace fs = std::filesystem;

FileUpdateLock::FileUpdateLock(const std::string& file_path) {
  fs::path directory = fs::path(file_path).parent_path();
  // A bare name such as "a.ini" has an empty parent path, which open() would reject.
  if (directory.empty()) directory = ".";
  fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) throw fs::filesystem_error("open", directory, std::error_code(errno, std::generic_category()));
  // A constructor that throws gets no destructor call, so the descriptor must be closed here.
  try {
    lock_.emplace(fd_, true, kFileUpdateLockTimeout, system::LockMethod::flock);
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

FileUpdateLock::~FileUpdateLock() {
  try {
    lock_.reset();
  } catch (...) {
    // Nothing is buffered on a directory: releasing the lock has nothing to report.
  }
  ::close(fd_);
}

}  // namespace kelm::legacy::backend
