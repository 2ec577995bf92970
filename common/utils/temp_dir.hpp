#pragma once
// Scratch directories that exist for one scope: made with a new unique name and owner-only
// access, removed with all their contents when the owning object goes, normally or by an error.

#include <filesystem>
#include <optional>
#include <utility>

namespace kelm::utils {

class TempDir {
 public:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Removes the directory and everything in it; a failure is logged, never thrown.
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  void remove() noexcept;
  std::filesystem::path path_;
};

// A new scratch directory inside `base`, by default the system's scratch base (kKelmTmpDir below
// the fixed-path root). A missing base is created with its parents; when that is refused for
// lack of permission, the process's temporary directory (TMPDIR, else /tmp) is used instead.
// Other failures throw std::filesystem::filesystem_error.
TempDir make_temp_dir(std::optional<std::filesystem::path> base = std::nullopt);

}  // namespace kelm::utils
