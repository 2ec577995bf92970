/*
 * Runs the atomic write against real files in a fresh temporary directory for each test and looks
 * at what is left: content, mode, owner, inode and links. The number of directory entries shows
 * whether a temporary file stayed behind. Ownership can be tested fully only as root, so two tests
 * choose their checks or cases by the effective user.
 */
#include "common/config/atomic_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "common/testing/unprivileged_child.hpp"

namespace kelm::config {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/atomic-file-XXXXXX";
    // mkdtemp writes the final name into its argument, hence the local array instead of a literal.
    dir_ = ::mkdtemp(dir_template);
  }
  void TearDown() override {
    // A test that stops early can leave the directory unwritable, and an ordinary user could then
    // not delete the files in it.
    fs::permissions(dir_, fs::perms(0755));
    fs::remove_all(dir_);
  }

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
  // If the umask applied, 0660 would come out as 0600. It belongs to the whole process, so it is
  // put back before the checks.
  const mode_t old_umask = ::umask(0077);
  write_file_atomically(dir_ / "new.conf", "text\n", 0660);
  ::umask(old_umask);
  EXPECT_EQ(read(dir_ / "new.conf"), "text\n");
  EXPECT_EQ(stat_of(dir_ / "new.conf").st_mode & 07777, 0660u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, ReplacementKeepsModeOwnerAndGroup) {
  const fs::path path = dir_ / "kelm.conf";
  // The old text is longer so that a write over it without truncation would leave a visible tail.
  std::ofstream(path) << "a much longer old content than the new one\n";
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const bool privileged = ::geteuid() == 0;
  // Giving a file to another user takes root; otherwise only content, mode and inode are checked.
  if (privileged) {
    ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
  }
  // The old and the temporary file exist side by side until the rename, so their inode numbers
  // cannot be equal.
  const ino_t old_inode = stat_of(path).st_ino;

  // 0600 differs from the file's 0640, so the mode check below shows that the argument does not
  // touch an existing file.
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
  // The relative target has to be resolved against the link's directory, not the working directory
  // of the process.
  fs::create_symlink("target.conf", dir_ / "link.conf");
  write_file_atomically(dir_ / "link.conf", "new");
  // Renaming onto the link's own path would have replaced the link by a plain file.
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
  // The link and its target; the refusal comes before a temporary file is made.
  EXPECT_EQ(entries(), 2u);
}

TEST_F(AtomicFileTest, RefusingLinksGivesTheFinalModeToOldAndNewFiles) {
  std::ofstream(dir_ / "old.pem") << "old";
  // A mode other than 0600, which would show up below if the old file's mode were kept.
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
  // The missing file itself is no error; the write fails when the temporary file cannot be created
  // in the missing directory.
  EXPECT_THROW(write_file_atomically(dir_ / "missing" / "x.conf", "x"), fs::filesystem_error);
  EXPECT_EQ(entries(), 0u);
}

// A user who may write the file but cannot make a file beside it (the daemon's user in a directory
// of root's) gets a refusal; the file is not rewritten in place, where a failing write would cut
// it. Nor is it replaced by a file of another owner.
TEST_F(AtomicFileTest, WithoutATemporaryFileBesideItTheWriteIsRefused) {
  const bool privileged = ::geteuid() == 0;
  struct Case {
    const char* name;
    mode_t directory_mode;
    bool other_owner;
  };
  // The child's user cannot create files in the directory (as root it is root's with 0755), or it
  // can, but the file belongs to somebody else.
  std::vector<Case> cases = {{"unwritable directory", static_cast<mode_t>(privileged ? 0755 : 0555), false}};
  // The directory is open to all here, so the temporary file can be made and the write has to stop
  // at the change of owner.
  if (privileged) cases.push_back({"owner not kept", 0777, true});
  const std::string old = "host pc1 { hardware ethernet 00:11:22:33:44:55; }\n";
  for (const Case& c : cases) {
    const fs::path path = dir_ / "dhcpd.conf";
    std::ofstream(path) << old;
    // Anyone may write the file itself, so a write in place would succeed and be noticed.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    if (c.other_owner) ASSERT_EQ(::chown(path.c_str(), 1234, 1234), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), c.directory_mode), 0);
    const auto before = stat_of(path);

    // The child reports by number: 0 refused for lack of rights, 1 written, 2 refused with another
    // error code, 3 any other exception.
    const int outcome = kelm::testing::run_unprivileged([&path] {
      try {
        write_file_atomically(path, "new\n");
        return 1;
      } catch (const FileWriteRefused& error) {
        // Creating the temporary file fails with the first code, giving it to another owner with
        // the second.
        return error.code() == std::errc::permission_denied || error.code() == std::errc::operation_not_permitted
                   ? 0
                   : 2;
      } catch (...) {
        return 3;
      }
    });

    EXPECT_EQ(outcome, 0) << c.name << (outcome == 1 ? ": written" : ": failed otherwise");
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const auto after = stat_of(path);
    EXPECT_EQ(read(path), old) << c.name;
    // The same inode rules out a rename, and the unchanged text above rules out a write in place.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_uid, before.st_uid) << c.name;
    EXPECT_EQ(entries(), 1u) << c.name;
    fs::remove(path);
  }
}

}  // namespace
}  // namespace kelm::config
