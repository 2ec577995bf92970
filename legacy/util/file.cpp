/*
 * Opens files by path, moves bytes through plain descriptors and sets owner and mode. File holds
 * the path and at most one FileStream; open() goes through open_stream() and parse_open_mode() to
 * the system call, and the stream it makes owns the descriptor until it is closed or replaced.
 * File's own read, write and seek pass on to that stream and report its absence in their result
 * instead of raising. Failed system calls become filesystem_error with the errno value and the
 * path.
 */
#include "legacy/util/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/system/privileges.hpp"
#include "common/types/force.hpp"
#include "legacy/util/errors.hpp"
#include "legacy/util/text_encoding.hpp"

namespace kelm::legacy::util {
namespace fs = std::filesystem;

namespace {

// The error number comes in as an argument, so errno is read before the texts below are built,
// which could change it.
[[noreturn]] void throw_os_error(std::string_view what, const std::string& path, int error) {
  throw fs::filesystem_error(std::string(what), fs::path(path), std::error_code(error, std::generic_category()));
}

}  // namespace

FileStream::FileStream(int fd, std::string path, std::optional<std::string> encoding, std::string errors)
    : fd_(fd), path_(std::move(path)), encoding_(std::move(encoding)), errors_(std::move(errors)) {}

// Dropping the stream is enough to release the descriptor, which File::close() relies on.
FileStream::~FileStream() { close(); }

std::string FileStream::read() {
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the call before data arrived; nothing is lost, so it is simply
      // repeated.
      if (errno == EINTR) continue;
      throw_os_error("read", path_, errno);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  // Decoding waits until everything is read, because a character of several bytes may lie across
  // two buffers.
  if (encoding_) return decode_text(data, *encoding_, errors_);
  return data;
}

void FileStream::write(std::string_view data) {
  std::string encoded;
  if (encoding_) {
    encoded = encode_text(data, *encoding_, errors_);
    // The view now points into the local string, which is declared outside this block so that it
    // outlives the loop below.
    data = encoded;
  }
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error("write", path_, errno);
    }
    // One call may take just part of the data: if 4 of 10 bytes are written, the next round sends
    // the other 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::int64_t FileStream::seek(std::int64_t offset, int whence) {
  // 1 counts from the current position and 2 from the end; other values count from the start.
  const off_t position = ::lseek(fd_, offset, whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET);
  if (position < 0) throw_os_error("seek", path_, errno);
  return position;
}

std::int64_t FileStream::tell() const {
  const off_t position = ::lseek(fd_, 0, SEEK_CUR);
  if (position < 0) throw_os_error("tell", path_, errno);
  return position;
}

void FileStream::truncate(std::int64_t size) {
  // The position stays where it was, so a caller that wants to write from the start has to seek as
  // well.
  if (::ftruncate(fd_, size) != 0) throw_os_error("truncate", path_, errno);
}

void FileStream::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  // The mark makes a second close harmless, such as the destructor's after an explicit one;
  // otherwise it could close a descriptor reused elsewhere.
  fd_ = -1;
}

OpenMode parse_open_mode(std::string_view mode) {
  std::string base;
  bool plus = false;
  // The "+" may stand anywhere, and "b" and "t" are dropped: "rb+" gives base "r" with plus, hence
  // O_RDWR. "rw" stays "rw" and is refused below.
  for (char c : mode) {
    if (c == '+') {
      plus = true;
    } else if (c != 'b' && c != 't') {
      base += c;
    }
  }
  OpenMode result;
  if (base == "r") {
    result.flags = plus ? O_RDWR : O_RDONLY;
    result.read_only = !plus;
  } else if (base == "w") {
    result.flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT;
    result.truncate = true;
  } else if (base == "a") {
    result.flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
  } else if (base == "x") {
    result.flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL;
  } else {
    throw exceptions::ValueError(fmt::format("invalid mode: '{}'", mode));
  }
  // Programs started later do not inherit the descriptor.
  result.flags |= O_CLOEXEC;
  return result;
}

File::File(const types::Value& filename) : filename_(types::forceFilename(filename)) {}

File::~File() = default;

