/*
 * Tests the locking from inside one process and against a second, forked one, then the plain file
 * operations. LockingProcess holds a lock while a test tries to open the same file, and short
 * time-outs keep the failing opens quick. Content checks after a failed open show that a write
 * mode did not truncate without its lock.
 */
#include "legacy/util/lockable_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "legacy/util/errors.hpp"
#include "legacy/util/test_support.hpp"
#include "legacy/util/text_file.hpp"

namespace kelm::legacy::util {
namespace {

using kelm::testing::read_file;
using kelm::testing::TempDir;
using kelm::testing::write_file;
using testing::raised_text;
using Clock = std::chrono::steady_clock;

// Another process holding a flock on the file until it is released or `hold_ms` passed.
class LockingProcess {
 public:
  // Returns once the child holds the lock: the child writes one byte to the ready pipe after
  // flock() succeeds, and the parent blocks on reading it. A child that fails exits without
  // writing, which ends the read with 0 bytes and raises here.
  LockingProcess(const std::string& path, bool exclusive, int hold_ms) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(path.c_str(), O_RDONLY);
      if (fd < 0 || ::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) ::_exit(1);
      char c = 'x';
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      // Wakes when the parent closes its end of the release pipe or after hold_ms. The child
      // closed its own copy of the write end above, as the hang-up would not be seen while that
      // stayed open. Its exit then drops the lock.
      struct pollfd wait_for_release {release[0], POLLIN, 0};
      ::poll(&wait_for_release, 1, hold_ms);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char c;
    if (::read(ready[0], &c, 1) != 1) throw std::runtime_error("the locking process failed");
    ::close(ready[0]);
  }
  // Closing the pipe ends the child's wait, so it must come before waitpid(), which would
  // otherwise block for the rest of hold_ms.
  ~LockingProcess() {
    ::close(release_fd_);
    int status;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_;
  int release_fd_;
};

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

TEST(LockableFile, TimeoutZeroMakesNoAttempt) {
  TempDir dir;
  write_file(dir / "f", "content");
  // With 0 the retry loop is not entered, so the open fails although nobody else holds the file.
  LockableFile file(dir / "f", 0);
  EXPECT_EQ(raised_text([&] { file.open("r"); }), "Failed to lock file '" + (dir / "f") + "' after 0 millis");
  EXPECT_EQ(file.stream(), nullptr);
  EXPECT_EQ(read_file(dir / "f"), "content");
}

TEST(LockableFile, OpensOfOneProcessExcludeEachOther) {
  TempDir dir;
  write_file(dir / "f", "content");
  LockableFile reader(dir / "f", 200);
  LockableFile second_reader(dir / "f", 200);
  LockableFile writer(dir / "f", 200);
  reader.open("r");
  EXPECT_NO_THROW(second_reader.open("r"));
  const auto start = Clock::now();
  EXPECT_THROW(writer.open("w"), IOError);
  // The writer tries at 0 and 100 and sleeps 100 millis after each, about 200 in total; 190 leaves
  // some slack.
  EXPECT_GE(millis_since(start), 190);
  EXPECT_EQ(read_file(dir / "f"), "content");  // not truncated before the lock
  reader.close();
  second_reader.close();
  writer.open("w");
  EXPECT_EQ(read_file(dir / "f"), "");  // truncated once locked
  // The writer still holds its exclusive lock here; unlockFile() then lets a reader in while the
  // writer's stream stays open.
  EXPECT_THROW(LockableFile(dir / "f", 100).open("r"), IOError);
  writer.unlockFile();
  EXPECT_NO_THROW(LockableFile(dir / "f", 100).open("r"));
}

TEST(LockableFile, WriterFailsWhileAnotherProcessReads) {
  TempDir dir;
  write_file(dir / "f", "content");
  LockingProcess holder(dir / "f", false, 5000);
  EXPECT_NO_THROW(LockableFile(dir / "f", 100).open("r"));
  EXPECT_EQ(raised_text([&] { LockableFile(dir / "f", 300).open("w"); }),
            "Failed to lock file '" + (dir / "f") + "' after 300 millis");
  EXPECT_EQ(read_file(dir / "f"), "content");
}

TEST(LockableFile, ReaderFailsWhileAnotherProcessWrites) {
  TempDir dir;
  write_file(dir / "f", "content");
  LockingProcess holder(dir / "f", true, 5000);
  EXPECT_THROW(LockableFile(dir / "f", 200).open("r"), IOError);
}

TEST(LockableFile, WriterWaitsForAReaderToFinish) {
  TempDir dir;
  write_file(dir / "f", "old content");
  TextFile writer(dir / "f", 3000);
  {
    LockingProcess holder(dir / "f", false, 300);
    const auto start = Clock::now();
    writer.open("w");
    // The child lets go about 300 millis after its lock, and the writer's retries pick that up
    // well within 3000. The bound is lower because the clock starts after the child's.
    EXPECT_GE(millis_since(start), 250);
  }
  writer.write("new");
  writer.close();
  EXPECT_EQ(read_file(dir / "f"), "new");
}

TEST(LockableFile, ModesAndStreamOperations) {
  TempDir dir;
  LockableFile file(dir / "new");
  EXPECT_FALSE(file.exists());
  // Without an open stream read() gives no value and write() gives false instead of raising.
  EXPECT_FALSE(file.read().has_value());
  EXPECT_FALSE(file.write("x"));
  file.open("w");
  EXPECT_TRUE(file.write("abc"));
  EXPECT_EQ(file.tell(), 3);
  file.close();
  file.open("a");
  file.write("def");
  file.close();
  file.open("r");
  EXPECT_EQ(file.read(), "abcdef");
  EXPECT_EQ(file.seek(2), 2);
  EXPECT_EQ(file.read(), "cdef");
  file.close();
  EXPECT_THROW(file.open("q"), exceptions::ValueError);
  EXPECT_THROW(LockableFile(dir / "missing").open("r"), std::filesystem::filesystem_error);
  file.remove();
  EXPECT_FALSE(file.exists());
  EXPECT_NO_THROW(file.remove());
}

TEST(LockableFile, CreateChownAndChmod) {
  TempDir dir;
  LockableFile file(dir / "made");
  // A mode given as text is read as octal, so "600" becomes 0600 and "9" below is refused.
  file.create(types::Value(), types::Value(), "600");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "made").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  file.chmod(0640);
  ASSERT_EQ(::stat((dir / "made").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_NO_THROW(file.chown(static_cast<std::int64_t>(::getuid()), -1));
  EXPECT_EQ(raised_text([&] { file.chown("no-such-user-kelm"); }), "Unknown user 'no-such-user-kelm'");
  EXPECT_EQ(raised_text([&] { file.chown(types::Value(), "no-such-group-kelm"); }),
            "Unknown group 'no-such-group-kelm'");
  EXPECT_THROW(file.chmod("9"), exceptions::ValueError);
  write_file(dir / "kept", "data");
  LockableFile(dir / "kept").create();
  EXPECT_EQ(read_file(dir / "kept"), "data");
}

}  // namespace
}  // namespace kelm::legacy::util
