/*
 * Checks the size, count, mkdir and copy helpers of the "linux" layer against real files in
 * temporary directories. A shared fixture with links and a cycle serves the measuring and mkdir
 * tests, while the copy tests build their own trees and compare the whole destination as a sorted
 * listing. Log captures show where a walk refused to go round a cycle, and a recording observer
 * shows what a copy reports.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"
#include "legacy/system/select/select.hpp"
#include "legacy/util/errors.hpp"
#include "legacy/util/subjects.hpp"

namespace kelm::legacy::system {
namespace {

namespace fs = std::filesystem;
using kelm::testing::read_file;
using kelm::testing::TempDir;
using kelm::testing::write_file;
using ::testing::UnorderedElementsAre;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  // This expectation does not stop the caller: for a missing path it records a failure and the
  // function returns 0.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// tree/a (10 bytes), tree/sub/b (5 bytes), links to a, to sub and to nothing, and sub/up leading
// back to tree.
class FileHelpersTest : public ::testing::Test {
 protected:
  FileHelpersTest() {
    write_file(dir_ / "tree/a", std::string(10, 'a'));
    write_file(dir_ / "tree/sub/b", std::string(5, 'b'));
    // The link targets are relative to the directory holding the link, so "a" means tree/a, and
    // ".." in tree/sub means tree.
    fs::create_symlink("a", dir_ / "tree/link_a");
    fs::create_symlink("sub", dir_ / "tree/link_sub");
    fs::create_symlink("missing", dir_ / "tree/dangling");
    fs::create_symlink("..", dir_ / "tree/sub/up");
  }

  TempDir dir_;
  System layer_ = select_system("linux");
};

TEST_F(FileHelpersTest, SizesAndCounts) {
  const std::string tree = dir_ / "tree";
  // 10 bytes of a and 5 of sub/b; the links add nothing, or link_a and link_sub would double the
  // sum.
  EXPECT_EQ(layer_.getDirectorySize(tree), 15u);
  EXPECT_EQ(layer_.getSize(tree), 15u);
  EXPECT_EQ(layer_.countFiles(tree), 2u);
  EXPECT_EQ(layer_.getSize(tree + "/link_a"), 0u);
  EXPECT_EQ(layer_.countFiles(tree + "/link_a"), 0u);
  // The same link that gives 0 above is followed here and counts as the file it leads to.
  EXPECT_EQ(layer_.getCountAndSize(tree + "/link_a"), (CountAndSize{1, 10}));
  // Relative paths, "." and "..", and repeated separators.
  const std::string here = fs::current_path();
  // The current directory belongs to the whole process, so it is put back right after the one
  // relative call.
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  EXPECT_EQ(layer_.getSize("tree/sub/..//./a"), 10u);
  ASSERT_EQ(::chdir(here.c_str()), 0);
  // A missing path.
  EXPECT_EQ(layer_.getSize(tree + "/nothing"), 0u);
  EXPECT_EQ(layer_.countFiles(tree + "/nothing"), 0u);
  EXPECT_EQ(layer_.getCountAndSize(tree + "/nothing"), (CountAndSize{0, 0}));
  // This is the one helper of the four that lists its starting path without looking at its kind
  // first.
  EXPECT_THROW(layer_.getDirectorySize(tree + "/nothing"), fs::filesystem_error);
}

TEST_F(FileHelpersTest, CountAndSizeFollowsLinksButNotAroundACycle) {
  kelm::testing::LogCapture log("kelm.general");
  // a, sub/b, link_a, and link_sub's b; sub/up leads back to tree, which the walk is inside of.
  EXPECT_EQ(layer_.getCountAndSize(dir_ / "tree"), (CountAndSize{4, 30}));
  // The directory sub is walked twice, once by name and once through link_sub, and each time its
  // link up is refused, which makes two messages. They are compared without order because the
  // listing order is up to the file system.
  std::vector<std::string> errors;
  for (const auto& record : log.at_least(logging::ERROR)) errors.push_back(record.message);
  const std::string text = "': it leads back into a directory that is being walked";
  EXPECT_THAT(errors, UnorderedElementsAre("Not entering '" + dir_ / "tree/sub/up" + text,
                                           "Not entering '" + dir_ / "tree/link_sub/up" + text));
}

TEST_F(FileHelpersTest, MkdirCreatesEveryLevelWithTheModeExactly) {
  // A umask of 077 would cut 0755 down to 0700, so the test fails if mkdir relies on the creation
  // mode alone. The old mask is restored before the checks.
  const mode_t old_mask = ::umask(077);
  layer_.mkdir(dir_ / "new/a/b", 0755);
  ::umask(old_mask);
  for (const char* level : {"new", "new/a", "new/a/b"}) EXPECT_EQ(mode_of(dir_ / level), 0755u) << level;
  // An existing directory keeps its mode; the default mode is 750.
  layer_.mkdir(dir_ / "new/a", 0700);
  EXPECT_EQ(mode_of(dir_ / "new/a"), 0755u);
  layer_.mkdir(dir_ / "other");
  EXPECT_EQ(mode_of(dir_ / "other"), 0750u);
  try {
    layer_.mkdir(dir_ / "tree/a");
    FAIL() << "no failure";
  } catch (const kelm::system::SystemError& error) {
    EXPECT_EQ(std::string(error.what()),
              "A file with the same name as the desired dir, '" + dir_ / "tree/a" + "', already exists.");
  }
}

// The entries of a tree as "relative path" or "relative path=content", sorted.
std::vector<std::string> listing(const std::string& root) {
  std::vector<std::string> entries;
  if (!fs::exists(root)) return entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Paths relative to the root keep the temporary directory's name out of the expected values.
    // Directories appear without "=", so an empty directory and an empty file stay distinct.
    const std::string relative = fs::relative(entry.path(), root).string();
    entries.push_back(entry.is_regular_file() ? relative + "=" + read_file(entry.path()) : relative);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Each case gets a fresh source tree with s/f, s/d/g and an empty s/e, and the listing of the
// complete destination is compared, so stray entries fail as well as missing ones.
TEST(FileHelpersCopy, RulesOfSourceAndDestination) {
  struct Case {
    const char* name;
    const char* src;             // below the source tree
    const char* dst;             // below the destination directory
    std::vector<std::string> existing;  // made in the destination first: "file" or "dir/"
    std::vector<std::string> expected;  // listing of the destination directory
  };
  const Case cases[] = {
      {"file over an existing file", "s/f", "t", {"t"}, {"t=F"}},
      {"file into an existing directory", "s/f", "t", {"t/"}, {"t", "t/f=F"}},
      {"file to a missing path", "s/f", "x/y/t", {}, {"x", "x/y", "x/y/t=F"}},
      {"directory into an existing directory", "s", "t", {"t/"},
       {"t", "t/s", "t/s/d", "t/s/d/g=G", "t/s/e", "t/s/f=F"}},
      {"directory to a missing path", "s", "t", {}, {"t", "t/d", "t/d/g=G", "t/e", "t/f=F"}},
      {"entries of a directory into an existing one", "s/*", "t", {"t/"}, {"t", "t/d", "t/d/g=G", "t/e", "t/f=F"}},
      {"entries of a directory to a missing one", "s/*.*", "t", {}, {"t", "t/d", "t/d/g=G", "t/e", "t/f=F"}},
      {"an empty directory into an existing one", "s/e", "t", {"t/"}, {"t"}},
      {"a missing source", "s/none", "t", {}, {}},
  };
  const System layer = select_system("linux");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "src/s/f", "F");
    write_file(dir / "src/s/d/g", "G");
    fs::create_directories(dir / "src/s/e");
    fs::create_directories(dir / "dst");
    for (const auto& path : c.existing) {
      // Files made beforehand hold "old", so the expected "t=F" proves that the content was
      // overwritten.
      if (path.back() == '/') fs::create_directories(dir / ("dst/" + path));
      else write_file(dir / ("dst/" + path), "old");
    }
    layer.copy(dir / ("src/" + std::string(c.src)), dir / ("dst/" + std::string(c.dst)));
    EXPECT_EQ(listing(dir / "dst"), c.expected);
  }
}

TEST(FileHelpersCopy, Failures) {
  const System layer = select_system("linux");
  TempDir dir;
  write_file(dir / "t", "file");
  write_file(dir / "s/f", "F");
  try {
    layer.copy(dir / "nothing/*", dir / "x");
    FAIL() << "no failure";
  } catch (const util::IOError& error) {
    EXPECT_EQ(std::string(error.what()), "Source directory '" + dir / "nothing" + "' not found");
  }
  // The destination t is a regular file, so the directory that the source needs cannot be created
  // there.
  EXPECT_THROW(layer.copy(dir / "s", dir / "t"), fs::filesystem_error);
}

TEST(FileHelpersCopy, KeepsModeAndTimesAndSurvivesALinkCycle) {
  const System layer = select_system("linux");
  TempDir dir;
  write_file(dir / "src/s/f", "F", 0640);
  fs::create_symlink("..", dir / "src/s/back");
  // A time far from the present shows that the copy took it over, as a newly written file would
  // carry the current time.
  fs::last_write_time(dir / "src/s/f", fs::file_time_type(std::chrono::seconds(1'000'000'000)));
  kelm::testing::LogCapture log("kelm.general");
  layer.copy(dir / "src/s", dir / "t");
  EXPECT_EQ(mode_of(dir / "t/f"), 0640u);
  EXPECT_EQ(fs::last_write_time(dir / "t/f"), fs::last_write_time(dir / "src/s/f"));
  // back/ leads to src, which holds s, the directory being copied: s is not entered again.
  EXPECT_EQ(listing(dir / "t"), (std::vector<std::string>{"back", "f=F"}));
  // No progress subject is passed, so only the copy itself meets the cycle; the counting walk for
  // a progress would log it a second time.
  EXPECT_EQ(log.at_least(logging::ERROR).size(), 1u);
}

// Records what a copy reports.
class ProgressRecorder : public util::ProgressObserver {
 public:
  void messageChanged(util::MessageSubject&, const std::string& message) override { messages.push_back(message); }
  std::vector<std::string> messages;
};

TEST(FileHelpersCopy, ReportsProgress) {
  const System layer = select_system("linux");
  TempDir dir;
  // 119 files of 1 byte and one of 5000 make the total of 5119 expected below; 120 files make the
  // number three digits wide.
  for (int i = 1; i <= 120; ++i) write_file(dir / fmt::format("s/f{:03}", i), std::string(i == 3 ? 5000 : 1, 'x'));
  util::ProgressSubject progress("copy");
  ProgressRecorder recorder;
  progress.attachObserver(recorder);
  layer.copy(dir / "s/*", dir / "t", &progress);
  ASSERT_EQ(recorder.messages.size(), 120u);
  // The third message must carry number 3, but which file it names depends on the listing order,
  // so only the "f" is checked.
  EXPECT_THAT(recorder.messages[2], ::testing::StartsWith("[  3/120] f"));
  EXPECT_THAT(recorder.messages, ::testing::Contains(::testing::EndsWith("] f003 (5KiB)")));
  EXPECT_EQ(progress.getEnd(), 5119);
  EXPECT_EQ(progress.getState(), 5119);
  EXPECT_EQ(listing(dir / "t").size(), 120u);
}

}  // namespace
}  // namespace kelm::legacy::system