void File::setFilename(const types::Value& filename) { filename_ = types::forceFilename(filename); }

bool File::exists() const {
  // When the check itself fails, for instance for lack of permission on a directory, the answer is
  // false.
  std::error_code ignored;
  return fs::exists(filename_, ignored);
}

void File::remove() {
  std::error_code error;
  // A missing file does not set the error, so removing twice is fine.
  fs::remove(filename_, error);
  if (error) throw fs::filesystem_error("remove", fs::path(filename_), error);
}

void File::chown(const types::Value& user, const types::Value& group) {
  // For the system call, -1 means "leave unchanged"; null and negative numbers both keep it.
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  if (user.is_int()) {
    if (user.as_int() >= 0) uid = static_cast<uid_t>(user.as_int());
  } else if (!user.is_null()) {
    const std::string name = types::forceString(user);
    const auto found = system::find_user_id(name);
    if (!found) throw exceptions::ValueError(fmt::format("Unknown user '{}'", name));
    uid = *found;
  }
  if (group.is_int()) {
    if (group.as_int() >= 0) gid = static_cast<gid_t>(group.as_int());
  } else if (!group.is_null()) {
    const std::string name = types::forceString(group);
    const auto found = system::find_group_id(name);
    if (!found) throw exceptions::ValueError(fmt::format("Unknown group '{}'", name));
    gid = *found;
  }
  if (::chown(filename_.c_str(), uid, gid) != 0) throw_os_error("chown", filename_, errno);
}

void File::chmod(const types::Value& mode) {
  const auto bits = static_cast<mode_t>(types::forceOct(mode));
  if (::chmod(filename_.c_str(), bits) != 0) throw_os_error("chmod", filename_, errno);
}

void File::create(const types::Value& user, const types::Value& group, const types::Value& mode) {
  // Mode "w" empties a file, so it is used here just when there is none.
  if (!exists()) {
    open("w");
    close();
  }
  // The owner goes first, because changing it can clear the set-user-ID and set-group-ID bits that
  // chmod() may be asked to set.
  if (!user.is_null() || !group.is_null()) chown(user, group);
  if (!mode.is_null()) chmod(mode);
}

FileStream& File::open(std::string_view mode) { return open(mode, default_encoding(), "replace"); }

FileStream& File::open(std::string_view mode, std::optional<std::string> encoding, std::string errors) {
  // The old descriptor is closed before the new open; if that open fails, no stream remains.
  stream_.reset();
  stream_ = open_stream(mode, std::move(encoding), std::move(errors));
  return *stream_;
}

std::unique_ptr<FileStream> File::open_stream(std::string_view mode, std::optional<std::string> encoding,
                                              std::string errors) {
  const OpenMode open_mode = parse_open_mode(mode);
  // The plain file takes no lock, so truncation can happen within the open itself. The process's
  // umask reduces 0666 for new files.
  const int fd = ::open(filename_.c_str(), open_mode.flags | (open_mode.truncate ? O_TRUNC : 0), 0666);
  if (fd < 0) throw_os_error("open", filename_, errno);
  return std::make_unique<FileStream>(fd, filename_, std::move(encoding), std::move(errors));
}

void File::close() { stream_.reset(); }

std::optional<std::string> File::read() {
  if (!stream_) return std::nullopt;
  return stream_->read();
}

bool File::write(std::string_view data) {
  if (!stream_) return false;
  stream_->write(data);
  return true;
}

std::optional<std::int64_t> File::seek(std::int64_t offset, int whence) {
  if (!stream_) return std::nullopt;
  return stream_->seek(offset, whence);
}

std::optional<std::int64_t> File::tell() const {
  if (!stream_) return std::nullopt;
  return stream_->tell();
}

std::optional<int> File::fileno() const {
  if (!stream_) return std::nullopt;
  return stream_->fileno();
}

bool File::flush() {
  if (!stream_) return false;
  stream_->flush();
  return true;
}

void File::write_to_stream(std::string_view data) {
  // Unlike write(), which returns false, this raises when no stream is open.
  if (!stream_) throw IOError("File not opened");
  stream_->write(data);
}

}  // namespace kelm::legacy::util
