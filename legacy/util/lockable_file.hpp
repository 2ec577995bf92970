#pragma once
// A file opened under an advisory whole-file lock that belongs to the open file, not the process:
// two opens in one process exclude each other as two processes do. Reads ("r", "rb") take a
// shared lock, every other mode an exclusive one. A write mode on an existing file truncates
// only once its lock is held, so a reader that locks never sees a half-written file.
//
// The lock is tried at 0, 100, 200, ... ms while the waited time is below the time-out; a
// time-out of 0 makes no attempt. When no attempt succeeds the stream is closed and IOError
// "Failed to lock file '<file>' after <timeout> millis" is raised; nothing was truncated.

#include <chrono>
#include <cstdint>

#include "legacy/util/file.hpp"

namespace kelm::legacy::util {

inline constexpr std::int64_t kDefaultLockFailTimeout = 2000;
inline constexpr std::int64_t kLockRetryMillis = 100;

class LockableFile : public File {
 public:
  // The time-out in milliseconds, through forceInt.
  explicit LockableFile(const types::Value& filename, const types::Value& lockFailTimeout = kDefaultLockFailTimeout);

  std::int64_t lockFailTimeout() const { return lock_fail_timeout_; }
  // Releases the lock of the open stream and keeps it open.
  void unlockFile();
  // The whole file, read under a shared lock on a stream of its own; an open stream is untouched.
  std::string read_bytes();

 protected:
  std::unique_ptr<FileStream> open_stream(std::string_view mode, std::optional<std::string> encoding,
                                          std::string errors) override;

 private:
  void lock_stream(FileStream& stream, bool exclusive);

  std::int64_t lock_fail_timeout_;
};

}  // namespace kelm::legacy::util
