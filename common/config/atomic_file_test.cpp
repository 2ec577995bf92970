#include "common/config/atomic_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace kelm::config {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/atomic-file-XXXXXX";
    dir_ = ::mkdtemp(dir_template);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static struct stat stat_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st;
  }
  // Only the target file: no temporary file stays behind.
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_;
};

TEST_F(AtomicFileTest, NewFileGetsTheGivenModeWhateverTheUmask) {
  const mode_t old_umask = ::umask(0077);
  write_file_atomically(dir_ / "new.conf", "text\n", 0660);
  ::umask(old_umask);
  EXPECT_EQ(read(dir_ / "new.conf"), "text\n");
  EXPECT_EQ(stat_of(dir_ / "new.conf").st_mode & 07777, 0660u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, ReplacementKeepsModeOwnerAndGroup) {
  const fs::path path = dir_ / "kelm.conf";
  std::ofstream(path) << "a much longer old content than the new one\n";
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const bool privileged = ::geteuid() == 0;
  if (privileged) {
    ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
  }
  const ino_t old_inode = stat_of(path).st_ino;

  write_file_atomically(path, "new\n", 0600);

  const auto st = stat_of(path);
  EXPECT_EQ(read(path), "new\n");
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(st.st_ino, old_inode) << "replaced by rename, not rewritten in place";
  if (privileged) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, SymbolicLinkIsFollowed) {
  std::ofstream(dir_ / "target.conf") << "old";
  fs::create_symlink("target.conf", dir_ / "link.conf");
  write_file_atomically(dir_ / "link.conf", "new");
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.conf"));
  EXPECT_EQ(read(dir_ / "target.conf"), "new");
}

TEST_F(AtomicFileTest, RefusedLinkLeavesItsTargetAlone) {
  std::ofstream(dir_ / "elsewhere") << "untouched";
  fs::create_symlink("elsewhere", dir_ / "key.pem");
  try {
    write_file_atomically(dir_ / "key.pem", "secret", 0600, FileLinks::refuse);
    ADD_FAILURE() << "a link was written through";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::too_many_symbolic_link_levels);
  }
  EXPECT_EQ(read(dir_ / "elsewhere"), "untouched");
  EXPECT_TRUE(fs::is_symlink(dir_ / "key.pem"));
  EXPECT_EQ(entries(), 2u);
}

TEST_F(AtomicFileTest, RefusingLinksGivesTheFinalModeToOldAndNewFiles) {
  std::ofstream(dir_ / "old.pem") << "old";
  fs::permissions(dir_ / "old.pem", fs::perms(0644));
  for (const char* name : {"old.pem", "new.pem"}) {
    write_file_atomically(dir_ / name, "secret", 0600, FileLinks::refuse);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    EXPECT_EQ(read(dir_ / name), "secret");
  }
  EXPECT_EQ(entries(), 2u);
}

TEST_F(AtomicFileTest, MissingDirectoryFailsAndLeavesNothing) {
  EXPECT_THROW(write_file_atomically(dir_ / "missing" / "x.conf", "x"), fs::filesystem_error);
  EXPECT_EQ(entries(), 0u);
}

}  // namespace
}  // namespace kelm::config
