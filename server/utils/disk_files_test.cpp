/*
 * Checks the usage arithmetic with fixed block counts, its map form, and both file functions on a
 * temporary directory. Figures of the real file system vary, so only their bounds are tested
 * there. Missing paths must give a filesystem_error.
 */
#include "server/utils/disk_files.hpp"

#include <gtest/gtest.h>

#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"

namespace vozarerid::utils {
namespace {

using kelm::testing::TempDir;
using kelm::testing::write_file;

TEST(DiskUsageTest, FromFileSystemBlocks) {
  struct Case {
    std::uint64_t block_size, total, available;
    DiskUsage expected;
  };
  // First row: 1000 - 250 = 750 used blocks, times 4096 is 3072000 bytes, and 750 / 1000 is 0.75.
  // The fractions used are exact in binary, so comparing with == holds.
  const Case cases[] = {
      {4096, 1000, 250, {4096000, 1024000, 3072000, 0.75}},
      {512, 10, 10, {5120, 5120, 0, 0.0}},
      {4096, 8, 0, {32768, 0, 32768, 1.0}},
      {4096, 0, 0, {0, 0, 0, 0.0}},  // pseudo file systems report no blocks
  };
  for (const auto& c : cases) {
    EXPECT_EQ(disk_usage_from_blocks(c.block_size, c.total, c.available), c.expected) << c.total << "/" << c.available;
  }
}

TEST(DiskUsageTest, AsDictHoldsTheFourFields) {
  EXPECT_EQ(kelm::types::repr(disk_usage_from_blocks(4096, 1000, 250).as_dict()),
            "{'capacity': 4096000, 'available': 1024000, 'used': 3072000, 'usage': 0.75}");
}

TEST(DiskUsageTest, OfARealDirectoryAndOfAMissingPath) {
  TempDir dir;
  const DiskUsage usage = get_disk_usage(dir.path());
  EXPECT_GT(usage.capacity, 0u);
  // A sum below the capacity is accepted as well as an equal one.
  EXPECT_EQ(usage.used + usage.available <= usage.capacity, true);
  EXPECT_GE(usage.usage, 0.0);
  EXPECT_LE(usage.usage, 1.0);
  EXPECT_THROW(get_disk_usage(dir / "missing"), std::filesystem::filesystem_error);
}

TEST(FileMd5sumTest, DigestOfTheFileBytes) {
  TempDir dir;
  write_file(dir / "empty", "");
  write_file(dir / "text", "The quick brown fox jumps over the lazy dog");
  // An empty file has a digest too and is no error.
  EXPECT_EQ(get_file_md5sum(dir / "empty"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(get_file_md5sum(dir / "text"), "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_THROW(get_file_md5sum(dir / "missing"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace vozarerid::utils
