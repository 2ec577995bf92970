#include "server/webdav/engine/filesystem_provider.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "common/utils/uuid4.hpp"

namespace vozarerid::webdav {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// `path` with every link resolved; for a path that does not exist (yet), its deepest existing
// ancestor resolved and the rest appended.
std::string resolved_path(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) != nullptr) return buffer;
  const int error = errno;
  // The answer goes to the client: it names the step, never the server's own path.
  if (error != ENOENT && error != ENOTDIR) throw_file_error(error, "resolve");
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return path;
  std::string parent = resolved_path(path.substr(0, slash));
  if (parent != "/") parent.push_back('/');
  return parent + path.substr(slash + 1);
}

int openat2_beneath(int dir_fd, const std::string& relative, std::uint64_t flags, std::uint64_t mode = 0) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how));
}

class FdReader final : public FileReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  std::string read(std::uint64_t offset, std::size_t size) override {
    std::string bytes(size, '\0');
    ssize_t n;
    do {
      n = ::pread(fd_.get(), bytes.data(), size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw_file_error(errno, "read");
    bytes.resize(static_cast<std::size_t>(n));
    return bytes;
  }

 private:
  Descriptor fd_;
};

// Writes a new file under a hidden name beside the file it replaces and renames it over that file
// only on `commit`, synced first: a client that goes away, a full disk or a killed process leave
// the old file (or none) in place, never a cut one under the final name.
class ReplacingWriter final : public FileWriter {
 public:
  ReplacingWriter(int dir_fd, std::string temporary, std::string name, int fd)
      : dir_(dir_fd), temporary_(std::move(temporary)), name_(std::move(name)), fd_(fd) {}
  ~ReplacingWriter() override {
    // Nothing else refers to the hidden file: it goes at once.
    if (!committed_) ::unlinkat(dir_.get(), temporary_.c_str(), 0);
  }
  ReplacingWriter(const ReplacingWriter&) = delete;
  ReplacingWriter& operator=(const ReplacingWriter&) = delete;

  void write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_file_error(errno, "write");
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void commit() override {
    if (::fsync(fd_.get()) != 0) throw_file_error(errno, "sync");
    if (::renameat(dir_.get(), temporary_.c_str(), dir_.get(), name_.c_str()) != 0) throw_file_error(errno, "rename");
    committed_ = true;
    // The rename itself reaches the disk with the directory (held as a path only: opened to sync).
    const Descriptor dir(::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) throw_file_error(errno, "open directory");
    if (::fsync(dir.get()) != 0 && errno != EINVAL) throw_file_error(errno, "sync directory");
  }

 private:
  Descriptor dir_;
  std::string temporary_;
  std::string name_;
  Descriptor fd_;
  bool committed_ = false;
};

bool is_upload(std::string_view name) { return name.starts_with(kUploadPrefix); }

std::string etag_of(const struct stat& st) {
  return fmt::format("\"{:x}-{:x}-{:x}\"", st.st_ino, st.st_size,
                     static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL +
                         static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
}

// The names in the directory open as `fd` that `keep` accepts; `fd` is closed, also on failure.
template <typename Keep>
std::vector<std::string> directory_names(int fd, Keep keep) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    throw_file_error(error, "open directory");
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (keep(std::string_view(entry->d_name))) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

// Removes the hidden uploads in the directory `name` of `parent`.
void remove_uploads(int parent, const std::string& name) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw_file_error(errno, "open directory");
  // The listing closes the descriptor it reads: the removals go through a copy of it.
  const int listed = ::dup(fd);
  if (listed < 0) {
    const int error = errno;
    ::close(fd);
    throw_file_error(error, "open directory");
  }
  std::vector<std::string> uploads;
  try {
    uploads = directory_names(listed, [](std::string_view entry) { return is_upload(entry); });
  } catch (...) {
    ::close(fd);
    throw;
  }
  for (const std::string& upload : uploads) ::unlinkat(fd, upload.c_str(), 0);
  ::close(fd);
}

}  // namespace

