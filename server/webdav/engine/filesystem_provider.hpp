#pragma once
// A provider over a directory of the local file system. A resource path becomes a file path below
// the root directory (`resolve`); symbolic links are followed only while their targets stay below
// the root. Every file is then opened by its fully resolved path relative to a descriptor of the
// root with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), so that a link swapped in after the
// check fails the request instead of leading out of the root.

#include <string>
#include <string_view>

#include "server/webdav/engine/dav_provider.hpp"

namespace vozarerid::webdav {

// Files are written under a hidden name beginning with this and renamed into place when complete;
// listings leave such names out, and they cannot be written to.
inline constexpr std::string_view kUploadPrefix = ".~upload-";

class FilesystemProvider : public DavProvider {
 public:
  // Fails with std::system_error when `root` cannot be opened as a directory.
  FilesystemProvider(std::string root, bool read_only);
  ~FilesystemProvider() override;
  FilesystemProvider(const FilesystemProvider&) = delete;
  FilesystemProvider& operator=(const FilesystemProvider&) = delete;

  // The root with every link in it resolved.
  const std::string& root() const { return root_; }

  // The file path of a resource path: the root joined with the path, as text with "/"
  // separators, its links not resolved. Fails with DavError 403 "Access to '<path>' denied" when
  // the path, its links resolved, lies outside the root.
  virtual std::string resolve(std::string_view path, const Environ& environ) const;

  bool read_only() const override { return read_only_; }
  std::optional<ResourceInfo> info(std::string_view path, const Environ& environ) override;
  std::vector<std::string> members(std::string_view path, const Environ& environ) override;
  std::unique_ptr<FileReader> open_read(std::string_view path, const Environ& environ) override;
  std::unique_ptr<FileWriter> open_write(std::string_view path, const Environ& environ) override;
  void make_collection(std::string_view path, const Environ& environ) override;
  void remove(std::string_view path, const Environ& environ) override;
  bool rename(std::string_view from, std::string_view to, const Environ& environ) override;

 protected:
  // Called with the descriptor of a file that a write has just created.
  virtual void file_created(int fd) const { (void)fd; }
  // Called with the descriptor of a collection just made.
  virtual void collection_created(int fd) const { (void)fd; }

  // `candidate` (an absolute path) checked to lie inside the root once its links are resolved.
  void confine(const std::string& candidate, std::string_view path, const Environ& environ) const;
  // The error of a path that leaves the root.
  DavError access_denied(std::string_view path, const Environ& environ) const;

 private:
  // A descriptor of the fully resolved `candidate` opened beneath the root; -1 with errno ENOENT
  // when nothing is there.
  int open_resolved(const std::string& candidate, int flags, std::string_view path, const Environ& environ) const;
  // The parent directory of `candidate` (opened as a directory) and the last name.
  std::pair<int, std::string> open_parent(const std::string& candidate, std::string_view path,
                                          const Environ& environ) const;

  std::string root_;
  int root_fd_ = -1;
  bool read_only_;
};

// The status that a failed file-system call answers with: 404, 403, 405, 409, 507 or 500.
[[noreturn]] void throw_file_error(int error, std::string_view what);

}  // namespace vozarerid::webdav
