/*
 * Tests the file locks between processes and within one, by timing lock attempts and by checking
 * whether a rival gets the lock. The parameterised tests run once per lock method and use a forked
 * child as the rival, because POSIX record locks never conflict inside one process. Two pipes keep
 * both sides in step: one reports that the child has the lock, the other ends its hold. The plain
 * tests cover flushing, separate opens in one process and the choice of method.
 */
#include "common/system/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "common/exceptions/errors.hpp"
#include "common/system/errors.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"

namespace kelm::system {
namespace {

using exceptions::LockTimeoutError;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Another process that holds a lock on the file until it is told to let go (or for `hold` at most).
class LockHolder {
 public:
  // The child opens the file anew: under flock an inherited descriptor would share the parent's
  // open file and so never conflict with it. The constructor returns only after the child has
  // taken the lock or failed to.
  LockHolder(const std::string& path, bool exclusive, LockMethod method, std::chrono::milliseconds hold) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      int fd = ::open(path.c_str(), O_RDWR);
      int status = 1;
      try {
        FileLock lock(fd, exclusive, std::chrono::duration<double>(0), method);
        char c = 'x';
        if (::write(ready[1], &c, 1) == 1) {
          // No byte is sent on this pipe. Closing the parent's end wakes poll with a hang-up,
          // which works only because the child closed its own copy of the write end. A hold of 0
          // returns at once.
          struct pollfd wait_for_release {release[0], POLLIN, 0};
          ::poll(&wait_for_release, 1, static_cast<int>(hold.count()));
          status = 0;
        }
      } catch (...) {
      }
      ::_exit(status);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char c;
    // A child that gets no lock exits without writing. The parent's write end is already closed,
    // so read then returns 0 for end of file instead of blocking.
    got_lock_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  // Waiting for the child to exit means its lock is gone once the destructor returns.
  ~LockHolder() {
    ::close(release_fd_);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  bool got_lock() const { return got_lock_; }

 private:
  pid_t pid_;
  int release_fd_;
  bool got_lock_;
};

class FileLockTest : public ::testing::TestWithParam<LockMethod> {
 protected:
  FileLockTest() : path_(dir_ / "shared.conf") {
    testing::write_file(path_, "");
    // Opened for reading and writing because lockf needs the one for shared and the other for
    // exclusive locks.
    fd_ = ::open(path_.c_str(), O_RDWR);
  }
  ~FileLockTest() override { ::close(fd_); }
  std::string_view method_text() const { return GetParam() == LockMethod::lockf ? "lockf" : "flock"; }

  TempDir dir_;
  std::string path_;
  int fd_;
};

TEST_P(FileLockTest, HeldExclusivelyElsewhereTimesOut) {
  LockHolder holder(path_, true, GetParam(), std::chrono::seconds(10));
  ASSERT_TRUE(holder.got_lock());
  for (bool exclusive : {false, true}) {
    auto start = Clock::now();
    try {
      auto lock = lock_file(fd_, exclusive, std::chrono::duration<double>(0.3), method_text());
      ADD_FAILURE() << "lock taken";
    } catch (const LockTimeoutError& error) {
      EXPECT_EQ(std::string(error.what()), "Failed to lock file after 0.30 seconds");
    }
    double elapsed = seconds_since(start);
    EXPECT_GE(elapsed, 0.3);
    EXPECT_LT(elapsed, 0.8);
  }
}

TEST_P(FileLockTest, SharedLocksCoexist) {
  LockHolder holder(path_, false, GetParam(), std::chrono::seconds(10));
  ASSERT_TRUE(holder.got_lock());
  auto start = Clock::now();
  { auto lock = lock_file(fd_, false, std::chrono::duration<double>(0), method_text()); }
  // Less than one retry interval of 0.1 s, so the first attempt must have succeeded.
  EXPECT_LT(seconds_since(start), 0.1);
}

TEST_P(FileLockTest, WaitsUntilTheOtherLetsGo) {
  LockHolder holder(path_, true, GetParam(), std::chrono::milliseconds(300));
  ASSERT_TRUE(holder.got_lock());
  auto start = Clock::now();
  { auto lock = lock_file(fd_, true, std::chrono::duration<double>(5), method_text()); }
  double elapsed = seconds_since(start);
  // The child's 300 ms start before this clock does, so the measured wait can fall a little short
  // of 0.3 s.
  EXPECT_GE(elapsed, 0.2);
  EXPECT_LT(elapsed, 1.5);
}

TEST_P(FileLockTest, ReleasedAtTheEndOfTheScope) {
  { auto lock = lock_file(fd_, true, std::chrono::duration<double>(0), method_text()); }
  LockHolder holder(path_, true, GetParam(), std::chrono::milliseconds(0));
  EXPECT_TRUE(holder.got_lock());
}

TEST_P(FileLockTest, TimeoutZeroStillTries) {
  auto lock = lock_file(fd_, true, std::chrono::duration<double>(0), method_text());
  LockHolder holder(path_, false, GetParam(), std::chrono::milliseconds(0));
  EXPECT_FALSE(holder.got_lock());
}

INSTANTIATE_TEST_SUITE_P(Methods, FileLockTest, ::testing::Values(LockMethod::flock, LockMethod::lockf),
                         [](const auto& info) { return info.param == LockMethod::lockf ? "lockf" : "flock"; });

TEST(FileLock, FlushesOnlyWhenTheScopeEndsNormally) {
  TempDir dir;
  auto path = dir / "data";
  testing::write_file(path, "");
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  try {
    auto lock = lock_file(file, true);
    std::fputs("lost until fclose", file);
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  // The text still sits in the stdio buffer, as a scope left by an exception does not flush.
  EXPECT_EQ(testing::read_file(path), "");
  // The failed scope released its lock: a separate open can take it at once.
  int other = ::open(path.c_str(), O_RDONLY);
  { auto lock = lock_file(other, true, std::chrono::duration<double>(0)); }
  ::close(other);

  // Closing the old stream writes the pending text out, but mode "w" then truncates the file, so
  // only "written" can be found below.
  std::freopen(path.c_str(), "w", file);
  {
    auto lock = lock_file(file, true);
    std::fputs("written", file);
  }
  // The stream is still open here, so the text can only have arrived through the flush at the end
  // of the scope.
  EXPECT_EQ(testing::read_file(path), "written");
  std::fclose(file);
}

TEST(FileLock, FlockKeepsSeparateOpensOfOneProcessApart) {
  TempDir dir;
  auto path = dir / "data";
  testing::write_file(path, "");
  int first = ::open(path.c_str(), O_RDONLY);
  int second = ::open(path.c_str(), O_RDONLY);
  {
    auto lock = lock_file(first, true);
    EXPECT_THROW(lock_file(second, false, std::chrono::duration<double>(0)), LockTimeoutError);
  }
  { auto lock = lock_file(second, false, std::chrono::duration<double>(0)); }
  ::close(first);
  ::close(second);
}

TEST(FileLock, MethodFromText) {
  EXPECT_EQ(lock_method_from_text(std::nullopt), LockMethod::flock);
  EXPECT_EQ(lock_method_from_text("flock"), LockMethod::flock);
  EXPECT_EQ(lock_method_from_text("lockf"), LockMethod::lockf);
  EXPECT_EQ(lock_method_from_text("fcntl"), LockMethod::flock);
}

}  // namespace
}  // namespace kelm::system
