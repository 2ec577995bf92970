// The monitoring endpoint of a running configuration server: who is served, the dispatcher's own
// answers and the disk-usage task.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/crypto/password_hash.hpp"
#include "common/types/json.hpp"
#include "tests/daemon_fixture.hpp"

namespace {

using ::testing::HasSubstr;
using vozarerid::e2e::DaemonLoginTest;

class MonitoringDaemonTest : public DaemonLoginTest {
 protected:
  void SetUp() override {
    DaemonLoginTest::SetUp();
    if (IsSkipped()) return;
    for (const char* user : {"monitoring", "otheruser"}) {
      (void)backend_->registry().call(
          vozarerid::backend::acl::CallContext::internal(), "user_insertObject",
          {kelm::types::Value(kelm::types::Map{{"type", "User"},
                                               {"id", user},
                                               {"passwordHash", kelm::crypto::create_password_hash("mon-secret")},
                                               {"groups", kelm::types::List{"monitors"}}})});
    }
  }

  // The users log in as members of a group that may log in without being administrators.
  std::vector<std::string> options(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"--mysql-internal-url", mysql_url(), "--auth-allowed-groups", "kelmadmin",
                                     "monitors"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The status line and the body of a POST to `path`.
  std::pair<std::string, std::string> post(const std::string& login, const std::string& body,
                                           const std::string& path = "/monitoring") {
    const std::vector<std::string> args = {"curl", "-sS", "-w", "\n%{http_code}", "--cacert",
                                           (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u", login, "-d", body,
                                           fmt::format("https://localhost:{}{}", port_, path)};
    const std::string output =
        kelm::system::execute(args, kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(60)).standard_output;
    const std::size_t split = output.rfind('\n');
    return {output.substr(split + 1), output.substr(0, split)};
  }
};

TEST_F(MonitoringDaemonTest, AdministratorsAndTheMonitoringUserAreServed) {
  start_daemon(options({}));
  ASSERT_TRUE(wait_for_workers());
  const std::string body = R"({"task":"checkKelmDiskUsage","param":{"resource":"tmp"}})";
  const std::string unknown = R"({"state":3,"message":"UNKNOWN: No disk usage results, nothing to check."})";
  for (const std::string login : {"monitoring:mon-secret", "adminuser:admin-secret"}) {
    EXPECT_EQ(post(login, body), (std::pair<std::string, std::string>{"200", unknown})) << login;
  }
  EXPECT_EQ(post("monitoring:mon-secret", body, "/monitoring/check").second, unknown);
  for (const std::string& login : std::vector<std::string>{"otheruser:mon-secret", fmt::format("client1.example.org:{}", kClientKey)}) {
    const auto [status, answer] = post(login, body);
    EXPECT_THAT(status, ::testing::AnyOf("401", "403")) << login << ": " << answer;
    EXPECT_THAT(answer, ::testing::Not(HasSubstr("state"))) << login;
  }
}

TEST_F(MonitoringDaemonTest, TheDispatchersOwnAnswers) {
  start_daemon(options({"--monitoring-user", "otheruser"}));
  ASSERT_TRUE(wait_for_workers());
  struct Case {
    std::string body;
    std::string answer;
  };
  const std::vector<Case> cases{
      {R"({"param":{}})", R"({"state":3,"message":"No task set, nothing to do"})"},
      {R"({"task":"checkEverything"})", R"({"state":3,"message":"No matching task found."})"},
      {R"({"task":"checkKelmDiskUsage","param":{"resource":["tmp"],"thresholds":{"warning":"manyG"}}})",
       R"({"state":3,"message":"could not convert string to float: 'many'"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(post("otheruser:mon-secret", c.body), (std::pair<std::string, std::string>{"200", c.answer})) << c.body;
  }
  // The option names another user now: the default one is refused.
  EXPECT_NE(post("monitoring:mon-secret", cases[0].body).first, "200");
  // The disk task with all its defaults reads the three data directories.
  const auto [status, answer] = post("otheruser:mon-secret", R"({"task":"checkKelmDiskUsage"})");
  EXPECT_EQ(status, "200");
  EXPECT_THAT(answer, HasSubstr("DiskUsage")) << answer;
  // A body that is no JSON object fails the request itself.
  EXPECT_NE(post("otheruser:mon-secret", "[1, 2]").first, "200");
  EXPECT_NE(post("otheruser:mon-secret", "not json").first, "200");
}

TEST_F(MonitoringDaemonTest, ClientStatusLockedProductsAndShortProductStatus) {
  {
    vozarerid::backend::mysql::MySQLConnection connection(settings_);
    connection.connect(false);
    auto scope = connection.session();
    scope->execute(
        "INSERT INTO `HOST` (`hostId`, `type`, `lastSeen`) VALUES ('never.test.local', 'KelmClient', NULL), "
        "('old.test.local', 'KelmClient', NOW() - INTERVAL 45 DAY), ('today.test.local', 'KelmClient', NOW()), "
        "('depot1.test.local', 'KelmDepotserver', NULL), ('cs.example.org', 'KelmConfigserver', NULL)");
    scope->execute("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`) VALUES "
                   "('p1', '1.0', '1', 'LocalbootProduct'), ('p2', '1.0', '1', 'LocalbootProduct')");
    scope->execute("INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, `depotId`, "
                   "`productType`, `locked`) VALUES ('p1', '1.0', '1', 'depot1.test.local', 'LocalbootProduct', 1), "
                   "('p2', '1.0', '1', 'depot1.test.local', 'LocalbootProduct', 0), "
                   "('p1', '1.0', '1', 'cs.example.org', 'LocalbootProduct', 0), "
                   "('p2', '1.0', '1', 'cs.example.org', 'LocalbootProduct', 0)");
    scope->execute("INSERT INTO `PRODUCT_ON_CLIENT` (`productId`, `clientId`, `productType`, `actionResult`, "
                   "`actionRequest`, `installationStatus`, `productVersion`, `packageVersion`) VALUES "
                   "('p1', 'old.test.local', 'LocalbootProduct', 'failed', 'none', 'installed', '1.0', '1'), "
                   "('p2', 'old.test.local', 'LocalbootProduct', 'none', 'setup', 'not_installed', NULL, NULL), "
                   "('p1', 'today.test.local', 'LocalbootProduct', 'successful', 'none', 'installed', '1.0', '1')");
    scope.close();
  }
  start_daemon(options({}));
  ASSERT_TRUE(wait_for_workers());
  const std::string not_seen =
      "kelm-client old.test.local has not been seen, since 45 days. Please check kelm-client-agent installation on "
      "client or perhaps a client that can be deleted. ";
  struct Case {
    std::string body;
    std::int64_t state;
    std::string message;
  };
  const std::vector<Case> cases{
      {R"({"task":"checkClientStatus","param":{}})", 3, "Failed to check: ClientId is needed for checkClientStatus"},
      {R"({"task":"checkClientStatus","param":{"clientId":"nobody.test.local"}})", 3,
       "UNKNOWN: kelm-client: 'nobody.test.local' not found"},
      {R"({"task":"checkClientStatus","param":{"clientId":"never.test.local"}})", 1,
       "WARNING: kelm-client: 'never.test.local' never seen, please check kelm-client-agent installation on client. "},
      {R"({"task":"checkClientStatus","param":{"clientId":"old.test.local"}})", 2,
       "CRITICAL: " + not_seen + "Products: 'p1' are in failed state. Actions set for products: 'p2 (setup)'."},
      {R"({"task":"checkClientStatus","param":{"clientId":"old.test.local","exclude":"P1"}})", 1,
       "WARNING: " + not_seen + "Actions set for products: 'p2 (setup)'."},
      {R"({"task":"checkClientStatus","param":{"clientId":"today.test.local","exclude":["p2"]}})", 0,
       "OK: kelm-client today.test.local has been seen today. No failed products and no actions set for client"},
      {R"({"task":"checkProductLocks","param":{"depotIds":["depot1.test.local"]}})", 1,
       "WARNING: 1 products are in locked state.\nProduct p1 locked on depot depot1.test.local"},
      {R"({"task":"checkProductLocks","param":{"depotIds":["depot1.test.local"],"productIds":["p2"]}})", 0,
       "OK: No products locked on depots: depot1.test.local"},
      {R"({"task":"checkShortProductStatus","param":{"productId":"p1"}})", 2,
       "CRITICAL: 2 ProductStates for product: 'p1' found; checking for Version: '1.0' and Package: '1'; 1 Clients are "
       "up to date; Problems found on 1 clients"},
      {R"({"task":"checkShortProductStatus","param":{"productIds":["p2","p1"],"productId":"p1"}})", 1,
       "WARNING: 1 ProductStates for product: 'p2' found; checking for Version: '1.0' and Package: '1'; ActionRequest "
       "set on 1 clients"},
      {R"({"task":"checkShortProductStatus","param":{"productIds":[],"productId":"p2","thresholds":{"warning":"100%"}}})",
       0, "OK: 1 ProductStates for product: 'p2' found; checking for Version: '1.0' and Package: '1'"},
      {R"({"task":"checkShortProductStatus","param":{"productId":"p3"}})", 3,
       "UNKNOWN: No ProductStates found for product 'p3'"},
      {R"({"task":"checkShortProductStatus","param":{"productIds":[]}})", 3, "UNKNOWN: No ProductId given."},
  };
  for (const Case& c : cases) {
    const auto [status, answer] = post("monitoring:mon-secret", c.body);
    EXPECT_EQ(status, "200") << c.body;
    EXPECT_EQ(kelm::types::json_decode(answer),
              kelm::types::Value(kelm::types::Map{{"state", c.state}, {"message", c.message}}))
        << c.body;
  }
}

}  // namespace
