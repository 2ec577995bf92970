/*
 * Runs make_temp_dir and TempDir against a private tree made afresh for each test. The fixture
 * points both places a directory can land in, the fixed-path root and TMPDIR, into that tree, so a
 * path's parent tells which base was chosen. The tests cover the default and given bases, removal
 * at the end of a scope, moves, the fallback on refusal and the failures that throw.
 */
#include "common/utils/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/utils/fixed_paths.hpp"
#include "common/testing/log_capture.hpp"

namespace kelm::utils {
namespace {

using kelm::testing::LogCapture;

namespace fs = std::filesystem;

class MakeTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in the string itself, so `pattern` holds the real path
    // afterwards.
    std::string pattern = (fs::temp_directory_path() / "kelm-temp-dir-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    set_fixed_path_root(root_.string());
    // Copied before setenv below, which may invalidate the pointer getenv returned.
    if (const char* tmpdir = std::getenv("TMPDIR")) old_tmpdir_ = tmpdir;
    fs::create_directories(root_ / "system-tmp");
    ::setenv("TMPDIR", (root_ / "system-tmp").c_str(), 1);
  }
  void TearDown() override {
    // Root and TMPDIR are process-wide, so both are put back for the tests that follow.
    set_fixed_path_root("/");
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(root_);
  }

  fs::path root_;
  // Empty when TMPDIR was not set, so that TearDown unsets it instead of setting it to an empty
  // string.
  std::optional<std::string> old_tmpdir_;
};

TEST_F(MakeTempDir, DefaultBaseIsCreatedBelowTheRoot) {
  // Declared outside the inner scope, so the path can still be checked after the TempDir is gone.
  fs::path path;
  {
    TempDir dir = make_temp_dir();
    path = dir.path();
    EXPECT_EQ(path.parent_path(), root_ / "var/lib/kelm/tmp");
    EXPECT_TRUE(fs::is_directory(path));
    // The mask drops bits such as set-group-ID, which a parent directory may pass on; the rest
    // must be exactly 0700.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_FALSE(fs::exists(path));
  // The base stays; just the unique directory inside it is removed.
  EXPECT_TRUE(fs::is_directory(root_ / "var/lib/kelm/tmp"));
}

TEST_F(MakeTempDir, RemovesAllContentsAlsoOnError) {
  fs::path path;
  try {
    TempDir dir = make_temp_dir(root_ / "given/base");
    path = dir.path();
    fs::create_directories(path / "a/b");
    std::ofstream(path / "a/b/file") << "data";
    fs::create_symlink(root_, path / "link-out");  // removed as a link, never followed
    throw std::runtime_error("fails inside the scope");
  } catch (const std::runtime_error&) {
  }
  // Shows that the scope was really entered: the exists check below would also pass for an empty
  // path.
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.parent_path(), root_ / "given/base");
  EXPECT_FALSE(fs::exists(path));
  // "link-out" points to root_, so a removal that followed it would have deleted this directory
  // too.
  EXPECT_TRUE(fs::is_directory(root_ / "system-tmp"));
}

TEST_F(MakeTempDir, NamesAreUniqueAndMovesKeepTheDirectory) {
  TempDir a = make_temp_dir(root_);
  TempDir b = make_temp_dir(root_);
  EXPECT_NE(a.path(), b.path());
  const fs::path kept = a.path();
  TempDir moved = std::move(a);
  EXPECT_EQ(moved.path(), kept);
  EXPECT_TRUE(fs::is_directory(kept));
  moved = std::move(b);  // the directory held before goes at once
  EXPECT_FALSE(fs::exists(kept));
}

TEST_F(MakeTempDir, FallsBackWhenTheBaseMayNotBeCreated) {
  // Creating a directory is refused below a directory without write access for ordinary users,
  // and below /sys for everyone (nothing is created there: the attempt fails).
  fs::path base;
  // Root is not held back by permission bits, so a locked directory would refuse it nothing.
  if (::geteuid() != 0) {
    fs::create_directories(root_ / "locked");
    fs::permissions(root_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    base = root_ / "locked/base";
  } else {
    base = "/sys/kelm-temp-dir-test/base";
  }
  // Tries the same base first: where creation succeeds or fails for another reason, the fallback
  // would not be reached and the test is skipped.
  std::error_code probe;
  if (fs::create_directories(base, probe); probe != std::errc::permission_denied &&
                                           probe != std::errc::operation_not_permitted) {
    GTEST_SKIP() << "no directory here refuses creation: " << probe.message();
  }
  LogCapture log;
  {
    TempDir dir = make_temp_dir(base);
    EXPECT_EQ(dir.path().parent_path(), root_ / "system-tmp");
    EXPECT_TRUE(fs::is_directory(dir.path()));
  }
  const auto records = log.records();
  // One record means that the fallback was logged and that removing the directory logged no
  // warning.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].levelno, logging::INFO);
  EXPECT_TRUE(records[0].message.starts_with("Failed to create temporary directory at " + base.string() +
                                             ", falling back to default: "))
      << records[0].message;
  // As root no "locked" directory was made; passing `probe` keeps that failure from throwing.
  fs::permissions(root_ / "locked", fs::perms::owner_all, probe);
}

TEST_F(MakeTempDir, OtherFailuresArePassedOn) {
  // A plain file as the parent fails for a reason other than permission, so no fallback is tried.
  std::ofstream(root_ / "plain-file") << "x";
  EXPECT_THROW(make_temp_dir(root_ / "plain-file/base"), fs::filesystem_error);
}

}  // namespace
}  // namespace kelm::utils
