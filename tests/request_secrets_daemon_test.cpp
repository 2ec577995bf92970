// A client's credentials in the log of a running daemon: at debug level the worker logs the
// parameters of each call, and a client that sends its own key (and its encoded credentials) there
// finds them masked, though the key is never registered as one of the daemon's own secrets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "common/utils/base64.hpp"
#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using ::testing::HasSubstr;
using ::testing::Not;

class RequestSecretsDaemonTest : public DaemonLoginTest {};

TEST_F(RequestSecretsDaemonTest, AClientsKeyAndCredentialsStayMaskedInADebugLog) {
  const std::string client = "pc-masked.example.org";
  const std::string key = "5ec7e7c11e47c0de5ec7e7c11e47c0de";
  const std::string encoded = kelm::utils::base64_encode(client + ":" + key);
  (void)backend_->registry().call(backend::acl::CallContext::internal(), "host_createKelmClient", {},
                                  {{"id", client}, {"ipAddress", "192.0.2.31"}, {"kelmHostKey", key}});
  start_daemon({"--log-level", "7", "--log-level-stderr", "7"});
  ASSERT_TRUE(wait_for_workers());

  const std::string body = kelm::types::json_encode(
      Value(Map{{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "host_getObjects"},
                {"params", List{List{}, Map{{"id", List{client, key, encoded}}}}}}));
  const auto output = kelm::system::execute(
      {"curl", "-sS", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u", client + ":" + key, "-H",
       "Content-Type: application/json", "--data-binary", body, fmt::format("https://localhost:{}/rpc", port_)},
      kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(120));
  EXPECT_THAT(output.standard_output, HasSubstr(client)) << output.standard_error;

  ASSERT_TRUE(wait_for_log("Method 'host_getObjects', params (short)"));
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("***secret***"));
  EXPECT_THAT(text, Not(HasSubstr(key)));
  EXPECT_THAT(text, Not(HasSubstr(encoded)));
}

// Host keys and one-time passwords of other hosts than the caller's own reach the log under
// their names: in an administrator's call parameters and in the statement parameters of the
// logins. At the trace level they are masked all the same.
TEST_F(RequestSecretsDaemonTest, HostKeysAndOneTimePasswordsStayMaskedInATraceLog) {
  const std::string by_key = "pc-key.example.org";
  const std::string key_of_by_key = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
  const std::string password_of_by_key = "otp-of-the-key-login";
  const std::string by_password = "pc-otp.example.org";
  const std::string key_of_by_password = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  const std::string password_of_by_password = "otp-of-the-password-login";
  const std::string created_key = "c0ffeec0ffeec0ffeec0ffeec0ffee00";
  for (const auto& [id, key, password] : {std::tuple{by_key, key_of_by_key, password_of_by_key},
                                          std::tuple{by_password, key_of_by_password, password_of_by_password}}) {
    (void)backend_->registry().call(backend::acl::CallContext::internal(), "host_createKelmClient", {},
                                    {{"id", id}, {"kelmHostKey", key}, {"oneTimePassword", password}});
  }
  start_daemon({"--log-level", "8", "--log-level-stderr", "8"});
  ASSERT_TRUE(wait_for_workers());

  const auto call = [this](const std::string& credentials, const std::string& method, const List& params) {
    const std::string body =
        kelm::types::json_encode(Value(Map{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}));
    return kelm::system::execute(
        {"curl", "-sS", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u", credentials, "-H",
         "Content-Type: application/json", "--data-binary", body, fmt::format("https://localhost:{}/rpc", port_)},
        kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(120));
  };
  const Map created{{"type", "KelmClient"}, {"id", "pc-new.example.org"}, {"kelmHostKey", created_key}};
  EXPECT_THAT(call("adminuser:admin-secret", "host_createObjects", List{List{Value(created)}}).standard_output,
              Not(HasSubstr("error\":{")));
  EXPECT_THAT(call(by_key + ":" + key_of_by_key, "accessControl_authenticated", List{}).standard_output,
              HasSubstr("true"));
  EXPECT_THAT(call(by_password + ":" + password_of_by_password, "accessControl_authenticated", List{}).standard_output,
              HasSubstr("true"));

  ASSERT_TRUE(wait_for_log("Host '" + by_password + "' authenticated by onetime password"));
  ASSERT_TRUE(wait_for_log("Method 'host_createObjects', params (full)"));
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("***secret***"));
  for (const std::string& secret : {key_of_by_key, password_of_by_key, key_of_by_password, password_of_by_password,
                                    created_key}) {
    EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
  }
}

}  // namespace
}  // namespace vozarerid::e2e
