/*
 * Tests the DHCP control settings, the lock that guards the DHCP server's file and the thread that
 * restarts the server. StubSystem supplies a root for the fixed paths and scripted programs such
 * as systemctl and sudo, whose output, exit code and calls the tests set or read. The lock and
 * thread tests force their overlaps with a child process, pipes and promises, so that they do not
 * depend on lucky timing.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/exceptions/errors.hpp"
#include "common/testing/eventually.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/dhcpd/control_config.hpp"
#include "server/dhcpd/dhcpd_lock.hpp"
#include "server/dhcpd/reload_thread.hpp"
#include "server/utils/system_programs_testing.hpp"

namespace vozarerid::dhcpd {
namespace {

using kelm::testing::read_file;
using kelm::testing::TempDir;
using kelm::testing::write_file;
using kelm::types::Map;
using ::testing::ElementsAre;
using vozarerid::utils::testing::StubSystem;

// The files appear from the last candidate to the first, so each new one must take over from the
// path found before. The first check runs with no file at all and gets the default.
TEST(DhcpdConfLocation, TakesTheFirstExistingCandidate) {
  StubSystem system;
  EXPECT_EQ(get_dhcpd_conf_location(), system.root() + "/etc/dhcp/dhcpd.conf");
  system.system_file("/etc/dhcp3/dhcpd.conf", "");
  EXPECT_EQ(get_dhcpd_conf_location(), system.root() + "/etc/dhcp3/dhcpd.conf");
  system.system_file("/etc/dhcpd.conf", "");
  EXPECT_EQ(get_dhcpd_conf_location(), system.root() + "/etc/dhcpd.conf");
}

// Each listing isolates one rule of the line reader: a disabled unit gives way to a later one,
// leading blanks are skipped, and a masked unit or a line cut after its state leaves the default.
TEST(DhcpdServiceName, ComesFromTheEnabledUnits) {
  const std::pair<const char*, const char*> cases[] = {
      {"UNIT FILE STATE VENDOR PRESET\nisc-dhcp-server.service disabled enabled\ndhcpd.service enabled enabled\n",
       "dhcpd"},
      {"  isc-dhcp-server.service    enabled   enabled\n", "isc-dhcp-server"},
      {"dhcp3-server.service enabled -\n", "dhcp3-server"},
      {"isc-dhcp-server.service masked enabled\n", "dhcpd"},
      {"isc-dhcp-server.service enabled\n", "dhcpd"},  // no white space after the state
  };
  for (const auto& [listing, name] : cases) {
    StubSystem system;
    system.output("systemctl", listing);
    EXPECT_EQ(find_dhcpd_service_name(), name) << listing;
  }
  // This listing would give isc-dhcp-server, so the answer dhcpd shows that the output of a failed
  // command is not used.
  StubSystem failing;
  failing.output("systemctl", "isc-dhcp-server.service enabled enabled\n");
  failing.exit_code("systemctl", 1);
  EXPECT_EQ(find_dhcpd_service_name(), "dhcpd");
}

TEST(DhcpdServiceName, WithoutSystemctlIsDhcpd) {
  TempDir empty;
  // With PATH on an empty directory the program cannot be started at all, which is another failure
  // than a bad exit code.
  kelm::testing::ScopedEnv path("PATH", empty.path().string());
  EXPECT_EQ(find_dhcpd_service_name(), "dhcpd");
}

class DhcpdControlConfigTest : public ::testing::Test {
 protected:
  DHCPDControlConfig read() {
    // The callback counts its calls, so a test can show that the address was not asked for, beyond
    // the value being absent.
    return read_dhcpd_control_config(system_.root() + "/etc/kelm/backends", [this] {
      ++primary_calls_;
      return std::string("10.0.0.1");
    });
  }
  void settings(const std::string& text) { system_.system_file("/etc/kelm/backends/dhcpd.conf", text); }

  StubSystem system_;
  int primary_calls_ = 0;
};

TEST_F(DhcpdControlConfigTest, WithoutSettingsFileControlIsOffAndNoInterfaceIsAsked) {
  const auto config = read();
  EXPECT_FALSE(config.enabled);
  EXPECT_TRUE(config.default_client_parameters.empty());
  // The lookup can fail on a server without an IPv4 address, so not calling it is part of what is
  // promised here.
  EXPECT_EQ(primary_calls_, 0);
  EXPECT_EQ(config.dhcpd_config_file, system_.root() + "/etc/dhcp/dhcpd.conf");
}

TEST_F(DhcpdControlConfigTest, AFileWithoutEnabledSwitchesControlOn) {
  // The DHCP server's own file must exist, or the last check of the reading would turn control off
  // again.
  system_.system_file("/etc/dhcp/dhcpd.conf", "");
  settings("config = {\n    \"reloadConfigCommand\": \"sudo service isc-dhcp-server restart\",\n}\n");
  const auto config = read();
  EXPECT_TRUE(config.enabled);
  EXPECT_THAT(config.reload_config_command, ElementsAre("sudo", "service", "isc-dhcp-server", "restart"));
  EXPECT_EQ(config.default_client_parameters, (Map{{"next-server", "10.0.0.1"}}));
  // The line is looked for on disk, since the reading completes the settings file itself.
  EXPECT_THAT(read_file(system_.root() + "/etc/kelm/backends/dhcpd.conf"),
              ::testing::HasSubstr("\"enabled\": True,"));
}

// The bad ones are "fqdn" in lower case, which leaves the default IP, and unknownKey, which is
// passed over while the other keys still count.
TEST_F(DhcpdControlConfigTest, ReadsEveryKeyAndRefusesBadOnes) {
  system_.system_file("/srv/dhcpd.conf", "");
  settings(
      "config = {\n    \"enabled\": True,\n    \"dhcpdOnDepot\": \"true\",\n    \"dhcpdConfigFile\": \"" +
      system_.root() +
      "/srv/dhcpd.conf\",\n    \"reloadConfigCommand\": [\"/bin/true\", \"a b\"],\n"
      "    \"fixedAddressFormat\": \"fqdn\",\n    \"defaultClientParameters\": {\"filename\": \"x.efi\"},\n"
      "    \"bootFilenameBios\": \"b.bios\",\n    \"unknownKey\": 1,\n}\n");
  const auto config = read();
  EXPECT_TRUE(config.enabled);
  EXPECT_TRUE(config.dhcpd_on_depot);
  EXPECT_EQ(config.dhcpd_config_file, system_.root() + "/srv/dhcpd.conf");
  EXPECT_THAT(config.reload_config_command, ElementsAre("/bin/true", "a b"));
  EXPECT_EQ(config.fixed_address_format, "IP");
  EXPECT_EQ(config.default_client_parameters, (Map{{"filename", "x.efi"}}));
  EXPECT_EQ(config.boot_filename_bios, "b.bios");
  EXPECT_EQ(config.boot_filename_uefi, kDefaultBootFilenameUefi);
  // The file brings its own client parameters, so no default next-server is needed.
  EXPECT_EQ(primary_calls_, 0);
}

TEST_F(DhcpdControlConfigTest, AMissingDhcpServerFileTurnsControlOff) {
  // No DHCP server file is created. The empty command counts as given, so the reading does not
  // look for the service name.
  settings("config = {\n    \"enabled\": True,\n    \"reloadConfigCommand\": [],\n}\n");
  EXPECT_FALSE(read().enabled);
}

TEST(DhcpdLockTest, KeepsTheLast100LinesBeforeTheNewOne) {
  TempDir dir;
  const std::string path = (dir / ".kelm-dhcpd-lock").string();
  std::string old;
  for (int i = 0; i < 150; ++i) old += "1.0;1;line" + std::to_string(i) + "\n";
  write_file(path, old);
  DhcpdLock lock(path);
  { auto hold = lock.hold("config_read"); }
  const std::string text = read_file(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 101);
  EXPECT_TRUE(text.starts_with("1.0;1;line50\n"));
  EXPECT_TRUE(text.ends_with(";" + std::to_string(::getpid()) + ";config_read\n"));
}

// Another process holding the lock-log file keeps the lock from being taken until it lets go.
TEST(DhcpdLockTest, WaitsForTheFileLockOfAnotherProcess) {
  TempDir dir;
  const std::string path = (dir / ".kelm-dhcpd-lock").string();
  // The child opens the file without O_CREAT, so it has to exist before the fork.
  write_file(path, "");
  // Over `ready` the child reports that it has the lock; over `release` the parent tells it to let
  // go.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // The fork comes before the waiter thread starts, as a forked child gets no copy of other
  // threads.
  const pid_t child = ::fork();
  // The child keeps the lock until a byte arrives and leaves with _exit, which drops the lock
  // along with the descriptor and runs none of the test program's exit handlers.
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR);
    ::flock(fd, LOCK_EX);
    char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the child has the lock; otherwise the waiter could be first and the test would
  // prove nothing.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  DhcpdLock lock(path);
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    auto hold = lock.hold("config_update");
    taken = true;
  });
  // The waiter cannot have the lock while the child holds it; the child lets go only now.
  EXPECT_FALSE(taken);
  (void)!::write(release[1], &byte, 1);
  // The thread ends only after hold has returned, so `taken` is settled from here on.
  waiter.join();
  EXPECT_TRUE(taken);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_THAT(read_file(path), ::testing::HasSubstr(";config_update\n"));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

// Three triggers give two runs: the first starts a restart, and the two that arrive while it runs
// are remembered as one.
TEST(ReloadThreadTest, TriggersDuringARestartLeadToExactlyOneMore) {
  std::promise<void> first_started;
  std::promise<void> release_first;
  auto release = release_first.get_future().share();
  std::atomic<int> runs{0};
  ReloadThread thread({"restart"}, std::chrono::milliseconds(0), [&](const std::vector<std::string>& command) {
    EXPECT_THAT(command, ElementsAre("restart"));
    // Just the first run blocks; the second must pass through, or the thread would not become
    // idle.
    if (++runs == 1) {
      first_started.set_value();
      release.wait();
    }
  });
  EXPECT_FALSE(thread.is_busy());
  thread.trigger_reload();
  // Waits until the command is really running, so that the next two triggers surely fall into it.
  first_started.get_future().wait();
  EXPECT_TRUE(thread.is_busy());
  thread.trigger_reload();
  thread.trigger_reload();
  release_first.set_value();
  ASSERT_TRUE(kelm::testing::eventually([&] { return runs == 2 && !thread.is_busy(); }));
  EXPECT_EQ(runs, 2);
}

// The changes of a moment share one restart, and no restart keeps a writer of the file waiting.
TEST(ReloadThreadTest, TriggersOfAMomentShareOneRestartThatHoldsNoLock) {
  TempDir dir;
  DhcpdLock lock((dir / "lock").string());
  std::atomic<int> runs{0};
  std::atomic<bool> writer_waited{false};
  // A writer in another thread while the command runs; kept beyond the command, so that a lock the
  // restart holds shows as a wait instead of a hang.
  std::future<void> writer;
  // The delay of 3000 ms is far longer than the 200 ms between the triggers, so the second arrives
  // while the first still waits.
  ReloadThread thread({"restart"}, std::chrono::milliseconds(3000), [&](const std::vector<std::string>&) {
    writer = std::async(std::launch::async, [&] { auto hold = lock.hold("config_update"); });
    // The wait ends as soon as the writer has had the lock; the 30 seconds are used up only when
    // the restart holds it.
    writer_waited = writer.wait_for(std::chrono::seconds(30)) != std::future_status::ready;
    ++runs;
  });
  thread.trigger_reload();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  thread.trigger_reload();
  ASSERT_TRUE(kelm::testing::eventually([&] { return runs > 0 && !thread.is_busy(); }));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(writer_waited);
}

// No runner is passed, so the command goes through the thread's own one to the sudo stub. A
// failing exit must neither end the thread nor leave it busy, which the second trigger shows.
TEST(ReloadThreadTest, AFailingCommandLeavesTheThreadReady) {
  StubSystem system;
  system.exit_code("sudo", 1);
  ReloadThread thread({"sudo", "systemctl", "restart", "dhcpd"}, std::chrono::milliseconds(0));
  thread.trigger_reload();
  // Idle again before the next trigger, so that the second call can be put down to it alone.
  ASSERT_TRUE(kelm::testing::eventually([&] { return system.calls().size() == 1 && !thread.is_busy(); }));
  thread.trigger_reload();
  ASSERT_TRUE(kelm::testing::eventually([&] { return system.calls().size() == 2 && !thread.is_busy(); }));
  EXPECT_EQ(system.calls().front(), "sudo [systemctl] [restart] [dhcpd]");
}

}  // namespace
}  // namespace vozarerid::dhcpd
