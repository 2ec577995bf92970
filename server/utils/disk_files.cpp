/*
 * Turns the block counts of a file system into byte figures and a used fraction, and hands MD5
 * digests to the shared file hash. The arithmetic is apart from the system call, so it can be
 * checked with fixed numbers.
 */
#include "server/utils/disk_files.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <system_error>

#include "common/utils/file_hash.hpp"

namespace vozarerid::utils {

kelm::types::Map DiskUsage::as_dict() const {
  return kelm::types::Map{{"capacity", capacity}, {"available", available}, {"used", used}, {"usage", usage}};
}

DiskUsage disk_usage_from_blocks(std::uint64_t block_size, std::uint64_t total_blocks, std::uint64_t available_blocks) {
  DiskUsage result;
  result.capacity = block_size * total_blocks;
  result.available = block_size * available_blocks;
  // Blocks reserved for privileged users count as used. More available than total blocks gives 0
  // instead of wrapping around.
  const std::uint64_t used_blocks = total_blocks >= available_blocks ? total_blocks - available_blocks : 0;
  result.used = block_size * used_blocks;
  result.usage = total_blocks == 0 ? 0.0 : static_cast<double>(used_blocks) / static_cast<double>(total_blocks);
  return result;
}

DiskUsage get_disk_usage(const std::filesystem::path& path) {
  // The struct keyword is needed because the function has the same name.
  struct statvfs stats {};
  if (::statvfs(path.c_str(), &stats) != 0) {
    throw std::filesystem::filesystem_error("Failed to get disk usage", path,
                                            std::error_code(errno, std::generic_category()));
  }
  return disk_usage_from_blocks(stats.f_bsize, stats.f_blocks, stats.f_bavail);
}

std::string get_file_md5sum(const std::filesystem::path& file_path) {
  return kelm::utils::compute_file_hash(file_path, "md5");
}

}  // namespace vozarerid::utils
