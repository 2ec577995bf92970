// A client's credentials in the log of a running daemon: at debug level the worker logs the
// parameters of each call, and a client that sends its own key (and its encoded credentials) there
// finds them masked, though the key is never registered as one of the daemon's own secrets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace vozarerid::e2e
