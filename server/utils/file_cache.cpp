#include "server/utils/file_cache.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace vozarerid::utils {

std::optional<std::string> FileCache::get_file_content(const std::filesystem::path& file_path) {
  std::lock_guard lock(mutex_);
  std::error_code error;
  const auto mtime = std::filesystem::last_write_time(file_path, error);
  if (error == std::errc::no_such_file_or_directory) return std::nullopt;
  if (error) throw std::filesystem::filesystem_error("Failed to read modification time", file_path, error);

  if (auto it = entries_.find(file_path); it != entries_.end() && it->second.mtime == mtime) return it->second.content;

  std::ifstream file(file_path, std::ios::binary);
  if (!file) {
    throw std::filesystem::filesystem_error("Failed to read file", file_path,
                                            std::error_code(errno, std::generic_category()));
  }
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) {
    throw std::filesystem::filesystem_error("Failed to read file", file_path,
                                            std::error_code(errno, std::generic_category()));
  }
  entries_.insert_or_assign(file_path, FileCacheEntry{file_path, mtime, content});
  return content;
}

}  // namespace vozarerid::utils
