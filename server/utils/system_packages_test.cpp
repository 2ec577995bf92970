/*
 * Tests the parsers on sample outputs, the choice of tool and the mount point selection on a
 * stubbed system, and one query on the real machine where dpkg exists. The stub system supplies
 * os-release, the /proc tables and the package programs, and records the calls made. Expected
 * values for the choice of tool come from the parser itself, which the first test checks
 * separately.
 */
#include "server/utils/system_packages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/system/errors.hpp"
#include "common/system/platform.hpp"
#include "server/utils/system_programs_testing.hpp"

namespace vozarerid::utils {
namespace {

using Packages = std::map<std::string, std::string>;

// Holds rows that must be dropped: the headings, "rc" for a removed package, and "kelm-lonely",
// which has neither architecture nor description. "kelmconfd-tools" shows that the prefix "kelm"
// needs no hyphen after it.
constexpr const char* kDpkgOutput =
    "Desired=Unknown/Install/Remove/Purge/Hold\n"
    "| Status=Not/Inst/Conf-files/Unpacked/halF-conf/Half-inst/trig-aWait/Trig-pend\n"
    "||/ Name            Version        Architecture Description\n"
    "+++-===============-==============-============-=================================\n"
    "ii  adduser         3.134          all          add and remove users and groups\n"
    "ii  kelm-server     4.3.1.2-1      amd64        configuration service\n"
    "rc  kelm-old        1.0-1          amd64        removed, configuration kept\n"
    "ii  kelmconfd-tools 2.0-3          all          tools\n"
    "ii  kelm-lonely     1.0\n"
    "ii  kelm-server     4.3.1.3-1      amd64        a later line wins\n";

// The heading has two words and "kelm-short" lacks a repository, so both miss the three words
// required; the indented row is refused for its leading blank.
constexpr const char* kYumOutput =
    "Installed Packages\n"
    "bash.x86_64                     5.1.8-6.el9          @baseos\n"
    "kelm-server.x86_64              4.3.1.2-1.1          @kelm\n"
    "kelm-utils.noarch               1.2-1                @kelm\n"
    "  kelm-indented.noarch          1.0-1                @kelm\n"
    "kelm-short.noarch 1.0\n";

// "kelm-four" has five cells instead of six, and "kelm-status" is dropped for its status "S"
// although the row is otherwise complete.
constexpr const char* kZypperOutput =
    "Loading repository data...\n"
    "Reading installed packages...\n"
    "\n"
    "S  | Name        | Type    | Version   | Arch   | Repository\n"
    "---+-------------+---------+-----------+--------+-----------\n"
    "i+ | kelm-server | package | 4.3.1.2-1 | x86_64 | kelm\n"
    "i  | kelm-utils  | package | 1.2-1     | noarch | kelm\n"
    "v  | kelm-four   | package | 1.0-1     | noarch\n"
    "S  | kelm-status | package | 9.9       | noarch | kelm\n";

TEST(InstalledPackagesTest, EachToolsOutputIsRead) {
  // No sample contains all three names; those not found are simply absent from the result.
  // "adduser" and "bash" show that a list replaces the prefix rule.
  const std::vector<std::string> named{"bash", "kelm-utils", "adduser"};
  const struct {
    const char* tool;
    const char* output;
    std::optional<std::vector<std::string>> packages;
    Packages expected;
  } cases[] = {
      {"dpkg", kDpkgOutput, std::nullopt, {{"kelm-server", "4.3.1.3-1"}, {"kelmconfd-tools", "2.0-3"}}},
      {"dpkg", kDpkgOutput, named, {{"adduser", "3.134"}}},
      {"yum", kYumOutput, std::nullopt, {{"kelm-server", "4.3.1.2-1.1"}, {"kelm-utils", "1.2-1"}}},
      {"yum", kYumOutput, named, {{"bash", "5.1.8-6.el9"}, {"kelm-utils", "1.2-1"}}},
      {"zypper", kZypperOutput, std::nullopt, {{"kelm-server", "4.3.1.2-1"}, {"kelm-utils", "1.2-1"}}},
      {"zypper", "", std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_installed_packages(c.tool, c.output, c.packages), c.expected) << c.tool;
}

TEST(InstalledPackagesTest, TheDistributionChoosesTheTool) {
  const struct {
    const char* os_release;
    const char* tool;
    const char* output;
  } cases[] = {
      {"ID=debian\n", "dpkg", kDpkgOutput},
      {"ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n", "yum", kYumOutput},
      {"ID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\n", "zypper", kZypperOutput},
  };
  for (const auto& c : cases) {
    // A new stub system for each case, so that the recorded calls start empty and exactly one is
    // expected.
    testing::StubSystem system;
    system.system_file("/etc/os-release", c.os_release);
    system.output(c.tool, c.output);
    EXPECT_EQ(get_installed_packages(), parse_installed_packages(c.tool, c.output, std::nullopt)) << c.tool;
    ASSERT_EQ(system.calls().size(), 1u) << c.tool;
    // A recorded call begins with the program's name, followed by a blank and the bracketed
    // arguments.
    EXPECT_EQ(system.calls()[0].substr(0, system.calls()[0].find(' ')), c.tool);
  }
  // No output is set for dpkg here: success without any rows gives an empty map, not an error.
  testing::StubSystem system;
  system.system_file("/etc/os-release", "ID=debian\n");
  EXPECT_EQ(get_installed_packages(), Packages{});
  EXPECT_EQ(system.calls(), std::vector<std::string>{"dpkg [-l]"});
}

TEST(InstalledPackagesTest, AFailingToolFailsTheCall) {
  testing::StubSystem system;
  system.system_file("/etc/os-release", "ID=debian\n");
  // The exit code must reach the caller as an exception; an empty map would look like a machine
  // without packages.
  system.exit_code("dpkg", 2);
  EXPECT_THROW(get_installed_packages(), kelm::system::CommandFailedError);
}

TEST(InstalledPackagesTest, ReadsTheMachinesOwnPackageList) {
  // Both conditions are needed: dpkg can be installed on a system of another family, where a
  // different tool would be asked.
  if (!std::filesystem::exists("/usr/bin/dpkg") || !kelm::system::is_deb_based()) {
    GTEST_SKIP() << "no dpkg on this machine";
  }
  const Packages installed = get_installed_packages(std::vector<std::string>{"dpkg"});
  ASSERT_EQ(installed.size(), 1u);
  // The version must start with a digit; the rest is left open because it depends on the machine.
  EXPECT_THAT(installed.at("dpkg"), ::testing::MatchesRegex("[0-9][0-9.]*.*"));
}

// In the first case "/tmp" is dropped as tmpfs, "/home" is not a watched path, and "/var" gives
// way to "/var/lib"; the escaped blank is decoded. In the second "/var/lib/kelm" displaces "/var".
// In the third the device "none" rules out "/var/lib", so "/var" is the deepest left.
TEST(DiskMountpointsTest, RootTmpDataDirectoriesAndTheDeepestVarDirectory) {
  const struct {
    const char* mounts;
    std::vector<std::string> expected;
  } cases[] = {
      {"/dev/sda1 / ext4 rw 0 0\n"
       "proc /proc proc rw 0 0\n"
       "tmpfs /tmp tmpfs rw 0 0\n"
       "/dev/sda2 /var ext4 rw 0 0\n"
       "/dev/sda3 /var/lib xfs rw 0 0\n"
       "/dev/sdb1 /var/lib/kelm/depot ext4 rw 0 0\n"
       "/dev/sdb2 /var/lib/kelm/repo\\040two ext4 rw 0 0\n"
       "/dev/sdc1 /home ext4 rw 0 0\n",
       {"/var/lib/kelm/repo two", "/var/lib/kelm/depot", "/var/lib", "/"}},
      {"/dev/sda1 / ext4 rw 0 0\n/dev/sda3 /tmp ext4 rw 0 0\n/dev/sda2 /var ext4 rw 0 0\n"
       "/dev/sdb1 /var/lib/kelm xfs rw 0 0\n",
       {"/var/lib/kelm", "/tmp", "/"}},
      {"/dev/sda1 / ext4 rw 0 0\n/dev/sda2 /var ext4 rw 0 0\nnone /var/lib ext4 rw 0 0\n", {"/var", "/"}},
  };
  for (const auto& c : cases) {
    testing::StubSystem system;
    // Only ext4 and xfs count as device types here, besides the built-in zfs.
    system.system_file("/proc/filesystems", "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\n\text4\n\txfs\n");
    system.system_file("/proc/self/mounts", c.mounts);
    EXPECT_EQ(get_disk_mountpoints(), c.expected) << c.mounts;
  }
}

}  // namespace
}  // namespace vozarerid::utils
