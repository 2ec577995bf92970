/*
 * Describes a file as a list of fixed-size blocks, each with a cheap rolling sum and an MD4
 * digest, and finds those blocks again in local files. The creating functions read the file once
 * through scan_blocks and shorten the checksums when the final length is known.
 * get_patch_instructions slides over the local files, looks the rolling sum up in BlockIndex,
 * confirms with MD4 and turns the hits into copy instructions; blocks not found become remote
 * ones. Both sides must pad the last block with zeros and shorten checksums to the same lengths,
 * or blocks would not match.
 */
#include "rangepatch/zsync.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/config/atomic_file.hpp"
#include "common/utils/file_hash.hpp"

namespace kelm::rangepatch {
namespace {

// Also the distance between progress reports in get_patch_instructions and the smallest buffer of
// Window.
constexpr std::size_t kReadBufferSize = 1 << 20;

[[noreturn]] void file_error(const char* what, const std::filesystem::path& path) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// A file opened for reading; reads fill the buffer unless the file ends first.
class InputFile {
 public:
  explicit InputFile(const std::filesystem::path& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) file_error("Failed to open file", path);
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  ~InputFile() { ::close(fd_); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  struct stat status() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) file_error("Failed to read file status", path_);
    return st;
  }

  // scan_blocks and Window both take a count below the requested size as the end of the file, so
  // short reads must be continued here.
  std::size_t read_full(unsigned char* buffer, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
      const ssize_t n = ::read(fd_, buffer + filled, size - filled);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        file_error("Failed to read file", path_);
      }
      filled += static_cast<std::size_t>(n);
    }
    return filled;
  }

 private:
  std::filesystem::path path_;
  int fd_;
};

std::uint32_t keep_bytes(std::uint32_t value, int num_bytes) {
  // Keeps the low bytes: 0x12345678 with 2 gives 0x5678. Four bytes are a case of their own
  // because shifting a 32-bit value by 32 is undefined.
  return num_bytes >= 4 ? value : value & ((1u << (8 * num_bytes)) - 1);
}

std::uint32_t full_rsum(const unsigned char* data, std::size_t size) {
  // Sums modulo 2^32 keep their low 16 bits right, which is all the checksum uses.
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  for (std::size_t i = 0; i < size; ++i) {
    a += data[i];
    // The first byte weighs size, the last 1. For the bytes 1, 2, 3: a = 6 and b = 3*1 + 2*2 + 1*3
    // = 10, packed as 0x0006000a.
    b += static_cast<std::uint32_t>(size - i) * data[i];
  }
  return ((a & 0xffff) << 16) | (b & 0xffff);
}

// Reads `file` once: `each_block(offset, size, block)` sees every block, the last one padded with
// zeros to the block size, and the SHA-1 of the whole file is returned. Returns the bytes read.
template <typename EachBlock>
std::uint64_t scan_blocks(InputFile& input, std::uint64_t expected_size, std::uint32_t block_size,
                          utils::Sha1Digest* sha1, const ProgressCallback& progress_callback, EachBlock each_block) {
  // The largest multiple of the block size within 1 MiB, or one block if that is larger: 3000
  // gives 349 * 3000 = 1047000. A full buffer then ends on a block boundary.
  const std::size_t buffer_size = std::max<std::size_t>(block_size, kReadBufferSize / block_size * block_size);
  std::vector<unsigned char> buffer(buffer_size);
  std::uint64_t offset = 0;
  if (progress_callback) progress_callback(0, expected_size);
  for (;;) {
    const std::size_t got = input.read_full(buffer.data(), buffer.size());
    if (got == 0) break;
    if (sha1 != nullptr) sha1->update(buffer.data(), got);
    std::size_t position = 0;
    for (; position + block_size <= got; position += block_size) {
      each_block(offset + position, block_size, buffer.data() + position);
    }
    // The padding overwrites what an earlier read left behind the tail; it fits because the buffer
    // is a multiple of the block size. The callback gets the real length but a full block of data.
    if (position < got) {
      // Only at the end of the file is a read shorter than the buffer.
      std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(got),
                buffer.begin() + static_cast<std::ptrdiff_t>(position + block_size), 0);
      each_block(offset + position, static_cast<std::uint32_t>(got - position), buffer.data() + position);
    }
    offset += got;
    // The total is raised to the offset if the file has grown since its size was taken.
    if (progress_callback) progress_callback(offset, std::max(offset, expected_size));
    if (got < buffer.size()) break;
  }
  return offset;
}

