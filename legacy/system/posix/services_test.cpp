/*
 * Checks the DHCP, Samba, clock, session and daemon helpers of the POSIX layer. Where a helper
 * reads system files or starts systemctl or date, a StubSystem supplies the files and the program
 * output and records the calls, so a test can assert what was run as well as what was returned.
 * The command and daemon tests start real processes and judge them by log records, pipe output or
 * a report file. Service names once found stay remembered in the process, so a test must forget
 * them before a changed unit listing can count.
 */
#include "legacy/system/posix/services.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/exceptions/errors.hpp"
#include "common/logging/levels.hpp"
#include "common/system/errors.hpp"
#include "common/testing/eventually.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/stub_system.hpp"
#include "legacy/system/posix/posix.hpp"
#include "legacy/system/select/select.hpp"

namespace kelm::legacy::system {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each row names the files that exist and the paths expected from them. The second row lists its
// files out of search order: "/etc/dhcpd.conf" must still win over the dhcp3 file, since the order
// of the search decides. An empty optional means that nothing is found, so the default and then
// the error are checked.
TEST(DhcpdFiles, FirstExistingPath) {
  struct Case {
    std::vector<const char*> present;
    std::optional<std::string> config;
    std::optional<std::string> init;
  };
  const Case cases[] = {
      {{"/etc/dhcp/dhcpd.conf"}, "/etc/dhcp/dhcpd.conf", std::nullopt},
      {{"/etc/dhcp3/dhcpd.conf", "/etc/dhcpd.conf", "/etc/init.d/dhcp3-server", "/etc/init.d/isc-dhcp-server"},
       "/etc/dhcpd.conf", "/etc/init.d/isc-dhcp-server"},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new stub root for each row, so files of one row cannot be found in the next.
    kelm::testing::StubSystem stubs({});
    for (const char* path : c.present) stubs.system_file(path, "");
    if (c.config) {
      EXPECT_EQ(locateDHCPDConfig(), *c.config);
    } else {
      EXPECT_EQ(locateDHCPDConfig("/srv/dhcpd.conf"), "/srv/dhcpd.conf");
      try {
        locateDHCPDConfig();
        ADD_FAILURE() << "located";
      } catch (const kelm::system::SystemError& error) {
        EXPECT_STREQ(error.what(), "Could not locate dhcpd.conf.");
      }
    }
    if (c.init) {
      // A file that exists wins over the default, so "unused" must not come back.
      EXPECT_EQ(locateDHCPDInit("unused"), *c.init);
    } else {
      EXPECT_THROW(locateDHCPDInit(), kelm::system::SystemError);
    }
  }
}

// Passing the lines replaces the run of systemctl. The heading, the socket unit, the empty line
// and the closing count give no name, leading blanks are skipped, and "@" and "_" stay part of a
// name. The result is a std::set, so the expected names stand in sorted order and not in that of
// the lines.
TEST(ServiceNames, UnitFileLines) {
  const System layer = select_system("linux");
  const std::set<std::string> names = getServiceNames(
      layer, std::vector<std::string>{"UNIT FILE                              STATE           VENDOR PRESET",
                                      "  isc-dhcp-server.service              enabled         enabled",
                                      "getty@.service                         enabled         enabled",
                                      "systemd_fsck-root.service static",
                                      "ssh.socket                             disabled",
                                      "",
                                      "42 unit files listed."});
  EXPECT_THAT(names, ElementsAre("getty@", "isc-dhcp-server", "systemd_fsck-root"));
}

// The service programs of these tests; names found are remembered, so each test starts afresh.
class ServicesTest : public ::testing::Test {
 protected:
  // Forgetting at both ends also keeps names found here from reaching later tests in the same
  // process.
  ServicesTest() { forget_service_names(); }
  ~ServicesTest() override { forget_service_names(); }
  void units(const std::string& listing) { stubs_.output("systemctl", listing); }
  void distribution(const std::string& os_release) { stubs_.system_file("/etc/os-release", os_release); }

