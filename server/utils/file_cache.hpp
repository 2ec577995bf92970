#pragma once
// A cache of small text files (templates) that reads a file again only when its modification
// time changed. All calls are serialised by the cache's lock, file reads included.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vozarerid::utils {

struct FileCacheEntry {
  std::filesystem::path path;
  std::filesystem::file_time_type mtime;
  std::string content;
};

class FileCache {
 public:
  FileCache() = default;
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  // The file's text, or no value when the file does not exist. The cached text is returned while
  // the file's modification time is the one it was read with. Other file-system errors are
  // passed on as std::filesystem::filesystem_error.
  std::optional<std::string> get_file_content(const std::filesystem::path& file_path);

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, FileCacheEntry> entries_;
};

}  // namespace vozarerid::utils
