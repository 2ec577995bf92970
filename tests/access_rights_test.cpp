// What a running daemon shows callers without administrator rights: a client agent reads other
// hosts without their secrets, and a plain user is forbidden the administrators' WebSockets.
#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// client1 logs in with its host key and asks about client2, whose key and one-time password were
// stored beforehand through an internal call. Both are fixed strings, so a leak shows up as plain
// text in the response.
TEST_F(DaemonLoginTest, ClientsReadOtherHostsWithoutTheirSecrets) {
  (void)backend_->registry().call(vozarerid::backend::acl::CallContext::internal(), "host_createKelmClient", {},
                                  {{"id", "client2.example.org"},
                                   {"kelmHostKey", "fedcba9876543210fedcba9876543210"},
                                   {"oneTimePassword", "otp-of-client2"}});
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  // Posts one JSON-RPC body as client1. -i puts the status line into the output, where it can be
  // matched, and the fixture's CA certificate lets curl verify the server.
  const auto rpc = [this](const std::string& body) {
    const std::vector<std::string> args = {
        "curl", "-sS", "-i", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u",
        "client1.example.org:" + std::string(kClientKey), "-H", "Content-Type: application/json", "--data-binary",
        body, fmt::format("https://localhost:{}/rpc", port_)};
    // Any exit code is accepted, so a failing curl shows up in the expectations, with the daemon's
    // log, rather than as an exception here.
    return kelm::system::execute(args, kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(30)).standard_output;
  };
  const std::string objects = rpc(R"({"id":1,"method":"host_getObjects","params":[]})");
  EXPECT_THAT(objects, HasSubstr("HTTP/1.1 200")) << log();
  // The host has to be listed, or the two negative checks below would pass on an empty answer.
  EXPECT_THAT(objects, HasSubstr(R"("id":"client2.example.org")"));
  EXPECT_THAT(objects, Not(HasSubstr("otp-of-client2")));
  // Searches for 16 characters, the half that the 32-character key repeats, so a key cut in two
  // would be noticed as well.
  EXPECT_THAT(objects, Not(HasSubstr("fedcba9876543210")));
  // Asking by the secret tells nothing either.
  const std::string probe =
      rpc(R"({"id":2,"method":"host_getIdents","params":["str",{"oneTimePassword":"otp-of-client2"}]})");
  EXPECT_THAT(probe, HasSubstr("No permission for attribute oneTimePassword")) << probe;
  // The host's id must stay out of the refusal, since it would confirm that the guessed password
  // belongs to client2.
  EXPECT_THAT(probe, Not(HasSubstr("client2.example.org")));
  daemon_->send_signal(SIGINT);
  // The daemon has to end by itself with exit code 0 within 30 seconds of the signal.
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

// Tells two refusals apart: 401 for a caller who has not logged in, and 403 for a staff user or a
// client whose login is accepted but who is no administrator. The administrator's 101 shows that
// the same handshake works when the rights are there.
TEST_F(DaemonLoginTest, AdministratorWebSocketsForbidOtherUsers) {
  (void)backend_->registry().call(
      vozarerid::backend::acl::CallContext::internal(), "user_insertObject",
      {kelm::types::Value(kelm::types::Map{{"type", "User"},
                                           {"id", "staffuser"},
                                           {"passwordHash", kelm::testing::light_password_hash("staff-secret")},
                                           {"groups", kelm::types::List{"staff"}}})});
  // Staff may log in, as the read-only group of a site may.
  start_daemon({"--mysql-internal-url", mysql_url(), "--auth-allowed-groups", "kelmadmin", "staff"});
  ASSERT_TRUE(wait_for_workers());
  // A refusal ends the request; an accepted WebSocket stays open until curl gives up.
  const auto open = [&](const std::string& jar, std::vector<std::string> extra, const char* max_time = "25") {
    // The headers of a WebSocket opening handshake, sent by hand through curl. `extra` is taken by
    // value, so the additions stay within one call.
    for (const char* header : {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}) {
      extra.push_back("-H");
      extra.push_back(header);
    }
    // Upgrading by header is an HTTP/1.1 mechanism, hence the forced version.
    extra.insert(extra.end(), {"--http1.1", "--max-time", max_time});
    return request(jar, "/ws/echo", extra);
  };
  EXPECT_THAT(open("anonymous", {}), HasSubstr("HTTP/1.1 401"));
  EXPECT_THAT(open("staff", {"-u", "staffuser:staff-secret"}), HasSubstr("HTTP/1.1 403")) << log();
  EXPECT_THAT(open("client", {"-u", "client1.example.org:" + std::string(kClientKey)}), HasSubstr("HTTP/1.1 403"));
  // A successful upgrade lasts for the full time limit, so this call uses 10 seconds instead of
  // the default 25.
  EXPECT_THAT(open("admin", {"-u", "adminuser:admin-secret"}, "10"), HasSubstr("HTTP/1.1 101")) << log();
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

}  // namespace
}  // namespace vozarerid::e2e