  // Declared before layer_, so the stub programs are in place when select_system runs.
  kelm::testing::StubSystem stubs_{{"systemctl", "service", "lsb_release"}, {"systemctl", "service", "lsb_release"}};
  System layer_ = select_system("linux");
};

// Three lookups of the name, one of them inside the restart command, must cause a single listing.
// The exact list of calls also shows that the service program is only named in the restart command
// and not run.
TEST_F(ServicesTest, DhcpServiceAndRestartCommand) {
  units("isc-dhcp-server.service enabled enabled\nssh.service enabled enabled\n");
  EXPECT_EQ(getDHCPServiceName(layer_), "isc-dhcp-server");
  EXPECT_EQ(getDHCPDRestartCommand(layer_), stubs_.stub_path("service") + " isc-dhcp-server restart");
  // Remembered: the units are not listed again.
  units("");
  EXPECT_EQ(getDHCPServiceName(layer_), "isc-dhcp-server");
  EXPECT_THAT(stubs_.calls(), ElementsAre("systemctl [list-unit-files]"));
}

// Walks down the fallbacks of the restart command by taking away one source at a time: no listed
// unit leaves the init script, removing the script leaves the default, and without a default the
// call throws.
TEST_F(ServicesTest, RestartCommandWithoutService) {
  units("ssh.service enabled\n");
  stubs_.system_file("/etc/init.d/dhcp3-server", "");
  EXPECT_EQ(getDHCPServiceName(layer_), std::nullopt);
  EXPECT_EQ(getDHCPDRestartCommand(layer_), "/etc/init.d/dhcp3-server restart");
  std::filesystem::remove(stubs_.root() + "/etc/init.d/dhcp3-server");
  EXPECT_EQ(getDHCPDRestartCommand(layer_, "rcdhcpd restart"), "rcdhcpd restart");
  try {
    getDHCPDRestartCommand(layer_);
    FAIL() << "found";
  } catch (const kelm::system::SystemError& error) {
    EXPECT_STREQ(error.what(), "Could not find DHCPD restart command.");
  }
  // A failing listing gives no name.
  stubs_.exit_code("systemctl", 1);
  EXPECT_EQ(getDHCPServiceName(layer_), std::nullopt);
}

// Rows cover the sources of the name in their order of precedence. On SLES the answer is "smb"
// although smbd is listed, and no listing is made. Debian 12 with smbd listed takes the unit, and
// nmbd before it does not match. With no Samba unit listed, the distribution and its version
// decide: Debian 6.0 gives "samba", Debian 12 "smbd". Gentoo has no such name, so only a default
// helps.
TEST_F(ServicesTest, SambaServiceName) {
  struct Case {
    const char* os_release;
    const char* listing;
    const char* expected;  // none: fails
    bool listed;
  };
  const Case cases[] = {
      {"ID=sles\nVERSION_ID=15.5\n", "smbd.service enabled\n", "smb", false},
      {"ID=debian\nVERSION_ID=12\n", "nmbd.service enabled\nsmbd.service enabled\n", "smbd", true},
      {"ID=debian\nVERSION_ID=6.0\n", "ssh.service enabled\n", "samba", true},
      {"ID=debian\nVERSION_ID=12\n", "ssh.service enabled\n", "smbd", true},
      {"ID=ubuntu\nVERSION_ID=22.04\n", "", "smbd", true},
      {"ID=opensuse\nVERSION_ID=42.3\n", "", "smb", true},
      {"ID=rhel\nVERSION_ID=9.2\n", "smb.service enabled\n", "smb", true},
      {"ID=gentoo\nVERSION_ID=2.14\n", "", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os_release);
    // Without this the name found for the previous row would answer, and the recorded calls would
    // mix the rows.
    forget_service_names();
    stubs_.clear_calls();
    distribution(c.os_release);
    units(c.listing);
    if (c.expected != nullptr) {
      EXPECT_EQ(getSambaServiceName(layer_), c.expected);
    } else {
      EXPECT_EQ(getSambaServiceName(layer_, "samba-ad-dc"), "samba-ad-dc");
      try {
        getSambaServiceName(layer_);
        ADD_FAILURE() << "found";
      } catch (const kelm::system::SystemError& error) {
        EXPECT_STREQ(error.what(), "Could not get samba service name.");
      }
    }
    // Searches all recorded calls for the listing, so calls of other stub programs do not affect
    // the result.
    bool listed = false;
    for (const auto& call : stubs_.calls()) listed = listed || call == "systemctl [list-unit-files]";
    EXPECT_EQ(listed, c.listed);
  }
  // Without the fallback by distribution the default answers.
  forget_service_names();
  // The same Ubuntu data gave "smbd" in the table above, so "given" can only come from switching
  // the fallback off.
  distribution("ID=ubuntu\nVERSION_ID=22.04\n");
  units("");
  EXPECT_EQ(getSambaServiceName(layer_, "given", false), "given");
}

// The plain POSIX operations know no sessions: the queries come back empty, and information on a
// session holds just the id that was asked for.
TEST_F(ServicesTest, SessionQueriesOfThePosixDefaults) {
  const System posix_layer("posix", posix_operations(), posix_hooks());
  EXPECT_EQ(getActiveSessionId(posix_layer), std::nullopt);
  EXPECT_EQ(getActiveConsoleSessionId(posix_layer), std::nullopt);
  EXPECT_TRUE(getActiveSessionInformation(posix_layer).empty());
  EXPECT_EQ(posix_layer.getSessionInformation("7"), (SessionInformation{{"SessionId", "7"}}));
}

// Month, day, hour, minute and second lose their leading zeros, while the fraction is filled up to
// six digits: "03:04:05.5" becomes "3:4:5.500000". A missing fraction, a "T" as separator and a
// seventh fraction digit are rejected.
TEST_F(ServicesTest, SettingTheClock) {
  const std::pair<const char*, const char*> arguments[] = {
      {"2014-07-15 13:20:24.085661", "--set=2014-7-15 13:20:24.085661"},
      {"2024-01-02 03:04:05.5", "--set=2024-1-2 3:4:5.500000"},
      {"1999-12-31 00:00:00.000001", "--set=1999-12-31 0:0:0.000001"},
  };
  for (const auto& [text, argument] : arguments) EXPECT_EQ(date_set_argument(text), argument);
  for (const char* text : {"2014-07-15 13:20:24", "2014-07-15T13:20:24.1", "2014-07-15 13:20:24.1234567", "now"}) {
    EXPECT_THROW(date_set_argument(text), exceptions::ValueError) << text;
  }

  // The stub takes the place of the real date program, so the test does not change the machine's
  // clock.
  kelm::testing::StubSystem clock({"date"}, {"date"});
  kelm::testing::LogCapture log;
  setLocalSystemTime(layer_, "2014-07-15 13:20:24.085661");
  EXPECT_THAT(clock.calls(), ElementsAre("date [--set=2014-7-15 13:20:24.085661]"));
  // A text without fraction and a failing date only reach the log.
  setLocalSystemTime(layer_, "2014-07-15 13:20:24");
  clock.exit_code("date", 1);
  setLocalSystemTime(layer_, "2014-07-15 13:20:25.1");
  // Still two calls after three attempts: the text without fraction failed before date was
  // started.
  EXPECT_THAT(clock.calls(),
              ElementsAre("date [--set=2014-7-15 13:20:24.085661]", "date [--set=2014-7-15 13:20:25.100000]"));
  bool failure_logged = false;
  for (const auto& record : log.at_least(logging::ERROR)) {
    failure_logged = failure_logged || record.message.rfind("Failed to set System Time: ", 0) == 0;
  }
  EXPECT_TRUE(failure_logged);
  // Empty text is the one failure that reaches the caller, unlike the logged ones above.
  try {
    setLocalSystemTime(layer_, "");
    FAIL() << "set";
  } catch (const exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "Invalid timestring given. It should be in format like: '2014-07-15 13:20:24.085661'");
  }
}

