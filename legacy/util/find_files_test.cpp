/*
 * Runs the search against a small tree on disk and against a scripted source held in memory. The
 * fixture builds the disk tree for each test, and a table of option sets is checked against the
 * expected paths. The scripted source then shows that the listing order is kept.
 */
#include "legacy/util/find_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/exceptions/errors.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "legacy/util/test_support.hpp"

namespace kelm::legacy::util {
namespace {

using kelm::testing::TempDir;
using kelm::testing::write_file;
using Paths = std::vector<std::string>;

// The local directory iterator gives no defined order, so disk results are sorted before they are
// compared.
Paths sorted(Paths paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

class FindFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "top.txt", "");
    write_file(dir_ / "sub/inner.txt", "");
    write_file(dir_ / "sub/inner.log", "");
    write_file(dir_ / "skip/hidden.txt", "");
    std::filesystem::create_directories(dir_ / "empty");
    // Leads to the same files as sub, so a search that follows links reports inner.log and
    // inner.txt under both names.
    std::filesystem::create_directory_symlink(dir_ / "sub", dir_ / "linkdir");
    std::filesystem::create_symlink(dir_ / "top.txt", dir_ / "link.txt");
  }
  TempDir dir_;
};

TEST_F(FindFilesTest, PatternsAndFlags) {
  struct Case {
    const char* name;
    FindFilesOptions options;
    Paths paths;
  };
  // Finds names that begin with "i". As a file pattern it does not touch directories, so empty,
  // skip and sub still appear, while the unfollowed linkdir is judged as a file and drops out.
  auto compiled = std::make_shared<const types::Pattern>("^i", types::PatternMode::search);
  // Options a case leaves out keep their defaults: directories and links are returned, links are
  // not followed.
  const Case cases[] = {
      {"everything, links as entries",
       {},
       {"empty", "link.txt", "linkdir", "skip", "skip/hidden.txt", "sub", "sub/inner.log", "sub/inner.txt",
        "top.txt"}},
      {"no links", {.returnLinks = false}, {"empty", "skip", "skip/hidden.txt", "sub", "sub/inner.log", "sub/inner.txt", "top.txt"}},
      {"following links",
       {.returnLinks = false, .followLinks = "yes"},
       {"empty", "link.txt", "linkdir", "linkdir/inner.log", "linkdir/inner.txt", "skip", "skip/hidden.txt", "sub",
        "sub/inner.log", "sub/inner.txt", "top.txt"}},
      {"files only with exclusions",
       {.prefix = "base", .excludeDir = "^(skip|linkdir)$", .excludeFile = std::string("\\.log$"), .returnDirs = false,
        .returnLinks = false},
       {"base/sub/inner.txt", "base/top.txt"}},
      {"included files keep passing directories",
       {.includeFile = compiled},
       {"empty", "skip", "sub", "sub/inner.log", "sub/inner.txt"}},
      {"included directories", {.includeDir = "su", .includeFile = "txt"}, {"link.txt", "sub", "sub/inner.txt", "top.txt"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sorted(findFiles(dir_.path(), c.options)), c.paths) << c.name;
  }
  EXPECT_TRUE(isRegularExpressionPattern(compiled));
  EXPECT_FALSE(isRegularExpressionPattern(std::string("x")));
  EXPECT_THROW(findFiles(dir_.path(), {.excludeDir = "("}), exceptions::ValueError);
  EXPECT_THROW(findFiles(dir_ / "missing"), std::filesystem::filesystem_error);
}

// A tree that is not on the local disk.
class ListedTree : public FileTreeSource {
 public:
  std::vector<std::string> listdir(const std::string& directory) override {
    // Deliberately not alphabetical, so that a sorted result would fail the test.
    if (directory == "repo") return {"b", "a"};
    return {"file"};
  }
  // Only this one path is a directory, which ends the recursion after one level.
  bool isdir(const std::string& path) override { return path == "repo/b"; }
  bool islink(const std::string&) override { return false; }
};

TEST(FindFiles, ListingComesFromTheRepositoryInItsOrder) {
  ListedTree tree;
  // The content of b comes before its sibling a, because a directory is entered as soon as it is
  // reported.
  EXPECT_EQ(findFiles("repo", {.repository = &tree}), (Paths{"b", "b/file", "a"}));
}

}  // namespace
}  // namespace kelm::legacy::util
