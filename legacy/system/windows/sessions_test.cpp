/*
 * Checks how WindowsSystem lists, describes, logs off and disconnects Windows sessions, without
 * touching the real system. A scripted WinApi answers queries from an in-memory session table and
 * records logoff and disconnect requests as text instead of carrying them out. Each test drives
 * WindowsSystem through the fixture, then compares return values, captured log warnings or the
 * recorded calls. Tests also alter the table or the console id midway, so later expectations
 * depend on the steps before them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/testing/log_capture.hpp"
#include "legacy/system/windows/windows.hpp"

namespace kelm::legacy::system::windows {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A machine with a services session, a console user, two Remote Desktop users (one
// disconnected), a listener and a Citrix user who is idle.
class SessionWinApi : public WinApi {
 public:
  struct Session {
    SessionEntry entry;
    std::string user;
    std::string domain;
    std::uint32_t protocol;
  };
  std::vector<Session> sessions = {
      {{0, "Services", WTSDisconnected}, "", "", WTS_PROTOCOL_TYPE_CONSOLE},
      {{1, "Console", WTSActive}, "anna", "WS-17", WTS_PROTOCOL_TYPE_CONSOLE},
      {{2, "RDP-Tcp#0", WTSActive}, "Bert", "CORP", WTS_PROTOCOL_TYPE_RDP},
      {{3, "RDP-Tcp#1", WTSDisconnected}, "carl", "CORP", WTS_PROTOCOL_TYPE_RDP},
      {{65536, "RDP-Tcp", WTSListen}, "", "", WTS_PROTOCOL_TYPE_RDP},
      {{4, "ICA-1", WTSIdle}, "dora", "CORP", 7},
  };
  // Empty makes the console query throw, which drives the fallback path; any number is returned as
  // is.
  std::optional<std::uint32_t> console = 1;
  // Requests in the order made; a " wait" suffix appears only when the caller asked to wait, so an
  // entry without it also proves wait was false.
  std::vector<std::string> calls;

  std::uint32_t get_active_console_session_id() override {
    if (!console) throw WindowsError(1, "WTSGetActiveConsoleSessionId", "Incorrect function.");
    return *console;
  }
  std::vector<SessionEntry> enumerate_sessions() override {
    std::vector<SessionEntry> entries;
    for (const Session& session : sessions) entries.push_back(session.entry);
    return entries;
  }
  std::string query_session_user_name(std::uint32_t id) override { return find(id).user; }
  std::string query_session_domain_name(std::uint32_t id) override { return find(id).domain; }
  std::uint32_t query_session_protocol(std::uint32_t id) override { return find(id).protocol; }
  void logoff_session(std::uint32_t id, bool wait) override {
    calls.push_back("WTSLogoffSession " + std::to_string(id) + (wait ? " wait" : ""));
  }
  void disconnect_session(std::uint32_t id, bool wait) override {
    calls.push_back("WTSDisconnectSession " + std::to_string(id) + (wait ? " wait" : ""));
  }

 private:
  // An id missing from the table throws instead of yielding a blank session, as a refused system
  // call would.
  const Session& find(std::uint32_t id) const {
    for (const Session& session : sessions) {
      if (session.entry.session_id == id) return session;
    }
    throw WindowsError(7022, "WTSQuerySessionInformation", "The session does not exist.");
  }
};

// GoogleTest builds a fresh fixture for each test, so changes to the table do not leak. The api
// member must stay declared before windows, which is initialised from it.
struct WindowsSessions : ::testing::Test {
  std::shared_ptr<SessionWinApi> api = std::make_shared<SessionWinApi>();
  WindowsSystem windows{api};
};

TEST_F(WindowsSessions, FiltersByProtocolAndState) {
  kelm::testing::LogCapture log("kelm.general");
  struct Case {
    types::Value protocol;
    // No value stands for the default states, active and disconnected; an empty list instead lifts
    // the state filter, which adds idle session 4.
    std::optional<types::List> states;
    std::vector<std::int64_t> ids;
  };
  // Unknown names are dropped with a warning: "telnet" filters nothing, and "sleeping" alone acts
  // like an empty list. Sessions 0 and 65536 stay out in every case, even when WTSListen is
  // requested.
  const std::vector<Case> cases = {
      {nullptr, std::nullopt, {1, 2, 3}},
      {"console", std::nullopt, {1}},
      {"rdp", std::nullopt, {2, 3}},
      {std::int64_t{WTS_PROTOCOL_TYPE_RDP}, types::List{"active"}, {2}},
      {"telnet", std::nullopt, {1, 2, 3}},
      {nullptr, types::List{}, {1, 2, 3, 4}},
      {nullptr, types::List{"sleeping"}, {1, 2, 3, 4}},
      {nullptr, types::List{"idle", std::int64_t{WTSListen}, "bogus"}, {4}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windows.getActiveSessionIds(c.protocol, c.states), c.ids) << types::repr(c.protocol);
  }
  EXPECT_TRUE(log.contains(logging::WARNING, "Invalid session protocol 'telnet'"));
  EXPECT_TRUE(log.contains(logging::WARNING, "Invalid session state 'sleeping'"));
  EXPECT_EQ(windows.getActiveSessionId(), 1);
  // Only the services session remains, and it does not count as active.
  api->sessions.resize(1);
  EXPECT_EQ(windows.getActiveSessionId(), std::nullopt);
}

TEST_F(WindowsSessions, InformationAndTheSessionsOfAUser) {
  EXPECT_EQ(windows.getSessionInformation(2),
            (types::Map{{"SessionId", 2}, {"WinStationName", "RDP-Tcp#0"}, {"State", std::int64_t{WTSActive}},
                        {"UserName", "Bert"}, {"Protocol", std::int64_t{WTS_PROTOCOL_TYPE_RDP}},
                        {"DomainName", "CORP"}, {"StateName", "active"}, {"ProtocolName", "rdp"}}));
  // Protocol 7 matches none of the declared protocol constants, hence "unknown".
  EXPECT_EQ(windows.getSessionInformation(4).at("ProtocolName"), types::Value("unknown"));
  EXPECT_EQ(windows.getSessionInformation(4).at("StateName"), types::Value("idle"));
  EXPECT_TRUE(windows.getSessionInformation(99).empty());
  EXPECT_EQ(windows.getActiveSessionInformation().size(), 3U);

  // User names match regardless of case, with or without the domain. An empty name matches
  // nothing, although two sessions have an empty user.
  EXPECT_THAT(windows.getUserSessionIds("CORP\\bert"), ElementsAre(2));
  EXPECT_THAT(windows.getUserSessionIds("ANNA"), ElementsAre(1));
  EXPECT_THAT(windows.getUserSessionIds(""), IsEmpty());
  EXPECT_THAT(windows.getUserSessionIds("dora"), IsEmpty());  // idle: not an active session
}

TEST_F(WindowsSessions, LogoffAndLock) {
  // A missing id and an id of 0 both resolve to console session 1.
  windows.logoffSession();
  windows.logoffSession(0);
  windows.logoffCurrentUser(std::nullopt, "bert");
  windows.lockSession(3);
  windows.lockWorkstation(0, "Carl");
  EXPECT_THAT(api->calls, ElementsAre("WTSLogoffSession 1", "WTSLogoffSession 1", "WTSLogoffSession 2",
                                      "WTSDisconnectSession 3", "WTSDisconnectSession 3"));
  try {
    windows.lockSession(std::nullopt, "CORP\\bert");  // compared whole, domain included
    FAIL() << "locked";
  } catch (const exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "Session of user CORP\\bert not found");
  }

  // Without a console the id falls back to 1; a console id of 0 is never acted upon.
  kelm::testing::LogCapture log("kelm.general");
  // Clearing the record lets the final emptiness check cover only the logoff attempted with
  // console id 0.
  api->calls.clear();
  api->console = std::nullopt;
  EXPECT_EQ(windows.getActiveConsoleSessionId(), 1);
  EXPECT_TRUE(log.contains(logging::WARNING,
                           "Failed to get WTSGetActiveConsoleSessionId: (1, 'WTSGetActiveConsoleSessionId', "
                           "'Incorrect function.'), returning 1"));
  api->console = 0;
  windows.logoffSession();
  // The largest 32-bit id, which Windows returns when no session is attached to the console, comes
  // back as a positive number, neither -1 nor the fallback 1.
  api->console = 4294967295U;
  EXPECT_EQ(windows.getActiveConsoleSessionId(), 4294967295LL);
  EXPECT_THAT(api->calls, IsEmpty());
}

}  // namespace
}  // namespace kelm::legacy::system::windows