// True if a record has exactly this level and this whole message. Messages with parts that vary,
// such as a process id, are searched for in the tests themselves.
bool logged(const kelm::testing::LogCapture& log, int level, const std::string& message) {
  for (const auto& record : log.records()) {
    if (record.levelno == level && record.message == message) return true;
  }
  return false;
}

TEST(RunCommandInSession, WithoutWaiting) {
  const System layer = select_system("linux");
  SessionCommandOptions options;
  options.waitForProcessEnding = false;
  SessionCommandResult result = runCommandInSession(layer, std::string("echo started; echo to-stderr >&2"), options);
  ASSERT_TRUE(result.process);
  EXPECT_EQ(result.processId, result.process->pid());
  // Waiting before reading works because the few bytes of output fit into the pipe; a command with
  // much output would block on a full pipe and not end.
  EXPECT_EQ(result.process->wait(), 0);
  std::string output;
  char buffer[256];
  for (;;) {
    // EAGAIN means that no data is there yet, so the read is tried again. Zero marks the end of
    // the output, and errno is looked at only after a negative result.
    const ssize_t n = ::read(result.process->stdout_fd(), buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EAGAIN) {
      break;
    }
  }
  // Both streams share one pipe, so the lines appear in the order in which they were written.
  EXPECT_EQ(output, "started\nto-stderr\n");
}

