/*
 * Checks the sudoers block at three levels: as lines in memory, as a file below a temporary root,
 * and as the text of a single command. The tests share one set of settings and the block expected
 * from it, so a change to one needs the matching change to the other. The file tests redirect the
 * fixed-path root before they call setup_sudoers, so the host's own sudoers file is not the one
 * edited. Logs are captured where a refusal shows up as a message instead of an exception.
 */
#include "server/setup/sudoers.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/testing/log_capture.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/utils/system_programs_testing.hpp"

namespace vozarerid::setup {
namespace {

namespace fs = std::filesystem;

// No reload command is set, so these settings give the five lines of kBlock. Tests that need other
// values change their own copy.
SudoersSettings settings() { return {"vozarerid", "kelmadmin", "kelmfileadmins", std::nullopt}; }

// Order counts here: whole vectors are compared, and the visudo test searches for the last line to
// prove that the block was written.
const std::vector<std::string> kBlock = {"# Auto added by kelmconfd setup",
                                         "Defaults:vozarerid !requiretty",
                                         "vozarerid ALL=NOPASSWD: /usr/bin/kelm-set-rights",
                                         "%kelmfileadmins ALL=NOPASSWD: /usr/bin/kelm-set-rights",
                                         "%kelmadmin ALL=NOPASSWD: /usr/bin/vozarerid setup *"};

// With {"root ALL=(ALL) ALL"} and {""} the result has seven lines: the root rule, the five of the
// block and one empty line.
std::vector<std::string> with_block(std::vector<std::string> before, std::vector<std::string> after) {
  before.insert(before.end(), kBlock.begin(), kBlock.end());
  before.insert(before.end(), after.begin(), after.end());
  return before;
}

TEST(SudoersBlock, PlacedAtStartMiddleOrEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> expected;
  };
  // The middle case turns seven lines into eight: the old block and two stray rules go, the new
  // block takes the old one's place, and the existing empty line is kept, not doubled. "Vozarerid"
  // with a tab still counts as the user, while "vozarerid2" stays because a shared prefix is not a
  // match.
  const std::vector<Case> cases = {
      {"no block: appended", {"root ALL=(ALL) ALL"}, with_block({"root ALL=(ALL) ALL"}, {""})},
      {"at the start", with_block({}, {"", "root ALL=(ALL) ALL"}), with_block({}, {"", "root ALL=(ALL) ALL"})},
      {"in the middle, stray lines go",
       {"root ALL=(ALL) ALL", "# Auto added by kelmconfd setup", "vozarerid ALL=NOPASSWD: /bin/old", "",
        "Vozarerid\tALL=NOPASSWD: /bin/other", "%kelmadmin ALL=NOPASSWD: /bin/x", "@includedir /etc/sudoers.d"},
       with_block({"root ALL=(ALL) ALL"}, {"", "@includedir /etc/sudoers.d"})},
      {"ends right after the block", with_block({"root ALL=(ALL) ALL"}, {}), with_block({"root ALL=(ALL) ALL"}, {""})},
      {"another user stays", {"vozarerid2 ALL=ALL"}, with_block({"vozarerid2 ALL=ALL"}, {""})},
  };
  for (const auto& c : cases) {
    const auto patched = patch_sudoers_lines(c.lines, settings());
    EXPECT_EQ(patched, c.expected) << c.name;
    // The output is fed back in as input. If it changed again, repeated setup runs would keep
    // rewriting the file.
    EXPECT_EQ(patch_sudoers_lines(patched, settings()), patched) << c.name << ": a second run changes nothing";
  }
}

TEST(SudoersBlock, ReloadCommandWithSudoersCharactersIsRefused) {
  auto s = settings();
  s.dhcpd_reload_command = "/usr/bin/systemctl restart isc-dhcp-server";
  EXPECT_EQ(sudoers_block(s).back(), "vozarerid ALL=NOPASSWD: /usr/bin/systemctl restart isc-dhcp-server");
  // A comma would begin a second command and a line break a second rule, here one for root.
  // Refusal drops just the reload line, so the rest must equal kBlock.
  for (const char* bad : {"/bin/true, /bin/sh", "/bin/true\nroot ALL=ALL", "/bin/x:y", "/bin/a=b", "/bin/a\\,b", "/bin/x # c",
                          "!/bin/x", "", "  "}) {
    s.dhcpd_reload_command = bad;
    // A new capture for each text, so that a record from an earlier one cannot satisfy the check
    // below.
    kelm::testing::LogCapture capture("vozarerid.setup");
    EXPECT_EQ(sudoers_block(s), kBlock) << bad;
    EXPECT_FALSE(capture.records().empty()) << bad;
  }
}

// Members are built in declaration order and root_scope_ takes its path from root_, so root_ has
// to stay first.
class SudoersFile : public ::testing::Test {
 protected:
  fs::path file() const { return root_.path() / "etc/sudoers"; }
  kelm::testing::TempDir root_;
  kelm::testing::ScopedSystemRoot root_scope_{root_.path().string()};
};

TEST_F(SudoersFile, WrittenOnceKeepingItsMode) {
  kelm::testing::write_file(file(), "root ALL=(ALL:ALL) ALL\n", 0440);
  setup_sudoers(settings());
  std::string expected = "root ALL=(ALL:ALL) ALL\n";
  for (const auto& line : kBlock) expected += line + "\n";
  expected += "\n";
  EXPECT_EQ(kelm::testing::read_file(file()), expected);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask strips the file type bits from st_mode and leaves the permissions to compare with
  // 0440.
  EXPECT_EQ(st.st_mode & 07777, 0440u);
  // An unchanged modification time shows that the second run did not write at all, which comparing
  // the content could not tell.
  const auto before = fs::last_write_time(file());
  setup_sudoers(settings());
  EXPECT_EQ(fs::last_write_time(file()), before);
}

TEST_F(SudoersFile, SkippedForRootMissingFileOrInvalidGroups) {
  auto s = settings();
  s.run_as_user = "root";
  kelm::testing::write_file(file(), "root ALL=(ALL:ALL) ALL\n", 0440);
  setup_sudoers(s);
  EXPECT_EQ(kelm::testing::read_file(file()), "root ALL=(ALL:ALL) ALL\n");
  for (const auto& [admin, file_admin, message] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"kelm admin", "kelmfileadmins", "Invalid admin group 'kelm admin'. Skip setup sudoers."},
           {"kelmadmin", "", "Invalid file admin group ''. Skip setup sudoers."}}) {
    // Starts over from valid settings: with "root" still set as the user, the step would end
    // before it looked at the groups.
    s = settings();
    s.admin_group = admin;
    s.file_admin_group = file_admin;
    kelm::testing::LogCapture capture("vozarerid.setup");
    setup_sudoers(s);
    EXPECT_EQ(kelm::testing::read_file(file()), "root ALL=(ALL:ALL) ALL\n");
    bool logged = false;
    for (const auto& record : capture.records()) logged |= record.message == message;
    EXPECT_TRUE(logged) << message;
  }
  fs::remove(file());
  EXPECT_NO_THROW(setup_sudoers(settings()));
  EXPECT_FALSE(fs::exists(file()));
}

