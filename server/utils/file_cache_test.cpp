#include "server/utils/file_cache.hpp"

#include <gtest/gtest.h>

#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"

namespace vozarerid::utils {
namespace {

using kelm::testing::TempDir;
using kelm::testing::write_file;

TEST(FileCacheTest, ReadsAgainOnlyAfterTheModificationTimeChanged) {
  TempDir dir;
  const std::filesystem::path path = dir / "grub.cfg";
  FileCache cache;
  EXPECT_EQ(cache.get_file_content(path), std::nullopt);

  write_file(path, "menuentry 'one'\n");
  const auto first_mtime = std::filesystem::last_write_time(path);
  EXPECT_EQ(cache.get_file_content(path), "menuentry 'one'\n");

  // Same modification time: the cached text, even though the file changed.
  write_file(path, "menuentry 'two'\n");
  std::filesystem::last_write_time(path, first_mtime);
  EXPECT_EQ(cache.get_file_content(path), "menuentry 'one'\n");

  std::filesystem::last_write_time(path, first_mtime + std::chrono::seconds(5));
  EXPECT_EQ(cache.get_file_content(path), "menuentry 'two'\n");

  std::filesystem::remove(path);
  EXPECT_EQ(cache.get_file_content(path), std::nullopt);
}

TEST(FileCacheTest, OtherFileSystemErrorsArePassedOn) {
  TempDir dir;
  write_file(dir / "file", "x");
  FileCache cache;
  EXPECT_THROW(cache.get_file_content(dir / "file/below"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace vozarerid::utils
