/*
 * Tests the zsync core from single checksums up to whole rebuilt files. Control files are read
 * back and compared with the info computed directly, and given to the zsync program where it is
 * installed. The instruction tests find blocks of a changed file in an older local copy, rebuild
 * the file through patch_file with a second local file playing the remote side, and limit how many
 * bytes that side may supply. Data comes from random_bytes with a different number for each use.
 */
#include "rangepatch/zsync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/temp_dir.hpp"
#include "common/system/execute.hpp"
#include "rangepatch/patcher.hpp"
#include "rangepatch/test_files_testing.hpp"

namespace kelm::rangepatch {
namespace {

namespace fs = std::filesystem;
using kelm::testing::TempDir;
using testing::random_bytes;
using testing::read_file;
using testing::write_file;

// A view into `text`, which must outlive the span; a temporary string lasts only to the end of the
// full expression.
std::span<const unsigned char> bytes_of(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

bool have_program(const std::string& name) {
  // getenv gives null when PATH is unset, and a string must not be built from null.
  const char* path = std::getenv("PATH");
  return system::find_program(name, path != nullptr ? path : "").has_value();
}

TEST(Rsum, RollingEqualsRecomputing) {
  const std::string data = random_bytes(5000, 1);
  constexpr std::uint32_t kBlock = 1024;
  std::uint32_t rolling = rsum(bytes_of(data).subspan(0, kBlock));
  // The window moves 5000 - 1024 = 3976 times. `rolling` is carried from step to step and never
  // reset, so an error in one update would show at once.
  for (std::size_t i = 1; i + kBlock <= data.size(); ++i) {
    rolling = update_rsum(rolling, static_cast<unsigned char>(data[i - 1]),
                          static_cast<unsigned char>(data[i + kBlock - 1]), kBlock);
    ASSERT_EQ(rolling, rsum(bytes_of(data).subspan(i, kBlock))) << i;
  }
}

TEST(Rsum, KeptToTheLowBytes) {
  const std::string data = random_bytes(2048, 2);
  const std::uint32_t full = rsum(bytes_of(data));
  EXPECT_EQ(rsum(bytes_of(data), 3), full & 0xffffff);
  EXPECT_EQ(rsum(bytes_of(data), 2), full & 0xffff);
  // These are the first 4 bytes of the well-known MD4 test digest of "abc".
  EXPECT_EQ(md4(bytes_of(std::string("abc")), 4), (std::vector<unsigned char>{0xa4, 0x48, 0x01, 0x7a}));
}

TEST(CalcBlockSize, BySize) {
  EXPECT_EQ(calc_block_size(0), 2048u);
  // The last size below the limit, then the limit itself, which already takes the larger block.
  EXPECT_EQ(calc_block_size(99999999), 2048u);
  EXPECT_EQ(calc_block_size(100000000), 4096u);
}

TEST(CreateZsyncFile, ReadsBackAsTheInfoOfTheFile) {
  TempDir dir;
  const struct {
    std::size_t size;
    bool legacy;
  } cases[] = {{0, true}, {1, true}, {2048, true}, {10000, true}, {10000, false}, {300000, false}};
  // The sizes cover no block, a one-byte block, exactly one full block, and a short last block:
  // 10000 bytes are 4 full blocks and one of 1808.
  for (const auto& c : cases) {
    const fs::path file = dir / "data.bin";
    write_file(file, random_bytes(c.size, 3));
    create_zsync_file(file, dir / "data.bin.zsync", c.legacy);
    const ZsyncFileInfo read = read_zsync_file(dir / "data.bin.zsync");
    const ZsyncFileInfo made = create_zsync_info(file, c.legacy);
    EXPECT_EQ(read, made) << c.size;
    EXPECT_EQ(read.length, c.size);
    // Rounds up to whole blocks: 2048 gives 4095 / 2048 = 1, and 10000 gives 12047 / 2048 = 5.
    EXPECT_EQ(read.block_info.size(), (c.size + 2047) / 2048);
    EXPECT_EQ(read.filename, "data.bin");
    if (c.legacy) {
      EXPECT_EQ(read.seq_matches * 100 + read.rsum_bytes * 10 + read.checksum_bytes, 100 + 40 + 16);
      // Only for legacy mode, because calc_block_infos defaults to the full 4 and 16 checksum
      // bytes.
      EXPECT_EQ(made.block_info, calc_block_infos(file, 2048));
    }
  }
}

TEST(CreateZsyncFile, HeaderLinesAreKeyColonValue) {
  TempDir dir;
  write_file(dir / "abc.kelm", "abc");
  create_zsync_file(dir / "abc.kelm", dir / "abc.kelm.zsync");
  const std::string text = read_file(dir / "abc.kelm.zsync");
  const std::string header = text.substr(0, text.find("\n\n"));
  // The match stops at MTime because its value depends on when the file was written.
  EXPECT_THAT(header, ::testing::StartsWith("zsync: 0.6.2\nFilename: abc.kelm\nMTime: "));
  // The digest is the well-known SHA-1 test value of "abc".
  EXPECT_THAT(header, ::testing::HasSubstr("\nBlocksize: 2048\nLength: 3\nHash-Lengths: 1,4,16\nURL: abc.kelm\n"
                                           "SHA-1: a9993e364706816aba3e25717850c26c9cd0d89d"));
  // One block: 4 bytes of rolling checksum and 16 of MD4 after the empty line.
  EXPECT_EQ(text.size(), header.size() + 2 + 20);
}

TEST(CreateZsyncFile, MissingFileFails) {
  TempDir dir;
  EXPECT_THROW(create_zsync_file(dir / "missing", dir / "missing.zsync"), fs::filesystem_error);
  // A failed run must not leave a control file behind.
  EXPECT_FALSE(fs::exists(dir / "missing.zsync"));
}

// The zsync client is the outside judge of our control files.
TEST(CreateZsyncFile, ZsyncRebuildsTheFileFromLocalBlocks) {
  if (!have_program("zsync")) GTEST_SKIP() << "zsync is not installed";
  TempDir dir;
  const std::string old_data = random_bytes(600 * 1024, 4);
  write_file(dir / "old.bin", old_data);
  // The data starts at 5000 = 2 * 2048 + 904, so each new block lies 904 bytes into an old one and
  // only a byte-by-byte search can find it.
  for (bool legacy : {true, false}) {
    // Every block of the new file lies in the old one, none of them at a block boundary.
    const std::string new_data = old_data.substr(5000, 200 * 2048);
    write_file(dir / "new.bin", new_data);
    create_zsync_file(dir / "new.bin", dir / "new.bin.zsync", legacy);
    // Without this the second pass could pass on the file rebuilt by the first.
    fs::remove(dir / "rebuilt.bin");
    const auto output = system::execute({"zsync", "-q", "-i", (dir / "old.bin").string(), "-o",
                                         (dir / "rebuilt.bin").string(), (dir / "new.bin.zsync").string()});
    EXPECT_EQ(output.exit_code, 0);
    // Compared as a bool, so a failure does not print hundreds of kilobytes.
    EXPECT_TRUE(read_file(dir / "rebuilt.bin") == new_data) << legacy;
  }
  // A short last block, found in a copy of the file itself.
  const std::string odd = random_bytes(12345, 5);
  write_file(dir / "odd.bin", odd);
  write_file(dir / "seed.bin", odd);
  create_zsync_file(dir / "odd.bin", dir / "odd.bin.zsync");
  system::execute({"zsync", "-q", "-i", (dir / "seed.bin").string(), "-o", (dir / "odd-rebuilt.bin").string(),
                   (dir / "odd.bin.zsync").string()});
  EXPECT_TRUE(read_file(dir / "odd-rebuilt.bin") == odd);
}

// The remote copy, played by the new file itself: its instructions read the same offsets.
PatcherFactory remote_copy(const fs::path& remote, std::uint64_t* remote_bytes) {
  // The counter is captured as a pointer, so it must outlive the factory and is added to on each
  // call. The sizes are summed first because the next statement moves the instructions away.
  return [remote, remote_bytes](std::vector<PatchInstruction> instructions, TargetFile& target) {
    for (const auto& instruction : instructions) *remote_bytes += instruction.size;
    return std::make_unique<FilePatcher>(std::move(instructions), target, remote);
  };
}

TEST(GetPatchInstructions, RebuildFromLocalFilesAndTheRemoteCopy) {
  TempDir dir;
  const std::string old_data = random_bytes(300 * 1024, 6);
  std::string new_data = old_data;
  // These 14 bytes shift everything after offset 1000, so later blocks no longer sit at their old
  // offsets.
  new_data.insert(1000, "inserted bytes");
  new_data.replace(150000, 3000, random_bytes(3000, 7));
  new_data += random_bytes(777, 8);
  write_file(dir / "new.bin", new_data);
  for (bool legacy : {true, false}) {
    for (bool optimized : {false, true}) {
      const ZsyncFileInfo info = create_zsync_info(dir / "new.bin", legacy);
      // The local files are written anew for each combination, because patch_file removes old.bin,
      // as checked at the end of the loop.
      write_file(dir / "other.bin", "unrelated");
      write_file(dir / "old.bin", old_data);
      std::vector<std::uint64_t> progress;
      const auto instructions = get_patch_instructions(
          info, {dir / "other.bin", dir / "old.bin"},
          [&](std::uint64_t done, std::uint64_t) { progress.push_back(done); }, optimized);
      std::uint64_t covered = 0;
      for (const auto& instruction : instructions) {
        EXPECT_NE(instruction.source, 0);  // nothing comes from the unrelated file
        if (instruction.source == SOURCE_REMOTE) {
          EXPECT_EQ(instruction.source_offset, instruction.target_offset);
        }
        covered += instruction.size;
      }
      // The sizes alone would not show gaps hidden by overlaps; the comparison of the rebuilt file
      // below settles that.
      EXPECT_EQ(covered, new_data.size());
      ASSERT_FALSE(progress.empty());
      // Both local files are read to their end; 9 is the length of "unrelated".
      EXPECT_EQ(progress.back(), old_data.size() + 9);

      std::uint64_t remote_bytes = 0;
      PatchFileOptions options;
      options.output_file = dir / "rebuilt.bin";
      options.expected_sha1 = info.sha1;
      const std::string sha1 = patch_file({dir / "other.bin", dir / "old.bin"}, instructions,
                                          remote_copy(dir / "new.bin", &remote_bytes), options);
      // The returned digest is 20 raw bytes, unlike the 40 hexadecimal digits in info.sha1.
      EXPECT_EQ(sha1.size(), 20u);
      EXPECT_TRUE(read_file(dir / "rebuilt.bin") == new_data) << legacy << optimized;
      // The changes cost a few blocks each (more where merging fetches the gaps as well).
      EXPECT_LT(remote_bytes, optimized ? 40000u : 16000u);
      EXPECT_FALSE(fs::exists(dir / "old.bin"));
    }
  }
}

TEST(GetPatchInstructions, WithoutLocalFilesEverythingIsRemote) {
  TempDir dir;
  write_file(dir / "new.bin", random_bytes(5000, 9));
  const auto instructions = get_patch_instructions(create_zsync_info(dir / "new.bin"), {});
  // Three blocks of 2048, 2048 and 904 bytes, joined into a single instruction.
  EXPECT_EQ(instructions, (std::vector<PatchInstruction>{{SOURCE_REMOTE, 0, 0, 5000}}));
}

}  // namespace
}  // namespace kelm::rangepatch