void throw_file_error(int error, std::string_view what) {
  const std::string text = fmt::format("{}: {}", what, std::generic_category().message(error));
  switch (error) {
    case ENOENT: throw DavError(404, text);
    case ENOTDIR: throw DavError(409, text);
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:
    case EXDEV: throw DavError(403, text);
    case EEXIST: throw DavError(405, text);
    case ENOTEMPTY: throw DavError(409, text);
    case EISDIR: throw DavError(405, text);
    // A name longer than the file system holds: the client's to shorten.
    case ENAMETOOLONG: throw DavError(400, text);
    case ENOSPC:
    case EDQUOT: throw DavError(507, text);
    default: throw DavError(500, text);
  }
}

FilesystemProvider::FilesystemProvider(std::string root, bool read_only) : read_only_(read_only) {
  char buffer[PATH_MAX];
  if (::realpath(root.c_str(), buffer) == nullptr) {
    throw std::system_error(errno, std::generic_category(), fmt::format("Cannot open directory '{}'", root));
  }
  root_ = buffer;
  root_fd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd_ < 0) {
    throw std::system_error(errno, std::generic_category(), fmt::format("Cannot open directory '{}'", root));
  }
}

FilesystemProvider::~FilesystemProvider() {
  if (root_fd_ >= 0) ::close(root_fd_);
}

DavError FilesystemProvider::access_denied(std::string_view path, const Environ& environ) const {
  const std::string_view shown = environ.request_path.empty() ? path : std::string_view(environ.request_path);
  return DavError(403, fmt::format("Access to '{}' denied", shown));
}

void FilesystemProvider::confine(const std::string& candidate, std::string_view path, const Environ& environ) const {
  const std::string real = resolved_path(candidate);
  if (real != root_ && !(real.starts_with(root_) && (root_ == "/" || real[root_.size()] == '/'))) {
    throw access_denied(path, environ);
  }
}

std::string FilesystemProvider::resolve(std::string_view path, const Environ& environ) const {
  std::string_view inner = path;
  while (!inner.empty() && inner.front() == '/') inner.remove_prefix(1);
  while (!inner.empty() && inner.back() == '/') inner.remove_suffix(1);
  std::string candidate = inner.empty() ? root_ : root_ + "/" + std::string(inner);
  confine(candidate, path, environ);
  return candidate;
}

int FilesystemProvider::open_resolved(const std::string& candidate, int flags, std::string_view path,
                                      const Environ& environ) const {
  const std::string real = resolved_path(candidate);
  std::string relative;
  if (real == root_) {
    relative = ".";
  } else if (real.starts_with(root_) && real[root_.size()] == '/') {
    relative = real.substr(root_.size() + 1);
  } else {
    throw access_denied(path, environ);
  }
  const int fd = openat2_beneath(root_fd_, relative, static_cast<std::uint64_t>(flags));
  if (fd < 0 && (errno == EXDEV || errno == ELOOP)) throw access_denied(path, environ);
  return fd;
}

std::pair<int, std::string> FilesystemProvider::open_parent(const std::string& candidate, std::string_view path,
                                                            const Environ& environ) const {
  const std::size_t slash = candidate.rfind('/');
  if (candidate == root_ || slash == std::string::npos) throw DavError(403, "The root cannot be changed");
  const std::string parent = candidate.substr(0, slash);
  const int fd = open_resolved(parent.empty() ? std::string("/") : parent, O_PATH | O_DIRECTORY, path, environ);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) throw DavError(409, "The parent collection does not exist");
    throw_file_error(errno, "open parent");
  }
  return {fd, candidate.substr(slash + 1)};
}

std::optional<ResourceInfo> FilesystemProvider::info(std::string_view path, const Environ& environ) {
  const std::string candidate = resolve(path, environ);
  const Descriptor fd(open_resolved(candidate, O_PATH, path, environ));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw_file_error(errno, "open");
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) throw_file_error(errno, "stat");
  ResourceInfo info;
  info.collection = S_ISDIR(st.st_mode);
  info.size = info.collection ? 0 : static_cast<std::uint64_t>(st.st_size);
  info.modified = st.st_mtim.tv_sec;
  info.created = st.st_ctim.tv_sec;
  info.etag = etag_of(st);
  return info;
}

std::vector<std::string> FilesystemProvider::members(std::string_view path, const Environ& environ) {
  const std::string candidate = resolve(path, environ);
  const int fd = open_resolved(candidate, O_RDONLY | O_DIRECTORY, path, environ);
  if (fd < 0) throw_file_error(errno, "open directory");
  return directory_names(fd, [](std::string_view name) { return name != "." && name != ".." && !is_upload(name); });
}

