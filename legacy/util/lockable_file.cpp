/*
 * Opens files so that the lock is taken before the content is read or changed. open_stream() opens
 * the descriptor, wraps it in a stream, waits for the lock in lock_stream() and truncates last;
 * read_bytes() takes the same path with a temporary stream.
 */
#include "legacy/util/lockable_file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/system/file_lock.hpp"
#include "common/types/force.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::util {

LockableFile::LockableFile(const types::Value& filename, const types::Value& lockFailTimeout)
    : File(filename), lock_fail_timeout_(types::forceInt(lockFailTimeout)) {}

// The temporary stream lives until read() has returned, so the lock covers the whole read.
std::string LockableFile::read_bytes() { return open_stream("rb", std::nullopt, "strict")->read(); }

void LockableFile::unlockFile() {
  if (stream_) system::unlock_file(stream_->fileno());
}

std::unique_ptr<FileStream> LockableFile::open_stream(std::string_view mode, std::optional<std::string> encoding,
                                                      std::string errors) {
  const OpenMode open_mode = parse_open_mode(mode);
  // O_TRUNC is never given: the content may only go once the lock is held.
  const int fd = ::open(filename_.c_str(), open_mode.flags, 0666);
  if (fd < 0) {
    throw std::filesystem::filesystem_error("open", std::filesystem::path(filename_),
                                            std::error_code(errno, std::generic_category()));
  }
  auto stream = std::make_unique<FileStream>(fd, filename_, std::move(encoding), std::move(errors));
  lock_stream(*stream, !open_mode.read_only);
  if (open_mode.truncate) {
    stream->seek(0);
    stream->truncate(0);
  }
  return stream;
}

void LockableFile::lock_stream(FileStream& stream, bool exclusive) {
  auto& log = general_logger();
  // The waited time adds up the planned sleeps, not the clock. A time-out of 250 gives attempts at
  // 0, 100 and 200 with a sleep after each, so the failure comes after about 300 millis while the
  // message names 250.
  for (std::int64_t waited = 0; waited < lock_fail_timeout_; waited += kLockRetryMillis) {
    log.debug("Trying to lock file '{}' ({}/{})", filename_, waited, lock_fail_timeout_);
    if (system::try_lock_file(stream.fileno(), exclusive)) {
      log.debug("File '{}' locked after {} millis", filename_, waited);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kLockRetryMillis));
  }
  stream.close();
  throw IOError(fmt::format("Failed to lock file '{}' after {} millis", filename_, lock_fail_timeout_));
}

}  // namespace kelm::legacy::util