TEST(SudoersCheck, CandidateRejectedByVisudoIsNotWritten) {
  utils::testing::StubSystem system;
  const fs::path file = fs::path(system.root()) / "etc/sudoers";
  kelm::testing::write_file(file, "root ALL=(ALL:ALL) ALL\n", 0440);
  // A non-zero exit code stands for a rejected candidate: the call throws and the old content
  // stays. With 0 the same call goes through.
  system.exit_code("visudo", 1);
  EXPECT_ANY_THROW(setup_sudoers(settings()));
  EXPECT_EQ(kelm::testing::read_file(file), "root ALL=(ALL:ALL) ALL\n");
  system.exit_code("visudo", 0);
  setup_sudoers(settings());
  EXPECT_NE(kelm::testing::read_file(file).find(kBlock.back()), std::string::npos);
  const auto calls = system.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(calls.back().starts_with("visudo [-cf] [")) << calls.back();
  // No candidate is left behind.
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".sudoers.check")) << entry.path();
  }
}

// A reload command as its sudoers line names it: without sudo, the program by its full path (from
// PATH, else /usr/bin), the words quoted where the shell would need it.
TEST(SudoersCommand, FormatCommand) {
  kelm::testing::TempDir dir;
  fs::create_directories(dir / "sbin");
  const fs::path service = dir / "sbin" / "service";
  { std::ofstream(service) << "#!/bin/sh\n"; }
  fs::permissions(service, fs::perms::owner_all);
  // PATH holds just this directory, so "service" is found there while "systemctl" is not and falls
  // back to /usr/bin, whatever the host has installed.
  kelm::testing::ScopedEnv path("PATH", (dir / "sbin").string());
  struct Case {
    std::string command;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"sudo service isc-dhcp-server restart", service.string() + " isc-dhcp-server restart"},
      {"/usr/bin/sudo systemctl restart isc-dhcp-server", "/usr/bin/systemctl restart isc-dhcp-server"},
      {"/opt/reload 'two words'", "/opt/reload 'two words'"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(format_command(c.command), c.expected) << c.command;
  EXPECT_EQ(format_command(std::vector<std::string>{"sudo", "systemctl", "restart", "dhcpd"}),
            "/usr/bin/systemctl restart dhcpd");
}

}  // namespace
}  // namespace vozarerid::setup
