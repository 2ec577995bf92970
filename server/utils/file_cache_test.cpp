/*
 * Checks a cache that ties a file's text, and the template parsed from it, to the file's
 * modification time. The tests set that time by hand with last_write_time, so none has to wait for
 * the clock. A missing file gives an empty result, while other file system errors and template
 * syntax errors come out as exceptions.
 */
#include "server/utils/file_cache.hpp"

#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/utils/jinja_template.hpp"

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
  // Kept so that the next write can be given exactly the same time again.
  const auto first_mtime = std::filesystem::last_write_time(path);
  EXPECT_EQ(cache.get_file_content(path), "menuentry 'one'\n");

  // Same modification time: the cached text, even though the file changed.
  write_file(path, "menuentry 'two'\n");
  std::filesystem::last_write_time(path, first_mtime);
  EXPECT_EQ(cache.get_file_content(path), "menuentry 'one'\n");

  // A step of 5 seconds is seen as a change however coarse the file system's time stamps are.
  std::filesystem::last_write_time(path, first_mtime + std::chrono::seconds(5));
  EXPECT_EQ(cache.get_file_content(path), "menuentry 'two'\n");

  // A text is cached at this point, but it must not outlive its file.
  std::filesystem::remove(path);
  EXPECT_EQ(cache.get_file_content(path), std::nullopt);
}

TEST(FileCacheTest, ParsesATemplateOncePerTextRead) {
  TempDir dir;
  const std::filesystem::path path = dir / "grub.cfg";
  FileCache cache;
  EXPECT_EQ(cache.get_template(path), nullptr);
  const kelm::utils::TemplateVariables variables{{"x", kelm::utils::TemplateValue(kelm::types::Value("1"))}};
  const kelm::utils::TemplateWriter write = [](std::string& out, std::string_view text, kelm::utils::PrintedText) {
    out += text;
  };

  write_file(path, "one {{ x }}\n");
  const auto first_mtime = std::filesystem::last_write_time(path);
  const auto first = cache.get_template(path);
  ASSERT_NE(first, nullptr);
  // The same pointer shows that the unchanged file was not parsed a second time.
  EXPECT_EQ(cache.get_template(path), first);
  // Rendering drops the newline that ends the file; get_file_content keeps it, as checked further
  // down.
  EXPECT_EQ(kelm::utils::render_template(*first, variables, write), "one 1");

  write_file(path, "two {{ x }}\n");
  std::filesystem::last_write_time(path, first_mtime + std::chrono::seconds(5));
  const auto second = cache.get_template(path);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(kelm::utils::render_template(*second, variables, write), "two 1");
  EXPECT_EQ(cache.get_file_content(path), "two {{ x }}\n");

  // The if block is never closed, so the text can be read but not parsed.
  write_file(path, "{% if x %}");
  std::filesystem::last_write_time(path, first_mtime + std::chrono::seconds(10));
  EXPECT_THROW((void)cache.get_template(path), kelm::exceptions::ValueError);
}

TEST(FileCacheTest, OtherFileSystemErrorsArePassedOn) {
  TempDir dir;
  write_file(dir / "file", "x");
  FileCache cache;
  // "file" is a regular file, so looking below it fails with "not a directory", which is not
  // treated like a missing file.
  EXPECT_THROW(cache.get_file_content(dir / "file/below"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace vozarerid::utils