// seq_matches is how many neighbouring blocks must match together; the other two are the bytes
// kept of each rolling sum and MD4 digest.
struct HashLengths {
  int seq_matches;
  int rsum_bytes;
  int checksum_bytes;
};

// Shortened checksums keep the chance of a false block match negligible for the file's size.
HashLengths hash_lengths(bool legacy_mode, std::uint64_t length, std::uint32_t block_size) {
  if (legacy_mode) return {1, 4, 16};
  const double log_length = std::log2(static_cast<double>(std::max<std::uint64_t>(length, 2)));
  const double log_blocks = std::log2(1.0 + static_cast<double>(length / block_size));
  // A file of a single block has no neighbour to confirm it.
  const int seq_matches = length > block_size ? 2 : 1;
  // For 1000000 bytes in blocks of 2048, log_length is about 19.9 and log_blocks 8.9: the rolling
  // sum needs 22.3 / 16, rounded up to 2 bytes, and the checksum 48.9 / 16, rounded up to 4.
  int rsum_bytes = static_cast<int>(std::ceil((log_length + std::log2(block_size) - 8.6) / seq_matches / 8));
  rsum_bytes = std::clamp(rsum_bytes, 2, 4);
  int checksum_bytes = static_cast<int>(std::ceil((20 + log_length + log_blocks) / seq_matches / 8));
  // Even with two blocks in a row, one checksum alone must hold 20 bits more than log_blocks.
  checksum_bytes = std::max(checksum_bytes, static_cast<int>(std::ceil((20 + log_blocks) / 8)));
  checksum_bytes = std::clamp(checksum_bytes, 3, 16);
  return {seq_matches, rsum_bytes, checksum_bytes};
}

Md4::Digest truncated(const Md4::Digest& digest, int checksum_bytes) {
  Md4::Digest result{};
  std::copy_n(digest.begin(), checksum_bytes, result.begin());
  return result;
}

}  // namespace

std::string_view version() { return "1.0.0"; }

std::uint32_t calc_block_size(std::uint64_t file_size) { return file_size < 100000000 ? 2048 : 4096; }

std::vector<unsigned char> md4(std::span<const unsigned char> block, int num_bytes) {
  const Md4::Digest digest = Md4::digest(block);
  return {digest.begin(), digest.begin() + std::clamp(num_bytes, 0, 16)};
}

std::uint32_t rsum(std::span<const unsigned char> block, int num_bytes) {
  return keep_bytes(full_rsum(block.data(), block.size()), num_bytes);
}

std::uint32_t update_rsum(std::uint32_t rsum, unsigned char old_char, unsigned char new_char, std::uint32_t block_size) {
  // Moves the block one byte on. From 1, 2, 3 to 2, 3, 4: a = 6 + 4 - 1 = 9 and b = 10 + 9 - 3*1 =
  // 16. b needs the new a, and rsum must be unshortened, since a sits in its high half.
  const auto a = static_cast<std::uint16_t>((rsum >> 16) + new_char - old_char);
  const auto b = static_cast<std::uint16_t>((rsum & 0xffff) + a - block_size * old_char);
  return (static_cast<std::uint32_t>(a) << 16) | b;
}

std::vector<BlockInfo> calc_block_infos(const std::filesystem::path& file, std::uint32_t block_size, int rsum_bytes,
                                        int checksum_bytes, const ProgressCallback& progress_callback) {
  if (block_size == 0) throw exceptions::ValueError("Block size must be positive");
  InputFile input(file);
  const auto size = static_cast<std::uint64_t>(input.status().st_size);
  std::vector<BlockInfo> blocks;
  // Rounded up: 5000 bytes in blocks of 2048 make 3 blocks, the last holding 904.
  blocks.reserve(static_cast<std::size_t>((size + block_size - 1) / block_size));
  scan_blocks(input, size, block_size, nullptr, progress_callback,
              [&](std::uint64_t offset, std::uint32_t length, const unsigned char* data) {
                BlockInfo block;
                block.block_id = offset / block_size;
                block.offset = offset;
                block.size = length;
                // Summed over block_size, not length: data is already padded with zeros.
                block.rsum = keep_bytes(full_rsum(data, block_size), rsum_bytes);
                block.checksum = truncated(Md4::digest({data, block_size}), checksum_bytes);
                blocks.push_back(block);
              });
  return blocks;
}