std::unique_ptr<FileReader> FilesystemProvider::open_read(std::string_view path, const Environ& environ) {
  const std::string candidate = resolve(path, environ);
  Descriptor fd(open_resolved(candidate, O_RDONLY, path, environ));
  if (fd.get() < 0) throw_file_error(errno, "open");
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) throw_file_error(errno, "stat");
  if (!S_ISREG(st.st_mode)) throw DavError(403, "Not a regular file");
  return std::make_unique<FdReader>(fd.release());
}

std::unique_ptr<FileWriter> FilesystemProvider::open_write(std::string_view path, const Environ& environ) {
  // An existing file (or a link to one inside the root) is replaced where it really lies, so the
  // link stays a link.
  const std::string real = resolved_path(resolve(path, environ));
  auto [parent_fd, name] = open_parent(real, path, environ);
  Descriptor parent(parent_fd);
  if (is_upload(name)) throw DavError(403, "Names of unfinished uploads are reserved");
  struct stat old{};
  const bool replacing = ::fstatat(parent.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (!replacing && errno != ENOENT) throw_file_error(errno, "stat");
  if (replacing && S_ISDIR(old.st_mode)) throw_file_error(EISDIR, "open");
  if (replacing && !S_ISREG(old.st_mode)) throw DavError(403, "Not a regular file");
  const std::string temporary = std::string(kUploadPrefix) + kelm::utils::new_uuid4();
  Descriptor fd(::openat(parent.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw_file_error(errno, "create");
  // From here the writer owns the hidden file and removes it unless committed.
  const int fd_number = fd.get();
  auto writer = std::make_unique<ReplacingWriter>(parent.release(), temporary, name, fd.release());
  if (replacing) {
    // The new content keeps the old file's mode, and its owner where this process may give the
    // file away; where it may not, the file becomes this process's, as a copy of it would.
    if (::fchmod(fd_number, old.st_mode & 07777) != 0) throw_file_error(errno, "chmod");
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd_number, old.st_uid, old.st_gid) != 0 &&
        errno != EPERM) {
      throw_file_error(errno, "chown");
    }
  } else {
    file_created(fd_number);
  }
  return writer;
}

void FilesystemProvider::make_collection(std::string_view path, const Environ& environ) {
  const std::string candidate = resolve(path, environ);
  auto [parent_fd, name] = open_parent(candidate, path, environ);
  const Descriptor parent(parent_fd);
  if (::mkdirat(parent.get(), name.c_str(), 0777) != 0) throw_file_error(errno, "mkdir");
  const Descriptor fd(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throw_file_error(errno, "open new directory");
  collection_created(fd.get());
}

void FilesystemProvider::remove(std::string_view path, const Environ& environ) {
  const std::string candidate = resolve(path, environ);
  auto [parent_fd, name] = open_parent(candidate, path, environ);
  const Descriptor parent(parent_fd);
  struct stat st{};
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw_file_error(errno, "stat");
  if (::unlinkat(parent.get(), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0) return;
  // A collection that looks empty may still hold hidden uploads that a stopped process left; an
  // upload still running into it fails at its rename, as into any collection deleted meanwhile.
  if (errno != ENOTEMPTY || !S_ISDIR(st.st_mode)) throw_file_error(errno, "remove");
  remove_uploads(parent.get(), name);
  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) throw_file_error(errno, "remove");
}

bool FilesystemProvider::rename(std::string_view from, std::string_view to, const Environ& environ) {
  const std::string source = resolve(from, environ);
  const std::string target = resolve(to, environ);
  auto [from_fd, from_name] = open_parent(source, from, environ);
  const Descriptor from_parent(from_fd);
  auto [to_fd, to_name] = open_parent(target, to, environ);
  const Descriptor to_parent(to_fd);
  if (::renameat(from_parent.get(), from_name.c_str(), to_parent.get(), to_name.c_str()) != 0) {
    if (errno == EXDEV) return false;
    throw_file_error(errno, "rename");
  }
  return true;
}

}  // namespace vozarerid::webdav
