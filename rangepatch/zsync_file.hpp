#pragma once
// zsync control files in the published format: a header of "Key: value" lines, an empty line,
// then per block its rolling checksum (the last `rsum_bytes` of the big-endian a,b pair) and the
// first `checksum_bytes` of its MD4 digest. The last block is checksummed padded with zeros to
// the block size.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "rangepatch/md4.hpp"

namespace kelm::rangepatch {

// A control file that cannot be read: "Invalid zsync control file: <detail>".
class ZsyncFileError : public exceptions::ValueError {
 public:
  using exceptions::ValueError::ValueError;
};

struct BlockInfo {
  std::uint64_t block_id = 0;
  std::uint64_t offset = 0;
  // Bytes of the file in this block; only the last block is shorter than the block size.
  std::uint32_t size = 0;
  // Kept to the control file's rsum_bytes (the low bytes of (a << 16) | b).
  std::uint32_t rsum = 0;
  // The first checksum_bytes of the MD4 digest, the rest zero.
  Md4::Digest checksum{};

  bool operator==(const BlockInfo&) const = default;
};

struct ZsyncFileInfo {
  std::string zsync = "0.6.2";
  std::string filename;
  std::string url;
  // Seconds since the epoch.
  std::optional<std::int64_t> mtime;
  // 40 lower-case hexadecimal digits, empty when the file has none.
  std::string sha1;
  std::uint64_t length = 0;
  std::uint32_t block_size = 2048;
  int seq_matches = 1;
  int rsum_bytes = 4;
  int checksum_bytes = 16;
  std::vector<BlockInfo> block_info;

  std::uint64_t block_count() const { return length / block_size + (length % block_size != 0 ? 1 : 0); }
  bool operator==(const ZsyncFileInfo&) const = default;
};

// One header line "key: value" split at its first ':', both sides trimmed of blanks; no value for a
// line without ':'.
std::optional<std::pair<std::string_view, std::string_view>> split_zsync_header_line(std::string_view line);
// Whether a header key names the modification time: written "MTime", read in any letter case.
bool is_zsync_mtime_key(std::string_view key);

// The header lines up to and including the empty line that ends them.
std::string format_zsync_header(const ZsyncFileInfo& info);
// The checksum bytes of one block as the control file stores them.
void append_block_sums(std::string& out, std::uint32_t rsum, const Md4::Digest& checksum, int rsum_bytes,
                       int checksum_bytes);

// Reads a whole control file; ZsyncFileError when it is not one.
ZsyncFileInfo parse_zsync_file(std::string_view data);
ZsyncFileInfo read_zsync_file(const std::filesystem::path& zsync_file);
// Replaces `zsync_file` as a whole, so a reader never sees half a control file.
void write_zsync_file(const ZsyncFileInfo& zsync_info, const std::filesystem::path& zsync_file);

// "Tue, 15 Dec 2026 17:04:05 +0000" and back; no value for a text that is no such time.
std::string format_http_time(std::int64_t seconds);
std::optional<std::int64_t> parse_http_time(std::string_view text);

}  // namespace kelm::rangepatch
