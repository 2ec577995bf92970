/*
 * Exercises service control without touching the real system: the process table is made up below a
 * temporary root, and PATH leads to a stub systemctl. The stub records its calls in a file, so
 * tests can check which commands ran and in which order, while captured log messages show why
 * nothing was done. Signals are tested on real child processes whose ids are entered in the
 * made-up table.
 */
#include "server/manager/service_control.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <fmt/format.h>

#include "common/system/process.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/testing/log_capture.hpp"
#include "server/config/constants.hpp"

namespace vozarerid::manager {
namespace {

using kelm::testing::read_file;
using kelm::testing::ScopedEnv;
using kelm::testing::ScopedSystemRoot;
using kelm::testing::TempDir;
using kelm::testing::write_file;
using kelm::testing::write_program;
using kelm::testing::LogCapture;

// The port and file that a manager started without options gets, so a table entry that names
// neither matches this installation.
const Installation kDefaultInstallation{.port = config::DEFAULT_PORT, .config_file = std::string(config::DEFAULT_CONFIG_FILE)};

// A system root with a process table and a stub `systemctl` first on PATH that appends its
// argument vector (one line per call) to a file and exits with the code for its first argument.
class ServiceControlTest : public ::testing::Test {
 protected:
  ServiceControlTest() : root_guard_(root_.path()), path_guard_("PATH", root_ / "bin") {}

  void add_process(pid_t pid, pid_t ppid, const std::string& name, const std::vector<std::string>& args) {
    write_file(root_ / fmt::format("proc/{}/stat", pid), fmt::format("{} ({}) S {} 1 1 0 -1\n", pid, name, ppid));
    std::string cmdline;
    for (const auto& arg : args) cmdline += arg + '\0';
    write_file(root_ / fmt::format("proc/{}/cmdline", pid), cmdline);
  }

  void with_systemd() { add_process(1, 0, "systemd", {"/sbin/init"}); }

  void install_systemctl(int is_active_exit_code) {
    // Writes its arguments as one line and then exits with the given code only if the first is
    // "is-active". A restart begins with "--no-pager" and so ends with 0. Installing the stub
    // again changes the exit code but keeps the calls recorded so far.
    write_program(root_ / "bin/systemctl",
                  fmt::format("echo \"$*\" >> '{}'\n[ \"$1\" = is-active ] && exit {}\nexit 0", calls_file(),
                              is_active_exit_code));
  }

  std::string calls_file() const { return root_ / "systemctl-calls"; }
  std::string calls() const { return read_file(calls_file()); }

  // The calls once `expected` lines were written (the restart runs in the background).
  std::string wait_for_calls(std::size_t expected) const {
    // Waits up to five seconds, 500 rounds of 10 ms. After that the text is returned as it is, so
    // the caller's comparison fails and shows which calls did arrive.
    for (int i = 0; i < 500; ++i) {
      std::string text = calls();
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= expected) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return calls();
  }

