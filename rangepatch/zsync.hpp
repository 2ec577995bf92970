#pragma once
// Our zsync core: block sizes, rolling and MD4 block checksums, writing the control file of a
// file, and finding which blocks of a file described by a control file are in local files.
// Every file is read once, front to back, in fixed buffers.
//
// Progress callbacks get the bytes processed so far and the bytes to process; they run on the
// caller's thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "common/utils/file_hash.hpp"
#include "rangepatch/instructions.hpp"
#include "rangepatch/md4.hpp"
#include "rangepatch/zsync_file.hpp"

namespace kelm::rangepatch {

using ProgressCallback = utils::ByteProgressCallback;

// The version of our zsync core.
std::string_view version();

// 2048 bytes below 100,000,000 bytes of file, else 4096.
std::uint32_t calc_block_size(std::uint64_t file_size);

// The first `num_bytes` bytes of the MD4 digest of `block`.
std::vector<unsigned char> md4(std::span<const unsigned char> block, int num_bytes = 16);
// The rolling checksum (a << 16) | b of `block`, kept to its low `num_bytes` bytes.
std::uint32_t rsum(std::span<const unsigned char> block, int num_bytes = 4);
// The full (4-byte) rolling checksum after its window of `block_size` bytes moved by one byte.
std::uint32_t update_rsum(std::uint32_t rsum, unsigned char old_char, unsigned char new_char, std::uint32_t block_size);

std::vector<BlockInfo> calc_block_infos(const std::filesystem::path& file, std::uint32_t block_size, int rsum_bytes = 4,
                                        int checksum_bytes = 16, const ProgressCallback& progress_callback = {});

// The control data of `file`. Legacy mode gives the form that every zsync 0.6 client reads with
// single-block matching: full 4-byte rolling and 16-byte MD4 checksums. Otherwise the checksums
// are shortened by file size and matches need two blocks in a row, for smaller control files.
ZsyncFileInfo create_zsync_info(const std::filesystem::path& file, bool legacy_mode = true,
                                const ProgressCallback& progress_callback = {});
// Writes the control file of `file` to `zsync_file` (replaced as a whole), streaming: the file is
// read once and only the block checksums are kept in memory.
void create_zsync_file(const std::filesystem::path& file, const std::filesystem::path& zsync_file,
                       bool legacy_mode = true, const ProgressCallback& progress_callback = {});

// Instructions that together fill every byte of the file that `zsync_info` describes: local ones
// (source = index into `files`) for blocks found in the local files, remote ones for the rest,
// whose source offset equals their target offset. Neighbouring blocks from the same place are
// joined. With `optimized`, the result goes through optimize_instructions.
std::vector<PatchInstruction> get_patch_instructions(const ZsyncFileInfo& zsync_info,
                                                     const std::vector<std::filesystem::path>& files,
                                                     const ProgressCallback& progress_callback = {},
                                                     bool optimized = false);

}  // namespace kelm::rangepatch
