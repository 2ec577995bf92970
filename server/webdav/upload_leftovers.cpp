/*
 * Walks the directory tree of each share and deletes the files whose name begins with the upload
 * prefix and whose last write lies before the given start time. Both conditions must hold, since
 * the name alone would also match an upload that is still running. A failed deletion is logged and
 * the walk goes on.
 */
#include "server/webdav/upload_leftovers.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "common/logging/logger.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/webdav/engine/filesystem_provider.hpp"

namespace vozarerid::webdav {
namespace {

namespace fs = std::filesystem;

kelm::logging::KELMLogger& leftovers_log() { return kelm::logging::get_logger("vozarerid.webdav"); }

// A path that has vanished since it was listed, or a directory, counts as not old and is left
// alone. The comparison is strict: 100 s and 500000000 ns make 100.5, which is before 101 but not
// before 100.5.
bool last_written_before(const fs::path& path, double time) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return false;
  return static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9 < time;
}

}  // namespace

void remove_upload_leftovers(const std::vector<ShareSpec>& shares, double started) {
  for (const ShareSpec& share : shares) {
    const fs::path root = kelm::utils::fixed_path(share.directory);
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
      // A share directory that does not exist holds no leftovers, so it is passed over without a
      // warning.
      if (ec != std::errc::no_such_file_or_directory) {
        leftovers_log().warning("Failed to look for unfinished uploads in '{}': {}", root.string(), ec.message());
      }
      continue;
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) {
        leftovers_log().warning("Failed to look for unfinished uploads in '{}': {}", root.string(), ec.message());
        break;
      }
      const fs::path& path = it->path();
      if (!path.filename().string().starts_with(kUploadPrefix) || !last_written_before(path, started)) continue;
      std::error_code removed;
      fs::remove(path, removed);
      if (removed) {
        leftovers_log().error("Failed to delete the unfinished upload '{}': {}", path.string(), removed.message());
      } else {
        leftovers_log().notice("Removed the unfinished upload '{}' of a stopped process", path.string());
      }
    }
  }
}

}  // namespace vozarerid::webdav
