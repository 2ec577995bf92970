/*
 * Exercises the instance guard on a made-up process table below a temporary root. The fixture
 * registers the test's real pid under a chosen name, since the guard asks the kernel for its own
 * pid and then looks that up in the table. Each test adds further processes and compares the error
 * text, where an empty text means that the guard let the program start.
 */
#include "common/system/single_instance.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/system/errors.hpp"
#include "common/system/process_table.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/testing/log_capture.hpp"

namespace kelm::system {
namespace {

using testing::ScopedSystemRoot;
using testing::TempDir;
using testing::write_file;

// A fake process table in which this test process runs as "vozarerid" below pid 1.
class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() : root_(dir_.path()), own_(::getpid()) {
    process(1, 0, "systemd");
    process(own_, 1, "vozarerid");
  }
  // Writes the stat line and, when given, the command line. Without a command line the name in
  // stat is the only one available.
  void process(pid_t pid, pid_t ppid, const std::string& name, const std::string& cmdline = {}) {
    auto base = dir_ / ("proc/" + std::to_string(pid));
    write_file(base + "/stat", std::to_string(pid) + " (" + name + ") S " + std::to_string(ppid) + " 1 1 0 -1\n");
    if (!cmdline.empty()) write_file(base + "/cmdline", cmdline);
  }
  // Turns the exception into its text, so that both outcomes can be checked with one comparison.
  std::string error_of(std::optional<std::string> name = std::nullopt) {
    try {
      ensure_not_already_running(std::move(name));
    } catch (const SystemError& error) {
      return error.what();
    }
    return {};
  }

  TempDir dir_;
  ScopedSystemRoot root_;
  pid_t own_;
};

TEST_F(SingleInstanceTest, AloneIsFine) { EXPECT_EQ(error_of(), ""); }

TEST_F(SingleInstanceTest, AnotherInstance) {
  process(4242, 1, "vozarerid");
  EXPECT_EQ(error_of(), "Another 'vozarerid' process is running (pids: 4242 / " + std::to_string(own_) + ").");
}

TEST_F(SingleInstanceTest, NameWithExeSuffixAndExplicitName) {
  process(4243, 1, "tool.exe");
  // The message carries the name that was asked for, not the "tool.exe" that was found.
  EXPECT_EQ(error_of("tool"), "Another 'tool' process is running (pids: 4243 / " + std::to_string(own_) + ").");
  EXPECT_EQ(error_of("other"), "");
}

TEST_F(SingleInstanceTest, OwnFamilyIsIgnored) {
  // A parent that runs the same program (a manager) and a worker child.
  process(900, 1, "vozarerid");
  // Replaces the fixture's entry for this process, which moves it from below pid 1 to below 900.
  // The guard then sees a parent, a child and a grandchild with its own name.
  process(own_, 900, "vozarerid");
  process(4300, own_, "vozarerid");
  process(4301, 4300, "vozarerid");
  EXPECT_EQ(error_of(), "");
}

TEST_F(SingleInstanceTest, ProcessesInContainersAreIgnored) {
  // The explicit length of 49 keeps the NUL bytes between the arguments; without it the string
  // would end after the program path.
  process(5000, 1, "containerd-shim", std::string("/usr/bin/containerd-shim-runc-v2\0-namespace\0moby\0", 49));
  process(5001, 5000, "tini");
  process(5002, 5001, "vozarerid");
  process(6000, 1, "lxc-start");
  process(6001, 6000, "vozarerid");
  // The full name comes from the command line, so the runtime check has to work by prefix and not
  // by equality.
  EXPECT_EQ(read_process(5000)->name, "containerd-shim-runc-v2");
  kelm::testing::LogCapture log;
  EXPECT_EQ(error_of(), "");
  // The log shows that both processes matched by name and were dropped because of the container;
  // an empty error alone would not prove that.
  EXPECT_TRUE(log.contains(logging::DEBUG, "Process is running in container 5002, skipping"));
  EXPECT_TRUE(log.contains(logging::DEBUG, "Process is running in container 6001, skipping"));
}

TEST_F(SingleInstanceTest, LongNamesComeFromTheCommandLine) {
  // The kernel keeps 15 characters of a name.
  process(7000, 1, "vozarerid-manag", std::string("/usr/bin/vozarerid-manager\0--foreground\0", 40));
  EXPECT_EQ(read_process(7000)->name, "vozarerid-manager");
  // The stat entry holds only "vozarerid-manag", so a match on the long name depends on the
  // command line.
  EXPECT_NE(error_of("vozarerid-manager"), "");
}

TEST_F(SingleInstanceTest, UnlistableProcessTableFindsNothing) {
  TempDir empty;
  // Takes the place of the fixture's root until the test ends. The name is passed in because the
  // default would need this process's entry, which the empty root does not have.
  ScopedSystemRoot root(empty.path());
  EXPECT_EQ(error_of("vozarerid"), "");
}

}  // namespace
}  // namespace kelm::system
