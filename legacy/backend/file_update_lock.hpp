#pragma once
// A scope in which one writer reads a file of the file backend, changes it and writes it back.
// The file's own lock covers only one read or one write: two writers could both read the old
// content, and the second write would drop the first one's change. This scope holds an exclusive
// advisory lock (flock) on the directory of the file from before the read until after the write,
// so the writers of one directory take turns; a lock on the directory leaves the file's own locks
// (and its readers) alone and leaves no lock file behind. Scopes must not nest in one thread for
// files of one directory.

#include <chrono>
#include <optional>
#include <string>

#include "common/system/file_lock.hpp"

namespace kelm::legacy::backend {

inline constexpr std::chrono::seconds kFileUpdateLockTimeout{30};

class FileUpdateLock {
 public:
  // LockTimeoutError when the directory stays locked for the time-out; filesystem_error when it
  // cannot be opened.
  explicit FileUpdateLock(const std::string& file_path);
  FileUpdateLock(const FileUpdateLock&) = delete;
  FileUpdateLock& operator=(const FileUpdateLock&) = delete;
  ~FileUpdateLock();

 private:
  int fd_ = -1;
  std::optional<system::FileLock> lock_;
};

}  // namespace kelm::legacy::backend
