/*
 * Runs the process searches against a made-up process table: stat, cmdline and environ files
 * written below a temporary directory that a scoped guard turns into the system root. The
 * machine's own processes therefore do not influence the results. Tests add processes with chosen
 * ids, parents and states, run a search and compare the process ids it returns. The tests for
 * ignoring oneself or one's parents enter the real id of the test process, because the code under
 * test compares with getpid().
 */
#include "server/manager/manager_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/testing/log_capture.hpp"
#include "server/worker/worker_info.hpp"

namespace vozarerid::manager {
namespace {

using kelm::testing::ScopedSystemRoot;
using kelm::testing::TempDir;
using kelm::testing::write_file;

// A process table under a temporary system root.
class ManagerProcessTest : public ::testing::Test {
 protected:
  ManagerProcessTest() : root_guard_(root_.path()) {}

  void add_process(pid_t pid, pid_t ppid, const std::string& name, const std::vector<std::string>& args,
                   char state = 'S') {
    // Process id, name in parentheses, state and parent id come first, in the order of the
    // kernel's stat file; the remaining numbers are filler.
    write_file(root_ / fmt::format("proc/{}/stat", pid), fmt::format("{} ({}) {} {} 1 1 0 -1\n", pid, name, state, ppid));
    std::string cmdline;
    // Ends each argument with a NUL, as the kernel does. Without arguments the file is still
    // written but empty, which is a different case from a missing file.
    for (const auto& arg : args) cmdline += arg + '\0';
    write_file(root_ / fmt::format("proc/{}/cmdline", pid), cmdline);
  }

  // Must stay declared before the guard: members are built in this order, and the guard takes the
  // directory's path. On destruction the guard goes first, while the directory still exists.
  TempDir root_;
  ScopedSystemRoot root_guard_;
};

TEST(IsManagerTest, SubCommandsAndWorkersAreNoManagers) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool expected;
  };
  // Worth noting are "start", which is no sub-command and leaves the process a manager, the empty
  // argument list, which also does, and "python3", where "vozarerid" as an argument does not make
  // up for the wrong process name.
  const Case cases[] = {
      {"vozarerid", {"/usr/bin/vozarerid"}, true},
      {"vozarerid", {"/usr/bin/vozarerid", "--log-level", "6", "start"}, true},
      {"vozarerid", {"/usr/bin/vozarerid", "backup", "/tmp/x"}, false},
      {"vozarerid", {"vozarerid", "health-check"}, false},
      {"vozarerid", {"vozarerid", "set-config", "x"}, false},
      {"vozarerid", {"vozarerid", std::string(worker::kWorkerProcessMarker)}, false},
      {"vozarerid", {}, true},
      {"python3", {"python3", "vozarerid"}, false},
      {"vozarerid-x", {"vozarerid-x"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_manager(c.name, c.args), c.expected) << c.name << " " << fmt::format("{}", fmt::join(c.args, " "));
  }
}

TEST_F(ManagerProcessTest, HighestProcessIdOfTheManagersWins) {
  add_process(1, 0, "systemd", {"/sbin/init"});
  add_process(200, 1, "vozarerid", {"/usr/bin/vozarerid", "--config-file", "/etc/kelm/my conf"});
  add_process(300, 1, "vozarerid", {"/usr/bin/vozarerid", "--log-level", "5"});
  // This worker and the backup command below have higher ids than 300, so the test would fail if
  // either were taken for a manager.
  add_process(310, 300, "vozarerid", {"/usr/bin/vozarerid", std::string(worker::kWorkerProcessMarker)});
  add_process(400, 1, "vozarerid", {"/usr/bin/vozarerid", "backup"});
  auto manager = get_manager_process();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->pid, 300);
  EXPECT_EQ(manager->command_line, "/usr/bin/vozarerid --log-level 5");
}

