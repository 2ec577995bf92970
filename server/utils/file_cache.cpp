/*
 * Serves file texts and parsed templates from a map keyed by path, checked against the
 * modification time on each request. Both public methods take the time first, then lock and let
 * one helper find or read the entry. A reread replaces the whole entry, which also drops its
 * parsed template.
 */
#include "server/utils/file_cache.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/utils/jinja_template.hpp"

namespace vozarerid::utils {

namespace {

// None when the file does not exist.
std::optional<std::filesystem::file_time_type> modification_time(const std::filesystem::path& file_path) {
  std::error_code error;
  const auto mtime = std::filesystem::last_write_time(file_path, error);
  if (error == std::errc::no_such_file_or_directory) return std::nullopt;
  if (error) throw std::filesystem::filesystem_error("Failed to read modification time", file_path, error);
  return mtime;
}

}  // namespace

FileCacheEntry& FileCache::current(const std::filesystem::path& file_path, std::filesystem::file_time_type mtime) {
  // Any difference counts, so a file set back to an older time is read again too.
  if (auto it = entries_.find(file_path.native()); it != entries_.end() && it->second.mtime == mtime) return it->second;

  std::ifstream file(file_path, std::ios::binary);
  // A file deleted since its time was taken ends here as an error, not as "no value".
  if (!file) {
    throw std::filesystem::filesystem_error("Failed to read file", file_path,
                                            std::error_code(errno, std::generic_category()));
  }
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) {
    throw std::filesystem::filesystem_error("Failed to read file", file_path,
                                            std::error_code(errno, std::generic_category()));
  }
  // Read after the time was taken: the text is at least as new as the time it is kept with.
  return entries_.insert_or_assign(file_path.native(), FileCacheEntry{file_path, mtime, std::move(content)}).first->second;
}

std::optional<std::string> FileCache::get_file_content(const std::filesystem::path& file_path) {
  const auto mtime = modification_time(file_path);
  if (!mtime) return std::nullopt;
  std::lock_guard lock(mutex_);
  // The text is copied while the lock is held, as another thread may replace the entry afterwards.
  return current(file_path, *mtime).content;
}

std::shared_ptr<const kelm::utils::ParsedTemplate> FileCache::get_template(const std::filesystem::path& file_path) {
  const auto mtime = modification_time(file_path);
  if (!mtime) return nullptr;
  std::lock_guard lock(mutex_);
  FileCacheEntry& entry = current(file_path, *mtime);
  // If parsing throws, the pointer stays null and the next request parses again.
  if (!entry.parsed) entry.parsed = std::make_shared<const kelm::utils::ParsedTemplate>(entry.content);
  // Shared ownership keeps a template usable after its entry was replaced.
  return entry.parsed;
}

}  // namespace vozarerid::utils