namespace {

// The header fields of `file` once its length is known from reading it.
ZsyncFileInfo describe_file(const std::filesystem::path& file, const struct stat& st, std::uint64_t length,
                            bool legacy_mode) {
  ZsyncFileInfo info;
  info.filename = file.filename().string();
  info.url = info.filename;
  info.mtime = static_cast<std::int64_t>(st.st_mtime);
  info.length = length;
  info.block_size = calc_block_size(length);
  const HashLengths lengths = hash_lengths(legacy_mode, length, info.block_size);
  info.seq_matches = lengths.seq_matches;
  info.rsum_bytes = lengths.rsum_bytes;
  info.checksum_bytes = lengths.checksum_bytes;
  return info;
}

}  // namespace

ZsyncFileInfo create_zsync_info(const std::filesystem::path& file, bool legacy_mode,
                                const ProgressCallback& progress_callback) {
  InputFile input(file);
  const struct stat st = input.status();
  // The block size follows the size found now; the length is what was read.
  ZsyncFileInfo info = describe_file(file, st, static_cast<std::uint64_t>(st.st_size), legacy_mode);
  const std::uint32_t block_size = info.block_size;
  utils::Sha1Digest sha1;
  std::vector<BlockInfo> blocks;
  const std::uint64_t length = scan_blocks(
      input, info.length, block_size, &sha1, progress_callback,
      [&](std::uint64_t offset, std::uint32_t size, const unsigned char* data) {
        blocks.push_back({offset / block_size, offset, size, full_rsum(data, block_size), Md4::digest({data, block_size})});
      });
  info = describe_file(file, st, length, legacy_mode);
  // The length read may fall on the other side of the 100000000-byte limit of calc_block_size, but
  // the blocks were cut with the earlier size.
  info.block_size = block_size;
  for (BlockInfo& block : blocks) {
    block.rsum = keep_bytes(block.rsum, info.rsum_bytes);
    block.checksum = truncated(block.checksum, info.checksum_bytes);
  }
  info.block_info = std::move(blocks);
  info.sha1 = sha1.hexdigest();
  return info;
}

void create_zsync_file(const std::filesystem::path& file, const std::filesystem::path& zsync_file, bool legacy_mode,
                       const ProgressCallback& progress_callback) {
  InputFile input(file);
  const struct stat st = input.status();
  const std::uint32_t block_size = calc_block_size(static_cast<std::uint64_t>(st.st_size));
  utils::Sha1Digest sha1;
  // Full checksums, 20 bytes a block; shortened once the final length fixes the hash lengths.
  std::string sums;
  sums.reserve(static_cast<std::size_t>((static_cast<std::uint64_t>(st.st_size) / block_size + 1) * 20));
  const std::uint64_t length =
      scan_blocks(input, static_cast<std::uint64_t>(st.st_size), block_size, &sha1, progress_callback,
                  [&](std::uint64_t, std::uint32_t, const unsigned char* data) {
                    append_block_sums(sums, full_rsum(data, block_size), Md4::digest({data, block_size}), 4, 16);
                  });
  ZsyncFileInfo info = describe_file(file, st, length, legacy_mode);
  info.block_size = block_size;
  info.sha1 = sha1.hexdigest();
  std::string data = format_zsync_header(info);
  if (info.rsum_bytes == 4 && info.checksum_bytes == 16) {
    data += sums;
  } else {
    data.reserve(data.size() + sums.size());
    for (std::size_t at = 0; at < sums.size(); at += 20) {
      // The low bytes of the sum stand last in its four: with rsum_bytes 2 and checksum_bytes 4,
      // bytes 2 to 7 of each 20-byte record are kept.
      data.append(sums, at + 4 - static_cast<std::size_t>(info.rsum_bytes), static_cast<std::size_t>(info.rsum_bytes));
      data.append(sums, at + 4, static_cast<std::size_t>(info.checksum_bytes));
    }
  }
  // Nothing is written before this, so a failed read leaves an existing zsync_file as it was.
  config::write_file_atomically(zsync_file, data);
}

