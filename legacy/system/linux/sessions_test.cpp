/*
 * Exercises the session functions through the assembled Linux layer, against a made-up process
 * table. The fixture writes the files of pretend processes below the stubbed root, and a stubbed
 * sudo records its calls in place of a real xhost run. The tests lay out their processes first and
 * then query the layer; where a first or last match matters, they count on the processes being
 * visited by ascending pid.
 */
#include "legacy/system/linux/sessions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/exceptions/errors.hpp"
#include "common/testing/stub_system.hpp"
#include "legacy/system/posix/posix.hpp"
#include "legacy/system/select/select.hpp"

namespace kelm::legacy::system {
namespace {

using ::testing::ElementsAre;
using types::Map;

// A fixture process table below the system root: each process runs as root (uid 0) with the
// environment given; a process without environment file cannot be read.
class SessionsTest : public ::testing::Test {
 protected:
  void process(pid_t pid, const std::vector<std::string>& env, bool readable = true) {
    const std::string base = "/proc/" + std::to_string(pid) + "/";
    stubs_.system_file(base + "stat", std::to_string(pid) + " (Xorg) S 1 1 1 0");
    stubs_.system_file(base + "status", "Name:\tXorg\nUid:\t0\t0\t0\t0\n");
    // The stat and status files are already written, so an unreadable process is still there to be
    // listed and fails only when its environment is read.
    if (!readable) return;
    std::string environ;
    // Entries end in a NUL byte, as in Linux's own environ files. The explicit length of 1
    // matters, since a plain "\0" literal would append nothing.
    for (const auto& variable : env) environ += variable + std::string(1, '\0');
    stubs_.system_file(base + "environ", environ);
  }

