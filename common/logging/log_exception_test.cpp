/*
 * Checks the failure report mainly by reading back the file that it is appended to. The fixture
 * points the process-wide report directory at a scratch directory, so a test calls
 * handle_log_exception with standard error off and the file on, then searches the text. The
 * directory and the registered secrets outlive a test, so TearDown resets both. The last test
 * captures standard error instead, once for the direct report and once for the logged one.
 */
#include "common/logging/log_exception.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"

namespace kelm::logging {
namespace {

namespace fs = std::filesystem;

class LogExceptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("log_exception_test_" + std::to_string(::getpid()));
    // Reports are appended, so text left by an earlier run with the same process id would mix with
    // this test's.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    set_log_exception_directory(dir_);
  }
  void TearDown() override {
    set_log_exception_directory({});
    secret_filter().clear_secrets();
    fs::remove_all(dir_);
  }

  // A file that cannot be opened reads as an empty string.
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

TEST_F(LogExceptionTest, ReportFileLivesInTheTemporaryDirectory) {
  EXPECT_EQ(log_exception_file(), dir_ / ("log_exception_" + std::to_string(::getpid()) + ".txt"));
  set_log_exception_directory({});
  EXPECT_EQ(log_exception_file().parent_path(), fs::temp_directory_path());
}

TEST_F(LogExceptionTest, ReportIsAppendedToTheFileWithTheRecord) {
  secret_filter().add_secrets({"s3cr3t-pass"});
  LogRecord record = make_record("vozarerid.redis", ERROR, std::source_location::current(), "auth with s3cr3t-pass");
  handle_log_exception(std::make_exception_ptr(std::runtime_error("disk full")), &record, false, true);
  handle_log_exception(std::make_exception_ptr(std::logic_error("second")), nullptr, false, true);

  const std::string text = read(log_exception_file());
  // With position 0, rfind can match only at the very start, which makes this a "starts with"
  // test.
  EXPECT_EQ(text.rfind("Logging error:\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nRuntimeError: disk full\nrecord: {'name': 'vozarerid.redis', "), std::string::npos) << text;
  EXPECT_NE(text.find("'message': 'auth with ***secret***'"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cr3t-pass"), std::string::npos) << text;
  // Searching from index 1 passes over the header at index 0, so a match proves that the second
  // report was added after the first.
  EXPECT_NE(text.find("Logging error:\n", 1), std::string::npos) << text;
  EXPECT_NE(text.find("std::logic_error: second\n"), std::string::npos) << text;

  struct stat st {};
  ASSERT_EQ(::stat(log_exception_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogExceptionTest, PermissionFailuresShowTheFileAndTheProcess) {
  const fs::path file = dir_ / "kelm.log";
  std::ofstream(file) << "x";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The error is built by hand, since the report looks only at its code and first path; the file
  // itself stays accessible, so its mode can be read. Owner read and write plus group read give
  // 0400 + 0200 + 0040 = 0640.
  const auto error = std::make_exception_ptr(
      fs::filesystem_error("cannot open", file, std::make_error_code(std::errc::permission_denied)));
  handle_log_exception(error, nullptr, false, true);
  const std::string text = read(log_exception_file());
  EXPECT_NE(text.find(fmt::format("File permissions: 0640, owner: {}, group: {}\nProcess uid: {}, gid: {}\n",
                                  ::getuid(), ::getgid(), ::geteuid(), ::getegid())),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("RuntimeError: "), std::string::npos) << text;
}

TEST_F(LogExceptionTest, AFileThatCannotBeExaminedGivesNoPermissionLines) {
  // The code is one that asks for the permission lines, so it is the failing stat of the missing
  // path that leaves them out.
  const auto error = std::make_exception_ptr(
      fs::filesystem_error("cannot open", dir_ / "missing", std::make_error_code(std::errc::permission_denied)));
  handle_log_exception(error, nullptr, false, true);
  EXPECT_EQ(read(log_exception_file()).find("File permissions"), std::string::npos);
}

TEST_F(LogExceptionTest, ALinkInPlaceOfTheFileIsNotFollowed) {
  const fs::path target = dir_ / "target";
  std::ofstream(target) << "untouched";
  // The target is a regular file of this user and would pass the checks made after opening; only
  // O_NOFOLLOW, which makes the open fail, keeps it unchanged.
  fs::create_symlink(target, log_exception_file());
  handle_log_exception(std::make_exception_ptr(std::runtime_error("x")), nullptr, false, true);
  EXPECT_EQ(read(target), "untouched");
}

TEST_F(LogExceptionTest, ReportGoesToStandardErrorAndOptionallyToTheRootLogger) {
  ::testing::internal::CaptureStderr();
  handle_log_exception(std::make_exception_ptr(std::runtime_error("broken pipe")));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Logging error:\n", 0), 0u) << err;
  EXPECT_NE(err.find("RuntimeError: broken pipe\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(log_exception_file()));

  // Logged at ERROR by the root logger, whose starting output is standard error too.
  ::testing::internal::CaptureStderr();
  // Direct output is off here, so the captured text can come only from the logger.
  handle_log_exception(std::make_exception_ptr(std::runtime_error("logged")), nullptr, false, false, true);
  err = ::testing::internal::GetCapturedStderr();
  // The logger's own prefix comes first, where the direct report would start with "Logging
  // error:".
  EXPECT_EQ(err.rfind("[3] [", 0), 0u) << err;
  EXPECT_NE(err.find("Logging error:"), std::string::npos);
}

}  // namespace
}  // namespace kelm::logging
