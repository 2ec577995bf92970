#include "common/config/atomic_file.hpp"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelm::config {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes and reports the close error, which can be the first sign of a failed write.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// 0 or the errno of the failed write.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void sync_directory(const fs::path& directory) {
  FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A directory that cannot be opened for syncing still got the rename; only durability is weaker.
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace

FileWriteRefused::FileWriteRefused(const fs::path& file, std::string reason, int error)
    : fs::filesystem_error("Refusing to write the file: " + reason, file, std::error_code(error, std::generic_category())),
      reason_(std::move(reason)) {}

void write_file_atomically(const fs::path& requested_path, std::string_view text, mode_t new_file_mode,
                           FileLinks links) {
  fs::path path = requested_path;
  std::error_code ec;
  if (links == FileLinks::refuse) {
    struct stat link_stat {};
    if (::lstat(path.c_str(), &link_stat) == 0 && S_ISLNK(link_stat.st_mode)) {
      fail("Refusing to write through a symbolic link", path, ELOOP);
    }
    // A link planted after this test is replaced by the rename below, never followed.
  } else if (fs::is_symlink(path, ec)) {
    const fs::path target = fs::read_symlink(path);
    path = target.is_absolute() ? target : path.parent_path() / target;
  }

  struct stat old_stat {};
  const bool keep = links == FileLinks::follow;
  const bool exists = keep && ::stat(path.c_str(), &old_stat) == 0;
  if (keep && !exists && errno != ENOENT) fail("Failed to inspect file", path, errno);
  const mode_t mode = exists ? (old_stat.st_mode & 07777) : new_file_mode;

  const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string temp_name = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
  FileDescriptor fd(::mkostemp(temp_name.data(), O_CLOEXEC));
  // Rewriting the file itself instead would leave it cut wherever the write stops (a full disk, a
  // size limit, a killed process): the write is refused and the file stays as it was.
  if (fd.get() < 0) {
    throw FileWriteRefused(path, "no temporary file can be created in '" + directory.string() + "'", errno);
  }

  const fs::path temp_path(temp_name);
  auto discard = [&temp_path](const std::string& what, int error) {
    ::unlink(temp_path.c_str());
    fail(what, temp_path, error);
  };

  if (::fchmod(fd.get(), mode) != 0) discard("Failed to set file mode", errno);
  if (exists) {
    struct stat temp_stat {};
    if (::fstat(fd.get(), &temp_stat) != 0) discard("Failed to inspect file", errno);
    if (temp_stat.st_uid != old_stat.st_uid || temp_stat.st_gid != old_stat.st_gid) {
      // Renaming now would hand the file to another owner; the file stays as it was.
      if (::fchown(fd.get(), old_stat.st_uid, old_stat.st_gid) != 0) {
        const int error = errno;
        ::unlink(temp_path.c_str());
        throw FileWriteRefused(path, "its owner and group cannot be given to a new file", error);
      }
      // fchown clears set-id bits; put the mode back.
      if (::fchmod(fd.get(), mode) != 0) discard("Failed to set file mode", errno);
    }
  }
  if (const int error = write_all(fd.get(), text)) discard("Failed to write file", error);
  if (::fsync(fd.get()) != 0) discard("Failed to flush file", errno);
  if (const int error = fd.close()) discard("Failed to close file", error);
  if (::rename(temp_path.c_str(), path.c_str()) != 0) discard("Failed to replace file", errno);
  sync_directory(directory);
}

}  // namespace kelm::config
