#pragma once
// A cache of small text files (templates) that reads a file again only when its modification
// time changed, and parses a template file once per text it read. The modification time is looked
// up outside the cache's lock: every boot of every pool thread asks for it. Lookups of the cache,
// file reads and parses are serialised by the lock.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace kelm::utils {
class ParsedTemplate;
}

namespace vozarerid::utils {

struct FileCacheEntry {
  std::filesystem::path path;
  std::filesystem::file_time_type mtime;
  std::string content;
  // The content parsed as a template, once asked for.
  std::shared_ptr<const kelm::utils::ParsedTemplate> parsed = nullptr;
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
  // The file's text parsed as a template (common/utils/jinja_template.hpp), or null when the file
  // does not exist; parsed again only when the text was read again. A template that does not
  // parse fails with the parser's error.
  std::shared_ptr<const kelm::utils::ParsedTemplate> get_template(const std::filesystem::path& file_path);

 private:
  // The entry of the file's text as of `mtime`, read when the cached one is of another time.
  // Called under the lock.
  FileCacheEntry& current(const std::filesystem::path& file_path, std::filesystem::file_time_type mtime);

  std::mutex mutex_;
  // By the path's text.
  std::unordered_map<std::string, FileCacheEntry> entries_;
};

}  // namespace vozarerid::utils
