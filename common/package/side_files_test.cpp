/*
 * Checks the side files written for packages on real trees and files in a temporary directory.
 * Each test builds its input, calls one writer, and reads the result back from disk, so both the
 * returned path and the bytes under that name are covered. Digests come from the md5sum program
 * and zsync files are read back by the rangepatch library, which keeps the expected values
 * independent of the writers.
 */
#include "common/package/side_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "common/testing/temp_dir.hpp"
#include "common/system/execute.hpp"
#include "rangepatch/zsync_file.hpp"

namespace kelm::package {
namespace {

namespace fs = std::filesystem;
using kelm::testing::read_file;
using kelm::testing::TempDir;
using kelm::testing::write_file;

// md5sum(1) is the outside judge of our digests.
std::string md5_of(const fs::path& path) {
  const std::string output = system::execute({"md5sum", path.string()}).standard_output;
  // A name with a backslash makes md5sum mark its line with one in front.
  return output.substr(output.starts_with("\\") ? 1 : 0, 32);
}

// Entries of one directory come in no fixed order, so a listing can only be compared whole after
// sorting. getline drops the newline and still yields a last line that has none.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(PackageContentFile, ListsEveryEntryOfAFixtureTree) {
  TempDir dir;
  const fs::path base = dir / "tool";
  fs::create_directories(base / "sub");
  fs::create_directories(base / "data" / "deeper");
  write_file(base / "it's here.txt", "twelve bytes");
  write_file(base / ".hidden", "");
  write_file(base / "back\\slash", "x");
  write_file(base / "data" / "deeper" / "file.bin", std::string(600000, 'z'));
  fs::create_directory_symlink("data", base / "link-to-dir");
  fs::create_symlink("it's here.txt", base / "link-to-file");
  fs::create_symlink("nowhere", base / "dangling");
  write_file(base / "tool.files", "an older list");

  // The trailing empty component makes the path end in a separator, so its own filename() is
  // empty; the list must still be called "tool.files".
  const fs::path list = create_package_content_file(dir.path() / "tool" / "");
  EXPECT_EQ(list, base / "tool.files");
  const std::string text = read_file(list);
  // Lines are separated by newlines, not ended by them. back() needs a text that is not empty,
  // which the fixture ensures.
  EXPECT_NE(text.back(), '\n');
  const std::string md5_here = md5_of(base / "it's here.txt");
  // Absent here are the dangling link, the older "tool.files" and anything below "link-to-dir". A
  // link to a file carries the size and digest of its target, 12 bytes in this tree.
  EXPECT_EQ(sorted_lines(text), (std::vector<std::string>{
                                    "d 'data' 0 ",
                                    "d 'data/deeper' 0 ",
                                    "d 'link-to-dir' 0 ",
                                    "d 'sub' 0 ",
                                    "f '.hidden' 0 " + md5_of(base / ".hidden"),
                                    "f 'back\\slash' 1 " + md5_of(base / "back\\slash"),
                                    "f 'data/deeper/file.bin' 600000 " + md5_of(base / "data/deeper/file.bin"),
                                    "f 'it\\'s here.txt' 12 " + md5_here,
                                    "f 'link-to-file' 12 " + md5_here,
                                }));
  // Top-down: a directory comes before what it holds.
  EXPECT_LT(text.find("'data'"), text.find("'data/deeper'"));
  EXPECT_LT(text.find("'data/deeper'"), text.find("'data/deeper/file.bin'"));

  // A second run lists the tree as it is now.
  fs::remove_all(base / "data");
  EXPECT_THAT(read_file(create_package_content_file(base)), ::testing::Not(::testing::HasSubstr("deeper")));
}

TEST(PackageContentFile, EmptyDirectoryAndFailure) {
  TempDir dir;
  fs::create_directory(dir / "empty");
  // The list does not name itself, so a directory with no other entry gives an empty file.
  EXPECT_EQ(read_file(create_package_content_file(dir / "empty")), "");
  try {
    create_package_content_file(dir / "missing");
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    // Only the start is compared, as the text after it comes from the underlying error.
    EXPECT_THAT(error.what(), ::testing::StartsWith("Failed to create package content file of directory '" +
                                                    (dir / "missing").string() + "': "));
  }
}

TEST(PackageMd5File, DigitsAloneAndProgress) {
  TempDir dir;
  write_file(dir / "empty.kelm", "");
  EXPECT_EQ(create_package_md5_file(dir / "empty.kelm"), dir / "empty.kelm.md5");
  // Comparing the whole content shows that neither a newline nor a file name follows the digits.
  EXPECT_EQ(read_file(dir / "empty.kelm.md5"), "d41d8cd98f00b204e9800998ecf8427e");

  write_file(dir / "tool_1.0-1.kelm", std::string(1100000, 'p'));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  const fs::path md5 = create_package_md5_file(dir / "tool_1.0-1.kelm", dir / "other.md5",
                                               [&](std::uint64_t done, std::uint64_t total) {
                                                 calls.emplace_back(done, total);
                                               });
  EXPECT_EQ(md5, dir / "other.md5");
  EXPECT_EQ(read_file(md5), md5_of(dir / "tool_1.0-1.kelm"));
  // The size is two full blocks and a rest: 2 * 524288 = 1048576, then 51424 more bytes reach
  // 1100000. The first number is a running total, not the size of the last block.
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                       {0, 1100000}, {524288, 1100000}, {1048576, 1100000}, {1100000, 1100000}}));
  // Here the filesystem error arrives as it is, without the message that the content list puts
  // around its failures.
  EXPECT_THROW(create_package_md5_file(dir / "missing.kelm"), fs::filesystem_error);
}

TEST(PackageZsyncFile, LegacyControlFileBesideThePackage) {
  TempDir dir;
  write_file(dir / "tool_1.0-1.kelm", std::string(5000, 'q'));
  bool called = false;
  const fs::path zsync =
      create_package_zsync_file(dir / "tool_1.0-1.kelm", std::nullopt, [&](std::uint64_t, std::uint64_t) { called = true; });
  EXPECT_EQ(zsync, dir / "tool_1.0-1.kelm.zsync");
  const rangepatch::ZsyncFileInfo info = rangepatch::read_zsync_file(zsync);
  EXPECT_EQ(info.filename, "tool_1.0-1.kelm");
  EXPECT_EQ(info.length, 5000u);
  EXPECT_EQ(info.checksum_bytes, 16);
  EXPECT_TRUE(called);
}

}  // namespace
}  // namespace kelm::package