  // Declared first because both guards are built from its path, and destroyed last for the same
  // reason.
  TempDir root_;
  ScopedSystemRoot root_guard_;
  ScopedEnv path_guard_;
};

// The command that the actions status and restart become, word by word.
TEST(SystemctlArgsTest, StatusAndRestartOfTheUnit) {
  EXPECT_EQ(systemctl_args("status"),
            (std::vector<std::string>{"systemctl", "--no-pager", "--lines", "0", "status", "vozarerid"}));
  EXPECT_EQ(systemctl_args("restart"),
            (std::vector<std::string>{"systemctl", "--no-pager", "--lines", "0", "restart", "vozarerid"}));
}

TEST_F(ServiceControlTest, SystemdRunningWhenAProcessNamedSystemdExists) {
  // The kernel keeps 15 characters of a name, which turns "systemd-journald" into
  // "systemd-journal". It begins with "systemd", so this shows that the whole name must match.
  add_process(10, 0, "systemd-journal", {"/lib/systemd/systemd-journald"});
  EXPECT_FALSE(systemd_running());
  with_systemd();
  EXPECT_TRUE(systemd_running());
}

TEST_F(ServiceControlTest, RunningAsksSystemctlForTheUnit) {
  with_systemd();
  install_systemctl(0);
  EXPECT_TRUE(vozarerid_running());
  EXPECT_EQ(calls(), "is-active --quiet vozarerid\n");

  // Any code but 0 means that the unit is not active.
  install_systemctl(3);
  EXPECT_FALSE(vozarerid_running());
}

TEST_F(ServiceControlTest, NotRunningWithoutSystemdOrSystemctl) {
  LogCapture log;
  // The stub would report the unit as active, so the false below can only come from the missing
  // systemd; the empty call list confirms that systemctl was not run.
  install_systemctl(0);
  EXPECT_FALSE(vozarerid_running());
  EXPECT_TRUE(log.contains(kelm::logging::DEBUG, "Systemd not running"));
  EXPECT_EQ(calls(), "");

  with_systemd();
  // Now systemd is present but the program is not, which must give false and a log message instead
  // of an exception.
  std::filesystem::remove(root_ / "bin/systemctl");
  EXPECT_FALSE(vozarerid_running());
  EXPECT_TRUE(log.contains(kelm::logging::DEBUG, "systemctl not found: Command 'systemctl' not found"));
}

TEST_F(ServiceControlTest, RestartIfRunningRestartsTheUnitInTheBackground) {
  LogCapture log;
  with_systemd();
  install_systemctl(0);
  restart_vozarerid_if_running();
  // Two lines are expected: the check, made before the function goes on, and the restart from the
  // background. The stub records only its arguments, so the program name is missing.
  EXPECT_EQ(wait_for_calls(2), "is-active --quiet vozarerid\n--no-pager --lines 0 restart vozarerid\n");
  EXPECT_TRUE(log.contains(kelm::logging::INFO, "Restarting kelmconfd"));
}

TEST_F(ServiceControlTest, RestartIfRunningDoesNothingWhenNotRunning) {
  LogCapture log;
  with_systemd();
  install_systemctl(3);
  restart_vozarerid_if_running();
  // Gives a wrongly started background restart time to record itself before the calls are
  // compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls(), "is-active --quiet vozarerid\n");
  EXPECT_TRUE(log.contains(kelm::logging::INFO, "vozarerid not running"));
}

TEST_F(ServiceControlTest, RestartWithoutSystemdStartsNothing) {
  LogCapture log;
  install_systemctl(0);
  // Called directly, without the check for a running daemon, so it is the restart's own test for
  // systemd that must stop it.
  restart_vozarerid();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls(), "");
  EXPECT_TRUE(log.contains(kelm::logging::DEBUG, "Systemd not running"));
}

TEST_F(ServiceControlTest, ReloadWithoutManagerSendsNothing) {
  LogCapture log;
  with_systemd();
  // The table holds systemd but no daemon, and no stub is installed, since a reload does not use
  // systemctl.
  reload_vozarerid_if_running(kDefaultInstallation);
  EXPECT_TRUE(log.contains(kelm::logging::INFO, "Reloading kelmconfd"));
  EXPECT_TRUE(log.contains(kelm::logging::INFO, "vozarerid not running"));
}

TEST_F(ServiceControlTest, ReloadSendsSighupToTheManager) {
  // A real child stands in for the manager: the process table names it "vozarerid".
  kelm::system::ProcessOptions options;
  options.args = {"/bin/sleep", "30"};
  kelm::system::Popen child(std::move(options));
  with_systemd();
  // Has neither port nor file among its arguments and no environ file, so both fall back to the
  // defaults and match the installation.
  add_process(child.pid(), 1, "vozarerid", {"/usr/bin/vozarerid", "--log-level", "6"});
  reload_vozarerid_if_running(kDefaultInstallation);
  // `sleep` does not handle SIGHUP and is ended by it, which is reported as the negative signal
  // number. The wait of 5 seconds is well below the 30 of the sleep, so a normal end cannot be
  // mistaken for the signal.
  EXPECT_EQ(child.wait_for(kelm::system::Seconds(5)), -SIGHUP);
}

// The manager of another installation (its own port and configuration file) is left alone.
TEST_F(ServiceControlTest, ReloadLeavesTheManagerOfAnotherInstallation) {
  kelm::system::ProcessOptions options;
  options.args = {"/bin/sleep", "30"};
  kelm::system::Popen child(std::move(options));
  with_systemd();
  // Both the port and the file have to differ, because a match in either one would select this
  // manager.
  add_process(child.pid(), 1, "vozarerid",
              {"/usr/bin/vozarerid", "--port", "14447", "--config-file", "/etc/other/vozarerid.conf"});
  LogCapture log;
  reload_vozarerid_if_running(kDefaultInstallation);
  EXPECT_TRUE(log.contains(kelm::logging::INFO, "vozarerid not running"));
  // No exit status after one second means that the child is still running and was not signalled.
  EXPECT_FALSE(child.wait_for(kelm::system::Seconds(1)).has_value());
  // Ends the child now, as it would otherwise sleep for the rest of its 30 seconds.
  child.send_signal(SIGTERM);
}

}  // namespace
}  // namespace vozarerid::manager