// The exit code sets the level of the log records: 3 gives warnings, 0 gives information. The
// result is empty in both members once the call has waited.
TEST(RunCommandInSession, WaitingLogsOutputAndExitCode) {
  const System layer = select_system("linux");
  kelm::testing::LogCapture log;
  SessionCommandResult result = runCommandInSession(layer, std::string("printf 'a\\nb\\n'; exit 3"));
  EXPECT_FALSE(result.process);
  EXPECT_FALSE(result.processId);
  EXPECT_TRUE(logged(log, logging::WARNING, "Process output:\na\nb\n"));
  bool ended = false;
  for (const auto& record : log.records()) {
    ended = ended ||
            (record.levelno == logging::WARNING && record.message.find("ended with exit code 3") != std::string::npos);
  }
  EXPECT_TRUE(ended);

  // Without a shell the vector is the argument list itself, so "one word" stays one argument in
  // spite of its blank.
  SessionCommandOptions direct;
  direct.shell = false;
  runCommandInSession(layer, std::vector<std::string>{"printf", "%s", "one word"}, direct);
  EXPECT_TRUE(logged(log, logging::INFO, "Process output:\none word"));
}

TEST(RunCommandInSession, TimeOut) {
  const System layer = select_system("linux");
  SessionCommandOptions options;
  options.timeoutSeconds = 1;
  try {
    runCommandInSession(layer, std::string("sleep 60"), options);
    FAIL() << "waited";
  } catch (const kelm::system::SystemError& error) {
    // The counted time is a sum of 0.1 steps in floating point. Ten steps give 0.9999999999999999,
    // still below the timeout of 1, so an eleventh is counted and the message shows
    // 1.0999999999999999.
    EXPECT_THAT(error.what(), ::testing::MatchesRegex(
                                  "Timed out after 1\\.0999999999999999 seconds while waiting for process [0-9]+"));
  }
}

