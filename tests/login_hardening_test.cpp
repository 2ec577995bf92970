// Logins against a running daemon from one client address: anonymous requests do not use up the
// address's sessions, a login never turns a session id known beforehand into a logged-in one,
// Basic credentials sent again pass every check of a login, a one-time password used by many
// callers at once logs in one of them, and backend_exit ends the session it is called in.

#include "tests/daemon_fixture.hpp"

#include <algorithm>
#include <fstream>
#include <map>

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
  // The count of an address's sessions is shared by the workers.
  set_workers(2);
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

// Basic credentials sent again without a cookie log in again in full: a client's one-time
// password logs in once, and the user-agent, console-version and block checks and the session
// lifetime of each request apply.
TEST_F(DaemonLoginTest, RepeatedBasicCredentialsPassEveryCheckOfALogin) {
  (void)backend_->registry().call(vozarerid::backend::acl::CallContext::internal(), "host_createKelmClient", {},
                                  {{"id", "otp-client.example.org"},
                                   {"kelmHostKey", "fedcba9876543210fedcba9876543210"},
                                   {"oneTimePassword", "otp-secret-1"}});
  start_daemon({"--mysql-internal-url", mysql_url(), "--allowed-user-agents", "curl", "kelm vestrel"});
  ASSERT_TRUE(wait_for_workers());
  // Each request with an empty cookie jar of its own, as a script that keeps no cookie sends it.
  int call = 0;
  const auto basic = [&](const std::string& credentials, std::vector<std::string> extra) {
    extra.insert(extra.end(), {"-u", credentials});
    return request(fmt::format("fresh-{}", call++), "/auth/authenticated", extra);
  };
  const std::string otp = "otp-client.example.org:otp-secret-1";
  EXPECT_THAT(basic(otp, {}), HasSubstr("HTTP/1.1 200")) << log();
  for (int i = 0; i < 2; ++i) EXPECT_THAT(basic(otp, {}), HasSubstr("HTTP/1.1 401")) << i;

  const std::string admin = "adminuser:admin-secret";
  EXPECT_THAT(basic(admin, {}), HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(basic(admin, {"-A", "evil-agent/1.0"}), HasSubstr("HTTP/1.1 403"));
  EXPECT_THAT(basic(admin, {"-A", "kelm vestrel 1.0"}), HasSubstr("HTTP/1.1 426"));
  const std::string longer = basic(admin, {"-H", "X-kelm-session-lifetime: 300"});
  EXPECT_THAT(longer, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(longer, HasSubstr("Max-Age=300"));
  // A blocked address is refused though its credentials logged in before.
  redis({"SET", prefix_ + ":stats:client:blocked:192.0.2.50", "1"});
  EXPECT_THAT(basic(admin, {}), HasSubstr("HTTP/1.1 403"));
  redis({"DEL", prefix_ + ":stats:client:blocked:192.0.2.50"});

  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

// Sends COUNT requests that present one client's one-time password, each from an address of its
// own (X-Forwarded-For, taken from the trusted proxy 127.0.0.1): over Basic credentials on /rpc
// (MODE "basic") or to the login endpoint (MODE "login"). All connections are made first and the
// requests then sent at once; prints the status line of each answer.
constexpr std::string_view kOneTimePasswordCallers = R"py(
import asyncio, base64, json, ssl, sys
host, port, ca, client, otp, mode, count, first = sys.argv[1:9]
ctx = ssl.create_default_context(cafile=ca)

def request(i):
    address = "198.51.100.%d" % (int(first) + i)
    if mode == "basic":
        path, auth = "/rpc", "Authorization: Basic %s\r\n" % base64.b64encode(("%s:%s" % (client, otp)).encode()).decode()
        body = json.dumps({"id": 1, "method": "accessControl_authenticated", "params": []})
    else:
        path, auth = "/auth/login", ""
        body = json.dumps({"username": client, "password": otp})
    return ("POST %s HTTP/1.1\r\nHost: %s:%s\r\nX-Forwarded-For: %s\r\n%sContent-Type: application/json\r\n"
            "Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (path, host, port, address, auth, len(body), body)).encode()

async def main():
    connections = await asyncio.gather(*(asyncio.open_connection(host, int(port), ssl=ctx) for _ in range(int(count))))
    for i, (reader, writer) in enumerate(connections):
        writer.write(request(i))
    await asyncio.gather(*(writer.drain() for reader, writer in connections))
    heads = await asyncio.gather(*(asyncio.wait_for(reader.readline(), 60) for reader, writer in connections))
    for head in heads:
        print(head.decode().strip())

asyncio.run(main())
)py";

// A client's one-time password used by many callers at once, from addresses of their own: over
// Basic credentials on /rpc and over the login endpoint, exactly one of them logs in.
TEST_F(DaemonLoginTest, AOneTimePasswordUsedConcurrentlyLogsInOnce) {
  std::ofstream(dir_.path() / "otp_callers.py") << kOneTimePasswordCallers;
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  constexpr int kCallers = 20;
  int round = 0;
  for (const char* mode : {"basic", "login"}) {
    SCOPED_TRACE(mode);
    const std::string otp = fmt::format("concurrent-otp-{}", round);
    (void)backend_->registry().call(
        vozarerid::backend::acl::CallContext::internal(), "host_updateObjects",
        {kelm::types::Value(kelm::types::List{kelm::types::Value(
            kelm::types::Map{{"type", "KelmClient"}, {"id", "client1.example.org"}, {"oneTimePassword", otp}})})});
    const auto callers = kelm::system::execute(
        {"python3", (dir_.path() / "otp_callers.py").string(), "localhost", std::to_string(port_),
         (dir_.path() / "ssl" / "ca-cert.pem").string(), "client1.example.org", otp, mode, std::to_string(kCallers),
         std::to_string(round * kCallers + 1)},
        kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(120));
    const std::vector<std::string> statuses = kelm::utils::split(kelm::utils::trim(callers.standard_output, "\n"), '\n');
    ASSERT_EQ(statuses.size(), static_cast<std::size_t>(kCallers)) << callers.standard_error;
    const auto answered = [&](std::string_view status) {
      return std::count_if(statuses.begin(), statuses.end(), [&](const std::string& line) { return line.starts_with(status); });
    };
    EXPECT_EQ(answered("HTTP/1.1 200"), 1) << callers.standard_output << log();
    EXPECT_EQ(answered("HTTP/1.1 401"), kCallers - 1) << callers.standard_output;
    ++round;
  }

  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

// First calls of one client that come together, each with Basic credentials and a body above the
// limit for peers not logged in, are all let in: they share one login, so they neither open more
// sessions than the address may hold nor take each other's places.
TEST_F(DaemonLoginTest, ConcurrentFirstCallsWithLargeBodiesAreAllTakenIn) {
  start_daemon({"--mysql-internal-url", mysql_url(), "--max-session-per-ip", "5"});
  ASSERT_TRUE(wait_for_workers());
  const std::filesystem::path body = dir_.path() / "large-call.json";
  std::ofstream(body) << R"({"id":1,"method":"backend_info","params":[],"padding":")" << std::string(190 * 1024, 'x')
                      << R"("})";
  const auto output = kelm::system::execute(
      {"curl", "-sS", "-Z", "--parallel-immediate", "--parallel-max", "40", "--cacert",
       (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u", "client1.example.org:" + std::string(kClientKey), "-H",
       "X-Forwarded-For: 192.0.2.51", "-H", "Content-Type: application/json", "--data-binary", "@" + body.string(),
       "-o", "/dev/null", "-w", "%{http_code}\n", fmt::format("https://localhost:{}/rpc?n=[1-40]", port_)},
      kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(120));
  std::map<std::string, int> statuses;
  std::istringstream lines(output.standard_output);
  for (std::string line; std::getline(lines, line);) ++statuses[line];
  EXPECT_EQ(statuses, (std::map<std::string, int>{{"200", 40}})) << output.standard_error << log();

  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

// backend_exit ends the session of its caller: the session's cookie no longer logs in, on either
// worker.
TEST_F(DaemonLoginTest, BackendExitEndsTheCallersSession) {
  set_workers(2);
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  const std::string login = request("admin", "/admin-login-check", {"-u", "adminuser:admin-secret"});
  const std::string id = cookie_id(login);
  ASSERT_EQ(id.size(), 32u) << login << log();
  const std::vector<std::string> cookie = {"-H", "Cookie: vozarerid-session=" + id};
  EXPECT_THAT(request("before", "/auth/authenticated", cookie), HasSubstr("HTTP/1.1 200"));

  std::vector<std::string> exit_call = cookie;
  exit_call.insert(exit_call.end(), {"-H", "Content-Type: application/json", "--data",
                                     R"({"jsonrpc":"2.0","id":1,"method":"backend_exit","params":[]})"});
  EXPECT_THAT(request("exit", "/rpc", exit_call), HasSubstr("HTTP/1.1 200")) << log();
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(request(fmt::format("after-{}", i), "/auth/authenticated", cookie), HasSubstr("HTTP/1.1 401"));
  }

  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

// config_createRole through the daemon writes the role's privilege configs.
TEST_F(DaemonLoginTest, AdministratorCreatesARole) {
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  const std::string answer =
      request("admin", "/rpc", {"-u", "adminuser:admin-secret", "-H", "Content-Type: application/json", "--data",
                                R"({"jsonrpc":"2.0","id":1,"method":"config_createRole","params":["auditors"]})"});
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200")) << log();
  const kelm::types::Value idents = kelm::objects::to_value(
      backend_->registry().call(vozarerid::backend::acl::CallContext::internal(), "config_getIdents"));
  const auto& list = idents.as_list();
  EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](const kelm::types::Value& ident) {
    return ident.is_string() && ident.as_string().starts_with("user.role.{auditors}.");
  })) << kelm::types::json_encode(idents);

  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

}  // namespace
