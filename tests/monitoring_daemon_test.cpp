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

}  // namespace
