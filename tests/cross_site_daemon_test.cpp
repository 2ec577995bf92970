// Requests that a page of another site makes a browser send with the credentials it keeps for the
// daemon (the session cookie, cached Basic credentials): a running daemon refuses those that
// change state, and its JSON routes take JSON bodies only. Callers that name no origin (agents,
// consoles, scripts) and the daemon's own pages go on as before.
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

}  // namespace
