/*
 * Writes the files that accompany a package: a list of a directory's contents, an MD5 digest and a
 * zsync file. For the list, the tree is walked first, giving one line per entry, and the text is
 * written in one go at the end. An entry that cannot be processed is logged and skipped, but a
 * directory that cannot be opened or a failed write ends the whole list with an error. The digest
 * and zsync functions share one rule for naming their target and return its path.
 */
#include "common/package/side_files.hpp"

#include <fmt/format.h>

#include <exception>
#include <stdexcept>
#include <vector>

#include "common/config/atomic_file.hpp"
#include "common/logging/logger.hpp"
#include "rangepatch/zsync.hpp"

namespace kelm::package {
namespace {

namespace fs = std::filesystem;

logging::KELMLogger& side_file_log() { return logging::get_logger("kelm.package"); }

constexpr std::size_t kMd5BlockSize = 524288;

// A link whose target is gone is no directory, so it reaches fs::file_size, which throws; the
// caller logs that and goes on.
std::string content_line(const fs::path& entry, const fs::path& relative) {
  // Links are followed: a link to a directory is a directory, a link to a file that file.
  if (fs::is_directory(entry)) {
    side_file_log().trace("Processing '{}' as directory", entry.string());
    return package_content_line(true, relative.generic_string());
  }
  side_file_log().trace("Processing '{}' as file", entry.string());
  const std::uintmax_t size = fs::file_size(entry);
  return package_content_line(false, relative.generic_string(), size, md5sum(entry));
}

// Top-down: a directory's entries in listing order, then the entries of its subdirectories.
void list_directory(const fs::path& base_dir, const fs::path& directory, const fs::path& list_file,
                    std::vector<std::string>& lines) {
  std::vector<fs::path> subdirectories;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    // The list must not describe itself. Comparing paths works because both begin with the same
    // normalized directory.
    if (entry.path() == list_file) continue;
    try {
      lines.push_back(content_line(entry.path(), entry.path().lexically_relative(base_dir)));
      // A linked directory gets its line but is not entered, so a link to a parent directory
      // cannot cause endless recursion.
      if (entry.is_directory() && !entry.is_symlink()) subdirectories.push_back(entry.path());
    } catch (const std::exception&) {
      side_file_log().exception("Failed to process '{}'", entry.path().string());
    }
  }
  for (const fs::path& subdirectory : subdirectories) list_directory(base_dir, subdirectory, list_file, lines);
}

// A given name is used as it stands. Otherwise the suffix is added after the existing extension:
// "p_1.0-1.kelm" becomes "p_1.0-1.kelm.md5".
fs::path side_file_path(const fs::path& package_path, const std::optional<fs::path>& filename, const char* suffix) {
  if (filename) return *filename;
  fs::path path = package_path;
  path += suffix;
  return path;
}

}  // namespace

std::string md5sum(const fs::path& path, const utils::ByteProgressCallback& progress_callback) {
  return utils::compute_file_hash(path, "md5", progress_callback, kMd5BlockSize);
}

std::string package_content_line(bool directory, std::string_view relative_path, std::uintmax_t size,
                                 std::string_view md5) {
  std::string quoted = "'";
  for (char c : relative_path) {
    if (c == '\'') quoted += '\\';
    quoted += c;
  }
  quoted += "'";
  // The digest column stays empty for a directory, so its line ends with a space after the 0.
  if (directory) return fmt::format("d {} 0 ", quoted);
  return fmt::format("f {} {} {}", quoted, size, md5);
}

fs::path create_package_content_file(const fs::path& base_dir) {
  fs::path directory = base_dir.lexically_normal();
  // A trailing separator leaves an empty last component: "x/p/" is cut to "x/p", so that the list
  // is named "p.files" and not ".files".
  if (directory.filename().empty()) directory = directory.parent_path();
  const fs::path list_file = directory / (directory.filename().string() + ".files");
  try {
    // A missing file is no error here. With the old list removed first, a failure later on leaves
    // no outdated list behind.
    fs::remove(list_file);
    side_file_log().info("Creating package content file {}", list_file.string());
    std::vector<std::string> lines;
    list_directory(directory, directory, list_file, lines);
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Line breaks stand between lines only; the last line has none, and an empty directory gives
      // an empty file.
      if (i > 0) text += '\n';
      text += lines[i];
    }
    config::write_file_atomically(list_file, text);
  } catch (const std::exception& error) {
    side_file_log().exception("Failed to create package content file of directory '{}'", base_dir.string());
    throw std::runtime_error(
        fmt::format("Failed to create package content file of directory '{}': {}", base_dir.string(), error.what()));
  }
  return list_file;
}

fs::path create_package_md5_file(const fs::path& package_path, const std::optional<fs::path>& filename,
                                 const utils::ByteProgressCallback& progress_callback) {
  const fs::path target = side_file_path(package_path, filename, ".md5");
  // The file holds the bare digest, without a file name or line break.
  config::write_file_atomically(target, md5sum(package_path, progress_callback));
  return target;
}

fs::path create_package_zsync_file(const fs::path& package_path, const std::optional<fs::path>& filename,
                                   const utils::ByteProgressCallback& progress_callback) {
  const fs::path target = side_file_path(package_path, filename, ".zsync");
  rangepatch::create_zsync_file(package_path, target, true, progress_callback);
  return target;
}

}  // namespace kelm::package
