/*
 * Creates uniquely named directories and deletes them when their owner goes. make_temp_dir settles
 * on a base, lets mkdtemp create the directory and hands the path to a TempDir, whose destructor
 * and move assignment both go through remove(). An empty path means that nothing is owned, the
 * state in which a move leaves its source.
 */
#include "common/utils/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "common/logging/logger.hpp"
#include "common/utils/fixed_paths.hpp"

namespace kelm::utils {

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The directory held so far must go before path_ is overwritten, as nothing else remembers it.
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code error;
  // Filesystem errors come back in `error`; an exception leaving this noexcept function would end
  // the process.
  std::filesystem::remove_all(path_, error);
  if (error) {
    // Logging never throws: its failures go to the log's own error routine.
    logging::logger().warning("Failed to remove temporary directory {}: {}", path_.string(), error.message());
  }
  path_.clear();
}

TempDir make_temp_dir(std::optional<std::filesystem::path> base) {
  std::filesystem::path dir = base ? *base : std::filesystem::path(fixed_path(paths::kKelmTmpDir));
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    // Only a refusal leads to the fallback; a plain file in the way of the base, for example,
    // throws.
    if (error != std::errc::permission_denied && error != std::errc::operation_not_permitted) {
      throw std::filesystem::filesystem_error("Failed to create temporary directory base", dir, error);
    }
    logging::logger().info("Failed to create temporary directory at {}, falling back to default: {}", dir.string(),
                           error.message());
    dir = std::filesystem::temp_directory_path();
  }

  // mkdtemp picks the unique name and creates the directory with mode 0700 in one step.
  std::string pattern = (dir / "tmpXXXXXX").string();
  // mkdtemp writes the chosen name over the six X characters, so it needs a writable,
  // null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    throw std::filesystem::filesystem_error("Failed to create temporary directory", dir,
                                            std::error_code(errno, std::generic_category()));
  }
  return TempDir(std::filesystem::path(buffer.data()));
}

}  // namespace kelm::utils
