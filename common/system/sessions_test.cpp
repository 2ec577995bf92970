/*
 * Runs the session functions against a temporary system root that holds a binary utmp file and
 * hand-written proc entries. The fixture sets up the logins shared by the tests, and a test then
 * adds or deletes process files to reach its own case. The tests that start a program run the real
 * /usr/bin/env and compare its output, which shows exactly the environment the child received.
 */
#include "common/system/sessions.hpp"

#include <gtest/gtest.h>
#include <utmp.h>

#include <cstring>

#include "common/system/errors.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"

namespace kelm::system {
namespace {

using namespace std::string_view_literals;

using testing::ScopedSystemRoot;
using testing::TempDir;
using testing::write_file;

// Builds a record in the layout of the file. Zeroing it first leaves short text fields NUL-padded,
// and strncpy adds no terminator to a full field, which is the form the reader has to cope with.
struct utmp login_record(short type, const std::string& user, const std::string& line, pid_t pid, long seconds) {
  struct utmp record;
  std::memset(&record, 0, sizeof record);
  record.ut_type = type;
  record.ut_pid = pid;
  std::strncpy(record.ut_user, user.c_str(), sizeof record.ut_user);
  std::strncpy(record.ut_line, line.c_str(), sizeof record.ut_line);
  record.ut_tv.tv_sec = static_cast<decltype(record.ut_tv.tv_sec)>(seconds);
  // Half a second, so that the test of the start time also covers the fraction.
  record.ut_tv.tv_usec = 500000;
  return record;
}

// A fake root with login records and the processes they name.
class SessionsTest : public ::testing::Test {
 protected:
  // Only the five USER_PROCESS records may show up as sessions, in this order; the BOOT_TIME and
  // DEAD_PROCESS ones are there to be dropped. The empty terminal of erin matches no prefix and so
  // gives a session without a type.
  SessionsTest() : root_(dir_.path()) {
    add(login_record(BOOT_TIME, "reboot", "~", 0, 1));
    add(login_record(USER_PROCESS, "alice", ":0", 100, 1700000000));
    add(login_record(USER_PROCESS, "bob", "tty1", 200, 1700000001));
    add(login_record(USER_PROCESS, "bob", "tty2", 300, 1700000002));
    add(login_record(USER_PROCESS, "carol", "pts/0", 400, 1700000003));
    add(login_record(DEAD_PROCESS, "dave", "pts/1", 500, 1700000004));
    add(login_record(USER_PROCESS, "erin", "", 600, 1700000005));
    write_file(dir_ / "var/run/utmp", records_);
    // The values hold NUL separators, so they are string_view literals; a plain C string would end
    // at the first NUL. Both tty logins need an environ file, because listing them reads it, while
    // the other terminals are never looked up.
    process(200, 1, "login", "DISPLAY=:0\0HOME=/home/bob\0"sv);
    process(300, 1, "login", "HOME=/home/bob\0"sv);
  }
  void add(const struct utmp& record) { records_.append(reinterpret_cast<const char*>(&record), sizeof record); }
  void process(pid_t pid, pid_t ppid, const std::string& name, std::string_view environ) {
    write_file(dir_ / ("proc/" + std::to_string(pid) + "/stat"),
               std::to_string(pid) + " (" + name + ") S " + std::to_string(ppid) + " 0 0\n");
    write_file(dir_ / ("proc/" + std::to_string(pid) + "/environ"), std::string(environ));
  }

