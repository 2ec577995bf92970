/*
 * Checks write_private_file against a real temporary directory tree: first the success path with
 * its names, contents and modes, then the directories it must refuse. A refusal reaches the tests
 * as text through one helper, so they can match the reason and not just the exception type. Modes
 * and contents are read back from disk.
 */
#include "server/utils/private_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/testing/temp_dir.hpp"

namespace vozarerid::utils {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
  // lstat reads the entry itself, so a symbolic link would not pass with its target's mode. The
  // mask drops the file type but keeps the set-id and sticky bits, so comparing with 0600 also
  // proves that none of those is set.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string refusal(const std::filesystem::path& dir) {
  try {
    (void)write_private_file(dir, "x-", ".log", "secret");
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  // Matches none of the expected messages, so an accepted directory fails the caller's check.
  return "<written>";
}

TEST(PrivateFilesTest, MakesAPrivateDirectoryAndNewPrivateFiles) {
  kelm::testing::TempDir temp;
  const auto dir = temp.path() / "parent" / "debug";
  std::filesystem::path announced;
  const auto first = write_private_file(dir, "poc_seq-c1_test-1-", ".log", "[1]",
                                        [&](const std::filesystem::path& path) { announced = path; });
  // The same name parts again: only the random part can make the two paths differ.
  const auto second = write_private_file(dir, "poc_seq-c1_test-1-", ".log", "[2]");
  EXPECT_EQ(announced, first);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.parent_path(), dir);
  EXPECT_THAT(first.filename().string(), ::testing::StartsWith("poc_seq-c1_test-1-"));
  EXPECT_THAT(first.filename().string(), ::testing::EndsWith(".log"));
  EXPECT_EQ(read_all(first), "[1]");
  EXPECT_EQ(read_all(second), "[2]");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(first), 0600u);
}

TEST(PrivateFilesTest, RefusesALinkedOrForeignDirectory) {
  kelm::testing::TempDir temp;
  const auto real = temp.path() / "real";
  std::filesystem::create_directories(real);
  const auto link = temp.path() / "link";
  std::filesystem::create_directory_symlink(real, link);
  EXPECT_THAT(refusal(link), ::testing::HasSubstr("not a directory or a link"));
  const auto file = temp.path() / "file";
  kelm::testing::write_file(file, "");
  EXPECT_THAT(refusal(file), ::testing::HasSubstr("not a directory or a link"));
  // A file written through the link would have landed here.
  EXPECT_TRUE(std::filesystem::is_empty(real));

  // Placed after the link and file checks so that those run for every user.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a directory to another user needs root";
  const auto foreign = temp.path() / "foreign";
  std::filesystem::create_directories(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_THAT(refusal(foreign), ::testing::HasSubstr("owned by another user"));
  EXPECT_TRUE(std::filesystem::is_empty(foreign));
}

}  // namespace
}  // namespace vozarerid::utils