namespace {

// Block lookup by rolling checksum, with a bitmap in front so that most positions of a local file
// cost one memory access.
class BlockIndex {
 public:
  explicit BlockIndex(const ZsyncFileInfo& info) : mask_(keep_bytes(0xffffffffu, info.rsum_bytes)) {
    entries_.reserve(info.block_info.size());
    for (const BlockInfo& block : info.block_info) {
      // The id is later used as an index into block_info, so block_id must equal the block's
      // position there.
      entries_.emplace_back(block.rsum & mask_, static_cast<std::uint32_t>(block.block_id));
      filter_.set(slot(block.rsum & mask_));
    }
    std::sort(entries_.begin(), entries_.end());
  }

  std::uint32_t mask() const { return mask_; }
  // False proves that no block has this sum; true may be a collision and needs find(). The sum
  // must already be masked.
  bool maybe(std::uint32_t rsum) const { return filter_.test(slot(rsum)); }
  std::span<const std::pair<std::uint32_t, std::uint32_t>> find(std::uint32_t rsum) const {
    // Compares sums alone, so the 0 is irrelevant and all blocks with the same sum come back, in
    // order of id.
    const auto range = std::equal_range(entries_.begin(), entries_.end(), std::pair<std::uint32_t, std::uint32_t>(rsum, 0),
                                        [](const auto& x, const auto& y) { return x.first < y.first; });
    return {range.first, range.second};
  }

 private:
  static constexpr int kFilterBits = 22;
  // The product wraps at 32 bits; its top 22 bits pick one of 4194304 slots, 512 KiB of bits.
  static std::size_t slot(std::uint32_t rsum) { return (rsum * 0x9e3779b1u) >> (32 - kFilterBits); }

  std::uint32_t mask_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries_;
  std::bitset<std::size_t{1} << kFilterBits> filter_;
};

// SOURCE_REMOTE means not found yet; offset counts only for a local source.
struct Found {
  int source = SOURCE_REMOTE;
  std::uint64_t offset = 0;
};

// A sliding view of a local file with 2 blocks of zeros after its end, since the last block of
// the described file is checksummed padded with zeros.
class Window {
 public:
  Window(InputFile& input, std::uint32_t block_size)
      : input_(input), padding_(2 * std::size_t{block_size} + 1),
        buffer_(std::max<std::size_t>(kReadBufferSize, 4 * padding_)) {}

  // Bytes from `position` on, at least `need` of them (padding included).
  const unsigned char* at(std::uint64_t position, std::size_t need) {
    // Positions must not go back, and a returned pointer holds only until the next call, since
    // refill moves the data.
    if (position + need > start_ + filled_ && !exhausted_) refill(position);
    return buffer_.data() + (position - start_);
  }

 private:
  void refill(std::uint64_t position) {
    const std::size_t keep = static_cast<std::size_t>(start_ + filled_ - position);
    std::memmove(buffer_.data(), buffer_.data() + (position - start_), keep);
    start_ = position;
    filled_ = keep;
    // Leaves room for the zeros. If the file ends exactly at this limit, the buffer looks full and
    // the zeros come with the next refill, which finds nothing more to read.
    const std::size_t got = input_.read_full(buffer_.data() + filled_, buffer_.size() - padding_ - filled_);
    filled_ += got;
    if (filled_ + padding_ < buffer_.size()) {
      std::fill_n(buffer_.data() + filled_, padding_, 0);
      filled_ += padding_;
      exhausted_ = true;
    }
  }

  InputFile& input_;
  // Must stay declared before buffer_, whose initializer uses it.
  std::size_t padding_;
  std::vector<unsigned char> buffer_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
  bool exhausted_ = false;
};

}  // namespace