TEST_F(ManagerProcessTest, TheManagerOfAnInstallationServesItsPortOrReadsItsFile) {
  using namespace std::string_literals;
  // Gives no file, so it counts as reading the default one. That is why the case with
  // "/etc/kelm/vozarerid.conf" finds 200.
  add_process(200, 1, "vozarerid", {"/usr/bin/vozarerid", "--port", "4500"});
  add_process(300, 1, "vozarerid", {"/usr/bin/vozarerid", "--port=4447", "-c", "/srv/a.conf"});
  add_process(400, 1, "vozarerid", {"/usr/bin/vozarerid"});
  // The `s` suffix makes a std::string of the literal's full length; a plain literal would end at
  // the first embedded NUL and lose the second variable.
  write_file(root_ / "proc/400/environ", "VOZARERID_PORT=4600\0VOZARERID_CONFIG_FILE=/srv/b.conf\0"s);
  add_process(500, 1, "vozarerid", {"/usr/bin/vozarerid", "start"});
  // With no port given, this manager gets the default port, and its default file moves below
  // /srv/var. It is therefore found by "/srv/var/etc/kelm/vozarerid.conf" but not by
  // "/etc/kelm/vozarerid.conf".
  write_file(root_ / "proc/500/environ", "VOZARERID_FIXED_PATH_ROOT=/srv/var\0"s);
  // Port 4700 belongs to no manager, so those cases match by file alone, as "/srv/none.conf"
  // leaves only the port to match. Port 4447 is served by 300 through its option and by 500
  // through the default, and the higher id wins. The last case matches neither way, and 0 means
  // that no manager is expected.
  const struct {
    std::int64_t port;
    const char* file;
    pid_t manager;
  } cases[] = {
      {4500, "/srv/none.conf", 200},
      {4600, "/srv/none.conf", 400},
      {4700, "/srv/b.conf", 400},
      {4700, "/srv/a.conf", 300},
      {4700, "/srv/var/etc/kelm/vozarerid.conf", 500},
      {4700, "/etc/kelm/vozarerid.conf", 200},
      {4447, "/srv/none.conf", 500},
      {4701, "/srv/other.conf", 0},
  };
  for (const auto& c : cases) {
    const auto manager = get_installation_manager({.port = c.port, .config_file = c.file});
    EXPECT_EQ(manager ? manager->pid : 0, c.manager) << c.port << " " << c.file;
  }
}

TEST_F(ManagerProcessTest, CommandLineIsQuotedForTheShell) {
  // Covers each kind of quoting: plain words stay bare, a blank needs single quotes, an apostrophe
  // closes the quotes, stands in double quotes and reopens them, and an empty argument becomes ''.
  // The empty one comes last, so it also checks that reading the command line strips only one
  // final NUL.
  add_process(200, 1, "vozarerid", {"/usr/bin/vozarerid", "--config-file", "/etc/kelm/my conf", "--x=it's", ""});
  auto manager = get_manager_process();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->command_line, "/usr/bin/vozarerid --config-file '/etc/kelm/my conf' '--x=it'\"'\"'s' ''");
}

TEST_F(ManagerProcessTest, ContainersZombiesAndVanishedProcessesAreSkipped) {
  kelm::testing::LogCapture log;
  add_process(1, 0, "systemd", {"/sbin/init"});
  add_process(100, 1, "lxc-start", {"lxc-start", "-n", "c1"});
  add_process(101, 100, "vozarerid", {"/usr/bin/vozarerid"});
  add_process(110, 1, "containerd-shim", {"/usr/bin/containerd-shim-runc-v2", "-namespace", "moby"});
  // Puts a shell between the runtime and the daemon, so 112 is skipped only if the search climbs
  // beyond the direct parent.
  add_process(111, 110, "sh", {"sh"});
  add_process(112, 111, "vozarerid", {"/usr/bin/vozarerid"});
  add_process(120, 1, "vozarerid", {}, 'Z');
  // Listed, but its command line is gone by the time it is read.
  write_file(root_ / "proc/130/stat", "130 (vozarerid) S 1 1 1 0 -1\n");
  // Has the lowest id of all the candidates, so any process wrongly kept would win over it and
  // fail the test.
  add_process(50, 1, "vozarerid", {"/usr/bin/vozarerid"});

  auto manager = get_manager_process();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->pid, 50);
  EXPECT_TRUE(log.contains(kelm::logging::DEBUG, "Process 101 is running in container 100, skipping"));
  EXPECT_TRUE(log.contains(kelm::logging::DEBUG, "Process 112 is running in container 110, skipping"));
}

