// The console's single sign-on against a running daemon: the console takes a session id, the
// browser goes through the daemon's SAML login to an identity provider (played by the SAML
// toolkit) and posts its answer back, and the console's wait sees its session authenticated.

#include <future>

#include "server/auth/testing/saml_test_idp.hpp"
#include "tests/daemon_fixture.hpp"

namespace {

using ::testing::HasSubstr;
using vozarerid::e2e::DaemonLoginTest;

class SamlLoginTest : public DaemonLoginTest {
 protected:
  // curl as the console or the browser (a cookie jar each, one client address): head and body.
  std::string call(const std::string& jar, const std::string& path, const std::vector<std::string>& extra = {}) {
    const std::string jar_file = (dir_.path() / (jar + ".cookies")).string();
    std::vector<std::string> args = {"curl", "-sS", "-D", "-", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(),
                                     "-c", jar_file, "-b", jar_file, "-H", "X-Forwarded-For: 192.0.2.60"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(fmt::format("https://localhost:{}{}", port_, path));
    const auto output = kelm::system::execute(args, kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(90));
    return output.standard_output + output.standard_error;
  }

  static std::string body_of(const std::string& answer) {
    const auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
  }

  static std::string header_of(const std::string& answer, const std::string& name) {
    const auto at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const auto start = at + name.size() + 4;
    return answer.substr(start, answer.find("\r\n", start) - start);
  }

  vozarerid::auth::testing::TestIdentityProvider idp_;
};

TEST_F(SamlLoginTest, ConsoleSingleSignOnCompletes) {
  start_daemon({"--mysql-internal-url", mysql_url(), "--external-url", fmt::format("https://localhost:{}", port_),
                "--saml-idp-entity-id", idp_.entity_id(), "--saml-idp-sso-url", idp_.sso_url(),
                "--saml-idp-x509-cert", idp_.certificate()});
  ASSERT_TRUE(wait_for_workers());

  // The console: a session id, then the wait (in the background) until the browser is done.
  const std::string session_id =
      kelm::types::json_decode(body_of(call("console", "/auth/session_id"))).as_string();
  ASSERT_EQ(session_id.size(), 32u);
  auto wait = std::async(std::launch::async, [this] {
    return call("console", "/auth/wait_authenticated",
                {"-H", "Content-Type: application/json", "--data", R"({"wait_time": 60})"});
  });

  // The browser: the daemon sends it to the identity provider, which answers with a post back.
  const std::string metadata = body_of(call("browser", "/auth/saml/sp-meta.xml"));
  ASSERT_THAT(metadata, HasSubstr("entityID=\"cs.example.org\"")) << log();
  const std::string start = call("browser", "/auth/saml/login?session_id=" + session_id + "&redirect=close_window");
  ASSERT_THAT(start, HasSubstr("HTTP/1.1 307")) << start << log();
  vozarerid::auth::testing::TestAssertion assertion;
  assertion.name_id = "samladmin";
  assertion.attributes = {{"Role", {"kelmadmin"}}};
  const auto post = idp_.respond(metadata, header_of(start, "Location"), assertion);
  ASSERT_EQ(post.url, fmt::format("https://localhost:{}/auth/saml/callback/login", port_));
  const std::string done = call("browser", "/auth/saml/callback/login",
                                {"--data-urlencode", "SAMLResponse=" + post.saml_response, "--data-urlencode",
                                 "RelayState=" + post.relay_state});
  EXPECT_THAT(done, HasSubstr("HTTP/1.1 200")) << done << log();
  EXPECT_THAT(done, HasSubstr("The login was successful, you can close this window."));

  const std::string waited = wait.get();
  EXPECT_THAT(waited, HasSubstr("HTTP/1.1 200")) << waited;
  EXPECT_EQ(body_of(waited), "true");
  // The console goes on in the authenticated session; the same answer is not taken twice.
  EXPECT_THAT(call("console", "/auth/authenticated"), HasSubstr("HTTP/1.1 200"));
  const std::string replay = call("other", "/auth/saml/callback/login",
                                  {"--data-urlencode", "SAMLResponse=" + post.saml_response, "--data-urlencode",
                                   "RelayState=" + post.relay_state});
  EXPECT_THAT(replay, HasSubstr("HTTP/1.1 401"));
  EXPECT_EQ(body_of(replay), "Authentication failure");
}

}  // namespace
