// Logins against a running daemon from one client address: anonymous requests do not use up the
// address's sessions, and a login never turns a session id known beforehand into a logged-in one.

#include "tests/daemon_fixture.hpp"

namespace {

using ::testing::HasSubstr;
using vozarerid::e2e::DaemonLoginTest;

// The session id of the answer's Set-Cookie, or empty.
std::string cookie_id(const std::string& answer) {
  const std::string marker = "Set-Cookie: vozarerid-session=";
  const auto at = answer.find(marker);
  return at == std::string::npos ? std::string() : answer.substr(at + marker.size(), 32);
}

TEST_F(DaemonLoginTest, AnonymousRequestsLeaveRoomForLogins) {
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  // More than max-session-per-ip (30) requests without credentials from the address: most of them
  // ask for a session that is kept (stored at once) for a later login, the rest are refused.
  for (int i = 0; i < 35; ++i) {
    const bool kept = i < 31;
    const std::string answer = request(fmt::format("anonymous-{}", i), kept ? "/auth/session_id" : "/rpc-login-check", {});
    EXPECT_THAT(answer, HasSubstr(kept ? "HTTP/1.1 200" : "HTTP/1.1 401")) << i << "\n" << answer;
  }
  const std::string admin = request("admin", "/admin-login-check", {"-u", "adminuser:admin-secret"});
  EXPECT_THAT(admin, HasSubstr("HTTP/1.1 404")) << admin << log();
  EXPECT_THAT(admin, HasSubstr("X-kelm-user-id: user:adminuser"));

  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

TEST_F(DaemonLoginTest, LoginsRenewPlantedSessionIds) {
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  const std::vector<std::string> json = {"-H", "Content-Type: application/json", "--data",
                                         R"({"username":"adminuser","password":"admin-secret"})"};
  // Someone fetches a session id and gets it into a victim's browser, which then logs in with it,
  // through the login endpoint and with Basic credentials.
  for (const bool basic : {false, true}) {
    SCOPED_TRACE(basic ? "Basic credentials" : "login endpoint");
    const std::string planted = cookie_id(request(basic ? "planter-basic" : "planter", "/auth/session_id", {}));
    ASSERT_EQ(planted.size(), 32u);
    std::vector<std::string> args = {"-H", "Cookie: vozarerid-session=" + planted};
    if (basic) {
      args.insert(args.end(), {"-u", "adminuser:admin-secret"});
    } else {
      args.insert(args.end(), json.begin(), json.end());
    }
    const std::string victim = basic ? "victim-basic" : "victim";
    const std::string login = request(victim, basic ? "/admin-login-check" : "/auth/login", args);
    EXPECT_THAT(login, HasSubstr(basic ? "HTTP/1.1 404" : "HTTP/1.1 200")) << login << log();
    const std::string renewed = cookie_id(login);
    ASSERT_EQ(renewed.size(), 32u) << login;
    EXPECT_NE(renewed, planted);
    // The planted id is worth nothing; the victim's browser goes on in the new one.
    EXPECT_THAT(request("planter-again", "/auth/authenticated", {"-H", "Cookie: vozarerid-session=" + planted}),
                HasSubstr("HTTP/1.1 401"));
    EXPECT_THAT(request(victim, "/auth/authenticated", {}), HasSubstr("HTTP/1.1 200"));
    // Nor does a session id in a link take the logged-in session anywhere but the SAML login start.
    EXPECT_THAT(request("link", "/auth/authenticated?session_id=" + renewed, {}), HasSubstr("HTTP/1.1 401"));
  }

  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

}  // namespace