TEST_F(ManagerProcessTest, WorkersWhoseManagerEndedAreOrphans) {
  const std::string marker(worker::kWorkerProcessMarker);
  add_process(1, 0, "systemd", {"/sbin/init"});
  add_process(300, 1, "vozarerid", {"/usr/bin/vozarerid"});
  // The one worker here with a live manager as its parent, so it must not be reported.
  add_process(310, 300, "vozarerid", {"/usr/bin/vozarerid", marker, "node:1"});
  // Handed to init or to a subreaper once their manager was killed.
  add_process(320, 1, "exe", {"/proc/self/exe", marker, "node:1"});
  add_process(400, 1, "sh", {"sh"});
  add_process(410, 400, "vozarerid", {"/usr/bin/vozarerid", marker, "node:2"});
  // Below a command of the daemon, not a manager.
  add_process(500, 1, "vozarerid", {"/usr/bin/vozarerid", "backup"});
  add_process(510, 500, "vozarerid", {"/usr/bin/vozarerid", marker, "node:3"});
  // A zombie and a worker inside a container are none.
  add_process(330, 1, "vozarerid", {"/usr/bin/vozarerid", marker}, 'Z');
  add_process(110, 1, "containerd-shim", {"/usr/bin/containerd-shim-runc-v2"});
  add_process(112, 110, "vozarerid", {"/usr/bin/vozarerid", marker});
  // Not a worker.
  add_process(600, 1, "vozarerid", {"/usr/bin/vozarerid", "health-check"});
  // Has the name of a started worker but lacks the marker, which shows that "exe" alone is not
  // enough.
  add_process(610, 1, "exe", {"/proc/self/exe", "other"});

  // Passing false keeps the real process id of the test from mattering, should it equal one of the
  // made-up ids. The expected ids are in ascending order, as the search sorts them.
  EXPECT_EQ(get_orphaned_workers(false), (std::vector<pid_t>{320, 410, 510}));
}

TEST_F(ManagerProcessTest, NoManagerGivesNoValue) {
  add_process(1, 0, "systemd", {"/sbin/init"});
  // "restore" is a sub-command, so the daemon's name alone does not make this process a manager.
  add_process(400, 1, "vozarerid", {"/usr/bin/vozarerid", "restore", "x"});
  EXPECT_FALSE(get_manager_process());
}

// Nothing is written here, so the root has no proc directory; the search must answer with no value
// instead of throwing.
TEST_F(ManagerProcessTest, MissingProcessTableGivesNoValue) { EXPECT_FALSE(get_manager_process()); }

TEST_F(ManagerProcessTest, IgnoreSelfLeavesOutThisProcessAndItsDescendants) {
  const pid_t self = ::getpid();
  add_process(self, 1, "vozarerid", {"/usr/bin/vozarerid"});
  // The higher id makes the child win the plain search. It would also win if only the process
  // itself were ignored, so finding nothing below proves that descendants are left out too.
  add_process(self + 1000000, self, "vozarerid", {"/usr/bin/vozarerid"});
  EXPECT_EQ(get_manager_process()->pid, self + 1000000);
  EXPECT_FALSE(get_manager_process(/*ignore_self=*/true));
}

TEST_F(ManagerProcessTest, IgnoreParentsLeavesOutTheAncestors) {
  const pid_t self = ::getpid();
  add_process(2, 1, "vozarerid", {"/usr/bin/vozarerid"});
  add_process(3, 2, "sh", {"sh"});
  // "setup" keeps the test process from being a manager, so the only candidate is 2, its
  // grandparent, reached through the shell.
  add_process(self, 3, "vozarerid", {"/usr/bin/vozarerid", "setup"});
  EXPECT_EQ(get_manager_process()->pid, 2);
  EXPECT_FALSE(get_manager_process(false, /*ignore_parents=*/true));
}

}  // namespace
}  // namespace vozarerid::manager
