// Requests that a page of another site makes a browser send with the credentials it keeps for the
// daemon (the session cookie, cached Basic credentials): a running daemon refuses those that
// change state, and its JSON routes take JSON bodies only. Callers that name no origin (agents,
// consoles, scripts) and the daemon's own pages go on as before. WebSockets opened with those
// credentials are judged as writes.
#include "tests/daemon_fixture.hpp"

namespace {

using ::testing::HasSubstr;
using vozarerid::e2e::DaemonLoginTest;

// "HTTP/1.1 <status>" of an answer, or the answer itself when it has none.
std::string status_of(const std::string& answer) {
  const auto start = answer.find("HTTP/1.1 ");
  if (start == std::string::npos) return answer;
  return answer.substr(start, 12);
}

TEST_F(DaemonLoginTest, CrossSiteWritesWithBrowserCredentialsAreRefused) {
  start_daemon({"--mysql-internal-url", mysql_url(), "--cors-origin", "https://console.example"});
  ASSERT_TRUE(wait_for_workers());
  const std::string login = request("browser", "/auth/login",
                                    {"-H", "Content-Type: application/json", "--data",
                                     R"({"username":"adminuser","password":"admin-secret"})"});
  ASSERT_THAT(login, HasSubstr("HTTP/1.1 200")) << log();
  // No script of a page reads the session cookie.
  EXPECT_THAT(login, HasSubstr("; HttpOnly"));

  const std::string own = fmt::format("https://localhost:{}", port_);
  const std::string evil = "Origin: https://evil.example";
  const std::string json = "Content-Type: application/json";
  const std::string text = "Content-Type: text/plain";
  const std::string rpc = R"({"id":1,"method":"backend_info","params":[]})";
  const struct {
    const char* name;
    // "cookie": the browser's jar; "basic": Basic credentials; "bearer": no ambient credentials.
    std::string credentials;
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    std::string body;
    std::string expected;
  } cases[] = {
      {"foreign origin, cookie", "cookie", "POST", "/admin/unblock-all", {evil, text}, "{}", "HTTP/1.1 403"},
      {"foreign origin, cookie, JSON", "cookie", "POST", "/admin/create-user", {evil, json},
       R"({"user_id":"evil","password":"Evil-pass1!"})", "HTTP/1.1 403"},
      {"foreign origin, cookie, rpc", "cookie", "POST", "/rpc", {evil, text}, rpc, "HTTP/1.1 403"},
      {"foreign origin, Basic, rpc", "basic", "POST", "/rpc", {evil, json}, rpc, "HTTP/1.1 403"},
      {"foreign referer", "cookie", "POST", "/admin/unblock-all", {"Referer: https://evil.example/page", json}, "{}",
       "HTTP/1.1 403"},
      {"opaque origin", "cookie", "POST", "/admin/unblock-all", {"Origin: null", json}, "{}", "HTTP/1.1 403"},
      {"foreign origin, reading", "cookie", "GET", "/auth/authenticated", {evil}, "", "HTTP/1.1 200"},
      {"foreign origin, bearer token only", "bearer", "POST", "/rpc", {evil, json}, rpc, "HTTP/1.1 401"},
      {"own origin", "cookie", "POST", "/admin/unblock-all", {"Origin: " + own, json}, "{}", "HTTP/1.1 200"},
      {"own referer", "cookie", "POST", "/admin/unblock-all", {"Referer: " + own + "/admin/", json}, "{}",
       "HTTP/1.1 200"},
      {"origin of cors-origin", "cookie", "POST", "/admin/unblock-all", {"Origin: https://console.example", json}, "{}",
       "HTTP/1.1 200"},
      {"no origin, cookie", "cookie", "POST", "/admin/unblock-all", {json}, "{}", "HTTP/1.1 200"},
      {"no origin, Basic, rpc without type", "basic", "POST", "/rpc", {}, rpc, "HTTP/1.1 200"},
      {"own origin, text body on a JSON route", "cookie", "POST", "/admin/unblock-all", {"Origin: " + own, text},
       "{}", "HTTP/1.1 415"},
      {"no origin, form body on a JSON route", "basic", "POST", "/admin/unblock-all",
       {"Content-Type: application/x-www-form-urlencoded"}, "{}", "HTTP/1.1 415"},
      {"own origin, MessagePack rpc", "cookie", "POST", "/rpc", {"Origin: " + own, "Content-Type: application/msgpack"},
       kelm::utils::msgpack_encode(kelm::types::json_decode(rpc)), "HTTP/1.1 200"},
  };
  int call = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path body = dir_.path() / "body";
    std::ofstream(body, std::ios::binary | std::ios::trunc) << c.body;
    std::vector<std::string> args = {"-X", c.method};
    for (const auto& header : c.headers) args.insert(args.end(), {"-H", header});
    if (!c.body.empty()) args.insert(args.end(), {"--data-binary", "@" + body.string()});
    if (c.credentials == "basic") args.insert(args.end(), {"-u", "adminuser:admin-secret"});
    if (c.credentials == "bearer") args.insert(args.end(), {"-H", "Authorization: Bearer " + std::string(64, 'a')});
    const std::string jar = c.credentials == "cookie" ? "browser" : fmt::format("none-{}", call++);
    const std::string answer = request(jar, c.path, args);
    EXPECT_EQ(status_of(answer), c.expected) << answer;
  }
  // None of the refused writes took place.
  const auto users = kelm::system::execute(
      {"curl", "-sS", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u", "adminuser:admin-secret", "-H",
       "Content-Type: application/json", "--data", R"({"id":1,"method":"user_getIdents","params":["str",{"id":"evil"}]})",
       own + "/rpc"},
      kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(30));
  EXPECT_THAT(users.standard_output, HasSubstr(R"("result":[])"));

  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

// An origin counts as ours only with our scheme, host and port: another port or scheme on our host
// is another site, for a write and for a WebSocket opened with the browser's credentials alike.
// Agents send no Origin and open their WebSockets as before.
TEST_F(DaemonLoginTest, OriginsOfOtherSchemesAndPortsAndWebSocketsFromOtherSitesAreRefused) {
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  ASSERT_THAT(request("browser", "/auth/login",
                      {"-H", "Content-Type: application/json", "--data",
                       R"({"username":"adminuser","password":"admin-secret"})"}),
              HasSubstr("HTTP/1.1 200"))
      << log();
  // A refusal ends the request; an accepted WebSocket stays open until curl gives up.
  const auto upgrade = [&](const std::string& jar, const std::string& path, std::vector<std::string> extra) {
    for (const char* header : {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}) {
      extra.insert(extra.end(), {"-H", header});
    }
    extra.insert(extra.end(), {"--http1.1", "--max-time", "3"});
    return status_of(request(jar, path, extra));
  };
  const auto write = [&](const std::string& jar, std::vector<std::string> extra) {
    extra.insert(extra.end(), {"-H", "Content-Type: application/json", "--data", "{}"});
    return status_of(request(jar, "/admin/unblock-all", extra));
  };

  const std::string own = fmt::format("https://localhost:{}", port_);
  const struct {
    const char* name;
    std::string origin;
    bool ours;
  } origins[] = {
      {"other port", fmt::format("https://localhost:{}", port_ + 1), false},
      {"other scheme", fmt::format("http://localhost:{}", port_), false},
      {"other scheme, default port", "http://localhost", false},
      {"foreign host", "https://evil.example", false},
      {"opaque", "null", false},
      {"same origin", own, true},
  };
  int basic_calls = 0;
  for (const auto& o : origins) {
    SCOPED_TRACE(o.name);
    const std::vector<std::string> origin = {"-H", "Origin: " + o.origin};
    EXPECT_EQ(write("browser", origin), o.ours ? "HTTP/1.1 200" : "HTTP/1.1 403");
    for (const char* path : {"/messagebus/v1", "/ws/log_viewer"}) {
      SCOPED_TRACE(path);
      const std::string accepted = o.ours ? "HTTP/1.1 101" : "HTTP/1.1 403";
      EXPECT_EQ(upgrade("browser", path, origin), accepted) << log();
      std::vector<std::string> basic = origin;
      basic.insert(basic.end(), {"-u", "adminuser:admin-secret"});
      EXPECT_EQ(upgrade(fmt::format("basic-{}", basic_calls++), path, basic), accepted);
    }
  }
  // Agents name no origin.
  EXPECT_EQ(upgrade("agent", "/messagebus/v1", {"-u", "client1.example.org:" + std::string(kClientKey)}), "HTTP/1.1 101")
      << log();
  EXPECT_EQ(upgrade("console", "/ws/log_viewer", {"-u", "adminuser:admin-secret"}), "HTTP/1.1 101");

  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

}  // namespace