  TempDir dir_;
  // Declared after dir_, whose path it takes, and therefore destroyed before it: the old root is
  // back before the directory goes.
  ScopedSystemRoot root_;
  std::string records_;
};

TEST_F(SessionsTest, TypesFollowTheTerminal) {
  auto sessions = get_user_sessions();
  // A wrong count stops the test here, so the loop cannot index past the end of the expected
  // array.
  ASSERT_EQ(sessions.size(), 5u);
  struct Expected {
    std::string id;
    std::optional<std::string> type;
    std::string username;
    pid_t login_pid;
  };
  const Expected expected[] = {
      {":0", "x11", "alice", 100},
      {":0", "x11", "bob", 200},  // a text console with a display
      {"tty2", "tty", "bob", 300},
      {"pts/0", "pts", "carol", 400},
      {"", std::nullopt, "erin", 600},
  };
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    EXPECT_EQ(sessions[i].id, expected[i].id);
    EXPECT_EQ(sessions[i].terminal, expected[i].id);
    EXPECT_EQ(sessions[i].type, expected[i].type);
    EXPECT_EQ(sessions[i].username, expected[i].username);
    EXPECT_EQ(sessions[i].login_pid, expected[i].login_pid);
  }
  // 1700000000 from the record plus 500000 / 1e6.
  EXPECT_DOUBLE_EQ(sessions[0].started, 1700000000.5);
}

TEST_F(SessionsTest, Filters) {
  struct Case {
    std::optional<std::string> username;
    std::optional<std::string> type;
    std::vector<std::string> ids;
  };
  // The tty1 login of bob has DISPLAY=:0 and counts as "x11". That is why "x11" alone yields ":0"
  // twice, and bob with "tty" yields only tty2.
  const Case cases[] = {
      {"bob", std::nullopt, {":0", "tty2"}},
      {std::nullopt, "x11", {":0", ":0"}},
      {"bob", "tty", {"tty2"}},
      {"erin", "tty", {}},  // a session without type never matches a type
      {"nobody", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& session : get_user_sessions(c.username, c.type)) ids.push_back(session.id);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(SessionsTest, UnreadableLoginEnvironmentIsAnError) {
  // Process 300 is the login of tty2. Its lost environment fails the whole call, even though the
  // other sessions could be listed.
  std::remove((dir_ / "proc/300/environ").c_str());
  EXPECT_THROW(get_user_sessions(), SystemError);
}

TEST_F(SessionsTest, NoLoginRecords) {
  // An absent file means no logins and is not an error.
  std::remove((dir_ / "var/run/utmp").c_str());
  EXPECT_TRUE(get_user_sessions().empty());
}

TEST_F(SessionsTest, RunProcessInSessionTakesTheSessionEnvironment) {
  // tty2's login process has no display; a descendant's environment is not needed for a "tty" session.
  process(301, 300, "bash", "FROM=child\0"sv);
  // Process 300 is tried first and its environment is not empty, so the search ends there and
  // FROM=child must not appear in the output.
  auto process = run_process_in_session({"/usr/bin/env"}, "tty2");
  auto output = process.communicate({}, Seconds(10));
  EXPECT_EQ(output.standard_output, "HOME=/home/bob\n");
}

TEST_F(SessionsTest, X11SessionTakesADescendantWithDisplay) {
  // alice's login process (100) has an empty environment; its grandchild has the display.
  process(100, 1, "gdm-session", ""sv);
  // The parent chain is 102 to 101 to 100, so 102 is found only if descendants are followed over
  // more than one level.
  process(101, 100, "gnome-session", ""sv);
  std::remove((dir_ / "proc/101/environ").c_str());  // not readable: skipped
  process(102, 101, "gnome-shell", "DISPLAY=:0\0XAUTHORITY=/run/user/1000/xauth\0"sv);
  // Both alice and bob have the id ":0"; alice's record comes first, so the search starts at 100.
  // That environment is empty, 101 cannot be read, and 102 supplies the display.
  auto output = run_process_in_session({"/usr/bin/env"}, ":0").communicate({}, Seconds(10));
  EXPECT_EQ(output.standard_output, "DISPLAY=:0\nXAUTHORITY=/run/user/1000/xauth\n");
}

TEST_F(SessionsTest, UnknownSession) {
  try {
    run_process_in_session({"/usr/bin/env"}, "tty9");
    // Reached only when the call returns without throwing.
    ADD_FAILURE() << "no error";
  } catch (const SystemError& error) {
    EXPECT_EQ(std::string(error.what()), "Session tty9 not found");
  }
}

}  // namespace
}  // namespace kelm::system
