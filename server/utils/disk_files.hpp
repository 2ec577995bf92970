#pragma once
// Disk usage of a file system and digests of files, as the depot methods report them.
// File-system errors are passed on as std::filesystem::filesystem_error.

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/types/value.hpp"

namespace vozarerid::utils {

struct DiskUsage {
  std::uint64_t capacity = 0;   // bytes
  std::uint64_t available = 0;  // bytes available to unprivileged users
  std::uint64_t used = 0;       // bytes
  double usage = 0;             // the used fraction, 0 to 1

  // {"capacity", "available", "used", "usage"}.
  kelm::types::Map as_dict() const;
  bool operator==(const DiskUsage&) const = default;
};

// The usage from a file system's statistics: `block_size` (f_bsize), `total_blocks` and
// `available_blocks` (those available to unprivileged users). An empty file system (no blocks)
// has usage 0.
DiskUsage disk_usage_from_blocks(std::uint64_t block_size, std::uint64_t total_blocks, std::uint64_t available_blocks);

// The usage of the file system that holds `path`.
DiskUsage get_disk_usage(const std::filesystem::path& path);

// The MD5 digest of the file as 32 lower-case hex digits, read in blocks.
std::string get_file_md5sum(const std::filesystem::path& file_path);

}  // namespace vozarerid::utils