  kelm::testing::StubSystem stubs_{{"sudo"}, {"sudo"}};
  System layer_ = select_system("linux");
};

// Only 100, 103 and 106 count: 101 is a greeter, 102 has the excluded display, 104 lacks USER and
// 105 cannot be read. Display ":0" occurs twice but is listed once.
TEST_F(SessionsTest, UserDisplaysBeforeLoginDisplays) {
  process(100, {"USER=alice", "DISPLAY=:10"});
  process(101, {"USER=gdm", "DISPLAY=:1", "XDG_SESSION_CLASS=greeter"});
  process(102, {"USER=bob", "DISPLAY=:1024"});
  process(103, {"USER=alice", "DISPLAY=:0", "XDG_SESSION_CLASS=user"});
  process(104, {"DISPLAY=:5"});
  process(105, {"USER=carol", "DISPLAY=:7"}, false);
  process(106, {"USER=alice", "DISPLAY=:0"});
  EXPECT_THAT(layer_.getActiveSessionIds(), ElementsAre(":0", ":10"));
  // The Linux layer ignores the protocol and the states, so the arguments change nothing.
  EXPECT_THAT(layer_.getActiveSessionIds("rdp", types::List{"active"}), ElementsAre(":0", ":10"));
}

// The digits give 2 for ":2" and 100 for "localhost:10.0", while ":nodigits" has none and comes
// last. Were bob's ":1024" counted as a user display, the greeters would not be listed at all.
TEST_F(SessionsTest, LoginDisplaysWhenNoUserWorks) {
  process(100, {"USER=gdm", "DISPLAY=localhost:10.0", "XDG_SESSION_CLASS=greeter"});
  process(101, {"USER=gdm", "DISPLAY=:2", "XDG_SESSION_CLASS=greeter"});
  process(102, {"USER=gdm", "DISPLAY=:nodigits", "XDG_SESSION_CLASS=greeter"});
  process(103, {"USER=bob", "DISPLAY=:1024"});
  EXPECT_THAT(layer_.getActiveSessionIds(), ElementsAre(":2", "localhost:10.0", ":nodigits"));
  // The bare POSIX layer knows no sessions.
  const System posix_layer("posix", posix_operations(), posix_hooks());
  EXPECT_TRUE(posix_layer.getActiveSessionIds().empty());
  EXPECT_EQ(posix_layer.getSessionInformation(":0"), (Map{{"SessionId", ":0"}}));
}

// For ":0", process 100 has no USER and its HOST goes unused; 101 matches and ends the scan before
// 102.
TEST_F(SessionsTest, SessionInformation) {
  process(100, {"DISPLAY=:0", "HOST=ignored"});
  process(101, {"USER=alice", "DISPLAY=:0", "HOST=DOMAIN"});
  process(102, {"USER=bob", "DISPLAY=:0", "HOST=OTHER"});
  process(103, {"USER=carol", "DISPLAY=:1"});
  process(104, {"USER=dave", "DISPLAY=:2", "HOST="});
  EXPECT_EQ(layer_.getSessionInformation(":0"), (Map{{"SessionId", ":0"}, {"DomainName", "DOMAIN"}, {"UserName", "alice"}}));
  EXPECT_EQ(layer_.getSessionInformation(":1"), (Map{{"SessionId", ":1"}, {"DomainName", nullptr}, {"UserName", "carol"}}));
  std::string host = layer_.getHostname();
  for (char& c : host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(layer_.getSessionInformation(":2"), (Map{{"SessionId", ":2"}, {"DomainName", host}, {"UserName", "dave"}}));
  // An unknown display is no error: the map keeps its three keys, two of them null.
  EXPECT_EQ(layer_.getSessionInformation(":9"), (Map{{"SessionId", ":9"}, {"DomainName", nullptr}, {"UserName", nullptr}}));
}

// Process 100 is passed over as a greeter, 101 ends the scan, and 102 is not reached. The command
// names root because the table gives uid 0 as the owner, whatever USER says.
TEST_F(SessionsTest, GrantRunsXhostAsTheSessionOwner) {
  process(100, {"USER=gdm", "DISPLAY=:0", "XAUTHORITY=/run/gdm/auth", "XDG_SESSION_CLASS=greeter"});
  process(101, {"USER=alice", "DISPLAY=:0", "XAUTHORITY=/home/alice/.Xauthority", "LD_PRELOAD=/x.so",
                "PATH=/session/bin", "SESSION_ONLY=1"});
  process(102, {"USER=bob", "DISPLAY=:0", "XAUTHORITY=/home/bob/.Xauthority"});
  stubs_.output("sudo", "localuser:kelm being added to access control list\n");
  const Environment env = layer_.grant_session_access("kelm", ":0");
  EXPECT_THAT(stubs_.calls(), ElementsAre("sudo [-u] [root] [xhost] [+si:localuser:kelm]"));
  // The first process that is no login screen's, freed of LD_PRELOAD and PATH, over our own.
  EXPECT_EQ(env.at("XAUTHORITY"), "/home/alice/.Xauthority");
  EXPECT_EQ(env.at("SESSION_ONLY"), "1");
  EXPECT_EQ(env.count("LD_PRELOAD"), 0u);
  // A prefix test: PATH still starts with the stub directory, so the session's "/session/bin" did
  // not replace it.
  EXPECT_EQ(env.at("PATH").rfind(stubs_.root() + "/stubs:", 0), 0u);
}

TEST_F(SessionsTest, GrantFallsBackToALoginScreenAndFailsWithoutOne) {
  process(100, {"USER=gdm", "DISPLAY=:1", "XAUTHORITY=/run/gdm/auth1", "XDG_SESSION_CLASS=greeter"});
  process(101, {"USER=gdm", "DISPLAY=:1", "XAUTHORITY=/run/gdm/auth2", "XDG_SESSION_CLASS=greeter"});
  process(102, {"USER=alice", "DISPLAY=:2"});
  // With greeters only, the scan runs to the end and the later process wins, hence auth2 and not
  // auth1.
  EXPECT_EQ(layer_.grant_session_access("kelm", ":1").at("XAUTHORITY"), "/run/gdm/auth2");
  try {
    // Process 102 is on ":2" but has no XAUTHORITY, so it is no candidate.
    layer_.grant_session_access("kelm", ":2");
    FAIL() << "granted";
  } catch (const exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "Session :2 not found");
  }
}

}  // namespace
}  // namespace kelm::legacy::system