std::vector<PatchInstruction> get_patch_instructions(const ZsyncFileInfo& zsync_info,
                                                     const std::vector<std::filesystem::path>& files,
                                                     const ProgressCallback& progress_callback, bool optimized) {
  const std::uint32_t bs = zsync_info.block_size;
  const auto& blocks = zsync_info.block_info;
  const std::size_t checksum_bytes = static_cast<std::size_t>(zsync_info.checksum_bytes);
  std::vector<Found> found(blocks.size());
  std::size_t missing = blocks.size();
  const BlockIndex index(zsync_info);

  std::uint64_t total = 0;
  for (const auto& file : files) {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(file, ignored);
    if (!ignored) total += size;
  }
  std::uint64_t done_before = 0;
  if (progress_callback) progress_callback(0, total);

  auto block_matches = [&](std::size_t id, std::uint64_t position, std::uint64_t file_size, const unsigned char* data,
                           std::optional<Md4::Digest>& digest) {
    // Only the block's real bytes must lie in the file: a last block of 904 bytes may run into the
    // zeros, a full one may not.
    if (position + blocks[id].size > file_size) return false;
    // Computed at most once per position and shared by all candidates with this sum.
    if (!digest) digest = Md4::digest({data, bs});
    return std::memcmp(digest->data(), blocks[id].checksum.data(), checksum_bytes) == 0;
  };

  for (std::size_t source = 0; source < files.size() && missing > 0; ++source) {
    InputFile input(files[source]);
    const auto file_size = static_cast<std::uint64_t>(input.status().st_size);
    Window window(input, bs);
    std::uint64_t position = 0;
    std::uint64_t reported = 0;
    std::uint16_t a = 0;
    std::uint16_t b = 0;
    bool fresh = true;
    while (position < file_size && missing > 0) {
      const unsigned char* data = window.at(position, 2 * std::size_t{bs} + 1);
      // After the start of a file or a jump there is no neighbouring sum to roll from.
      if (fresh) {
        const std::uint32_t sum = full_rsum(data, bs);
        a = static_cast<std::uint16_t>(sum >> 16);
        b = static_cast<std::uint16_t>(sum);
        fresh = false;
      }
      const std::uint32_t sum = ((std::uint32_t{a} << 16) | b) & index.mask();
      bool matched = false;
      if (index.maybe(sum)) {
        std::optional<Md4::Digest> digest;
        std::optional<Md4::Digest> next_digest;
        // Identical blocks of the described file share a sum, so the loop goes on after a hit and
        // gives this position to each one that passes.
        for (const auto& [rsum_value, id] : index.find(sum)) {
          if (!block_matches(id, position, file_size, data, digest)) continue;
          // Shortened checksums are only trusted for two blocks in a row.
          const bool needs_next = zsync_info.seq_matches > 1 && id + 1 < blocks.size();
          // The last block has no successor and is accepted alone.
          if (needs_next) {
            const std::uint32_t next_sum = full_rsum(data + bs, bs) & index.mask();
            if (next_sum != blocks[id + 1].rsum ||
                !block_matches(id + 1, position + bs, file_size, data + bs, next_digest)) {
              continue;
            }
            // The successor has just been verified, so it is recorded too; an earlier find is
            // kept.
            if (found[id + 1].source == SOURCE_REMOTE) {
              found[id + 1] = {static_cast<int>(source), position + bs};
              --missing;
            }
          }
          matched = true;
          if (found[id].source == SOURCE_REMOTE) {
            found[id] = {static_cast<int>(source), position};
            --missing;
          }
        }
      }
      if (matched) {
        position += bs;
        fresh = true;
      } else {
        const unsigned char old_char = data[0];
        const unsigned char new_char = data[bs];
        // The same step as update_rsum; b takes the new a, so the order matters.
        a = static_cast<std::uint16_t>(a + new_char - old_char);
        b = static_cast<std::uint16_t>(b + a - bs * old_char);
        ++position;
      }
      if (progress_callback && position - reported >= kReadBufferSize) {
        reported = position;
        // A jump past a padded last block can take position beyond the file's end.
        progress_callback(done_before + std::min(position, file_size), total);
      }
    }
    done_before += file_size;
    if (progress_callback) progress_callback(std::min(done_before, total), total);
  }

  std::vector<PatchInstruction> instructions;
  for (std::size_t id = 0; id < blocks.size(); ++id) {
    const BlockInfo& block = blocks[id];
    // A remote block is fetched from the same offset that it has in the target.
    const PatchInstruction next{found[id].source, found[id].source == SOURCE_REMOTE ? block.offset : found[id].offset,
                                block.offset, block.size};
    if (!instructions.empty()) {
      PatchInstruction& last = instructions.back();
      // Joins blocks adjacent in both source and target: two of 2048 found at 10 and 2058 become
      // one instruction of 4096 bytes.
      if (last.source == next.source && last.source_offset + last.size == next.source_offset &&
          last.target_offset + last.size == next.target_offset) {
        last.size += next.size;
        continue;
      }
    }
    instructions.push_back(next);
  }
  if (optimized) return optimize_instructions(instructions);
  return instructions;
}

}  // namespace kelm::rangepatch