// The session's environment reaches the command; a grant that fails leaves the common one.
TEST(RunCommandInSession, SessionEnvironment) {
  Operations operations = posix_operations();
  // Stands in for the session access of a real layer: ":0" is granted with its own DISPLAY, any
  // other session throws.
  operations.grant_session_access = [](const System&, const std::string&, const std::string& session) {
    if (session != ":0") throw exceptions::ValueError("Session " + session + " not found");
    Environment environment = kelm::system::get_subprocess_environment();
    environment["DISPLAY"] = ":0";
    return environment;
  };
  const System layer("linux", std::move(operations), posix_hooks());
  kelm::testing::LogCapture log;
  SessionCommandOptions options;
  options.sessionId = ":0";
  runCommandInSession(layer, std::string("echo \"display=$DISPLAY\""), options);
  EXPECT_TRUE(logged(log, logging::INFO, "Process output:\ndisplay=:0\n"));
  options.sessionId = ":7";
  // Prints "none" where DISPLAY is unset or empty; the command must still run after the failed
  // grant.
  runCommandInSession(layer, std::string("echo \"display=${DISPLAY:-none}\""), options);
  bool grant_failure = false;
  for (const auto& record : log.at_least(logging::ERROR)) {
    grant_failure = grant_failure || (record.message.rfind("Failed to grant access to session :7 to user ", 0) == 0 &&
                                      record.message.find("Session :7 not found") != std::string::npos);
  }
  EXPECT_TRUE(grant_failure);
  // The first message is already in the log from session ":0", so this holds only if ":7" was not
  // passed on as the display.
  EXPECT_FALSE(logged(log, logging::INFO, "Process output:\ndisplay=:0\n") &&
               logged(log, logging::INFO, "Process output:\ndisplay=:7\n"));
}

// A child of the test daemonises and its daemon writes where it ended up.
TEST(Daemonize, DetachesFromSessionAndStreams) {
  kelm::testing::TempDir dir;
  // The daemon changes its directory and loses its output streams, so it reports through a file.
  const std::string report = dir.path() + "/report";
  const pid_t test_pid = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only the daemon comes back from daemonize(). It must not return into the test runner, so
    // exceptions are swallowed and the process leaves by _exit; a failure then shows as a report
    // that does not appear.
    try {
      daemonize();
      char cwd[256] = {};
      const char* got = ::getcwd(cwd, sizeof cwd);
      char out[256] = {};
      // readlink adds no terminating zero. The zeroed buffer and the size reduced by one supply
      // it.
      const ssize_t n = ::readlink("/proc/self/fd/1", out, sizeof out - 1);
      std::ofstream(report + ".tmp") << ::getpid() << ' ' << ::getsid(0) << ' ' << ::getppid() << ' '
                                     << (got != nullptr ? got : "?") << ' ' << (n > 0 ? out : "?") << '\n';
      // Renaming the finished file keeps the test from reading a half-written report.
      std::filesystem::rename(report + ".tmp", report);
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  // Collects the process that called daemonize(), whose status 0 comes from the exit of the first
  // parent. The daemon lives on and is not waited for here, hence the polling for its report
  // below.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(kelm::testing::eventually([&] { return std::filesystem::exists(report); }, std::chrono::seconds(60)));
  std::ifstream in(report);
  // The order of reading must match the order in which the daemon writes its fields.
  pid_t daemon = 0, session = 0, parent = 0;
  std::string cwd, stdout_target;
  in >> daemon >> session >> parent >> cwd >> stdout_target;
  // The daemon is a grandchild of the caller: in a new session that its parent started, not leading
  // it, not a child of the test or of the caller.
  EXPECT_NE(session, ::getsid(0));
  EXPECT_NE(session, child);
  // A process that does not lead its session cannot gain a controlling terminal by opening one,
  // which is the purpose of the second fork.
  EXPECT_NE(daemon, session);
  EXPECT_NE(parent, test_pid);
  EXPECT_NE(parent, child);
  EXPECT_EQ(cwd, "/");
  EXPECT_EQ(stdout_target, "/dev/null");
}

}  // namespace
}  // namespace kelm::legacy::system
