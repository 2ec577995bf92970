// The monitoring endpoint of a running configuration server: who is served, the dispatcher's own
// answers and the disk-usage task.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <tuple>

#include "common/async/sleep.hpp"
#include "common/messagebus/message.hpp"
#include "common/types/json.hpp"
#include "server/messagebus/identities.hpp"
#include "server/messagebus/message_reader.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/metrics/metrics_registry.hpp"
#include "server/redis/client.hpp"
#include "server/redis/redis_access.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/test_support.hpp"
#include "server/redis/time_series.hpp"
#include "tests/daemon_fixture.hpp"

namespace {

using ::testing::HasSubstr;
using vozarerid::e2e::DaemonLoginTest;

// Fixture for a daemon that answers monitoring requests: SetUp adds the users, options() builds
// the command line that lets them log in, and post() sends one request with curl. expect_answers()
// runs a table of requests through post(), and execute_sql() fills the database directly. A test
// starts the daemon itself, so it can put its rows and options in place first.
class MonitoringDaemonTest : public DaemonLoginTest {
 protected:
  void SetUp() override {
    DaemonLoginTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so control still arrives here.
    // Without this check the loop would go on to use a backend that the skipped setup may not have
    // made.
    if (IsSkipped()) return;
    // Both users get the same password and the same group. Where one is served and the other
    // refused, the user name alone makes the difference.
    for (const char* user : {"monitoring", "otheruser"}) {
      (void)backend_->registry().call(
          vozarerid::backend::acl::CallContext::internal(), "user_insertObject",
          {kelm::types::Value(kelm::types::Map{{"type", "User"},
                                               {"id", user},
                                               {"passwordHash", kelm::testing::light_password_hash("mon-secret")},
                                               {"groups", kelm::types::List{"monitors"}}})});
    }
  }

  // The users log in as members of a group that may log in without being administrators.
  std::vector<std::string> options(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"--mysql-internal-url", mysql_url(), "--auth-allowed-groups", "kelmadmin",
                                     "monitors"};
    // The extra arguments land directly behind the group names, and --auth-allowed-groups takes
    // several values. They therefore have to begin with an option name, as in "--monitoring-user",
    // "otheruser"; a bare word in front would read as one more group.
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The status line and the body of a POST to `path`.
  std::pair<std::string, std::string> post(const std::string& login, const std::string& body,
                                           const std::string& path = "/monitoring") {
    // With -d curl sends a POST, and -w prints a newline and the status code after the body, so
    // one output carries both. A body starting with "@" would make curl read a file of that name
    // instead of sending the text.
    const std::vector<std::string> args = {"curl", "-sS", "-w", "\n%{http_code}", "--cacert",
                                           (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u", login, "-d", body,
                                           fmt::format("https://localhost:{}{}", port_, path)};
    // Any exit code is accepted, because a failed connection shows in the result as well: curl
    // then writes 000 as the status, which no comparison with "200" matches.
    const std::string output =
        kelm::system::execute(args, kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(60)).standard_output;
    // The status code holds no newline, so the last newline is the one that -w wrote, even if the
    // body has its own: a body {"state":0} followed by newline and 200 gives "200" and
    // {"state":0}. With no newline at all, npos + 1 wraps to 0 and both halves are the whole
    // output.
    const std::size_t split = output.rfind('\n');
    return {output.substr(split + 1), output.substr(0, split)};
  }

  // One row of a table for expect_answers(): the request body as sent, and the two values that the
  // answer must hold. The state runs from 0 for OK over 1 for WARNING and 2 for CRITICAL to 3 for
  // UNKNOWN. Two tests declare a local type of the same name, which hides this one there.
  struct Case {
    std::string body;
    std::int64_t state;
    std::string message;
  };
  // Each body answers status 200 with the case's state and message.
  void expect_answers(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      const auto [status, answer] = post("monitoring:mon-secret", c.body);
      EXPECT_EQ(status, "200") << c.body;
      // The decoded values are compared and not the text, so the way a line break or quote is
      // escaped in the JSON doesn't matter. The message itself has to match to the last character,
      // trailing blanks included.
      EXPECT_EQ(kelm::types::json_decode(answer),
                kelm::types::Value(kelm::types::Map{{"state", c.state}, {"message", c.message}}))
          << c.body;
    }
  }

  // Runs the statements in the given order in a single session, so rows that others refer to
  // belong first in the list. It writes past the backend's methods, which lets a test set columns
  // such as a product's last result directly.
  void execute_sql(const std::vector<std::string>& statements) {
    vozarerid::backend::mysql::MySQLConnection connection(settings_);
    connection.connect(false);
    auto scope = connection.session();
    for (const std::string& statement : statements) scope->execute(statement);
    scope.close();
  }
};

// Who is let in is decided before a task runs: the two accepted logins get the task's JSON, the
// refused ones an HTTP error without it.
TEST_F(MonitoringDaemonTest, AdministratorsAndTheMonitoringUserAreServed) {
  start_daemon(options({}));
  ASSERT_TRUE(wait_for_workers());
  const std::string body = R"({"task":"checkKelmDiskUsage","param":{"resource":"tmp"}})";
  // A task that finds nothing to check still answers with HTTP status 200; the trouble is told by
  // state 3 in the body. The text is compared as it stands, so the order of the keys counts here.
  const std::string unknown = R"({"state":3,"message":"UNKNOWN: No disk usage results, nothing to check."})";
  for (const std::string login : {"monitoring:mon-secret", "adminuser:admin-secret"}) {
    EXPECT_EQ(post(login, body), (std::pair<std::string, std::string>{"200", unknown})) << login;
  }
  // A path below /monitoring reaches the same dispatcher and gives the same answer.
  EXPECT_EQ(post("monitoring:mon-secret", body, "/monitoring/check").second, unknown);
  // The first login has a correct password and an allowed group, and the second is a client with
  // its own host key, so neither fails for wrong credentials. The test accepts 401 as well as 403,
  // as it is the refusal that matters.
  for (const std::string& login : std::vector<std::string>{"otheruser:mon-secret", fmt::format("client1.example.org:{}", kClientKey)}) {
    const auto [status, answer] = post(login, body);
    EXPECT_THAT(status, ::testing::AnyOf("401", "403")) << login << ": " << answer;
    // A refusal must not carry a monitoring result, which a checking system could take for the
    // state of the server.
    EXPECT_THAT(answer, ::testing::Not(HasSubstr("state"))) << login;
  }
}

TEST_F(MonitoringDaemonTest, TheDispatchersOwnAnswers) {
  // This run hands the monitoring role to the other user, so the requests below log in as
  // otheruser, and the default name must lose its access.
  start_daemon(options({"--monitoring-user", "otheruser"}));
  ASSERT_TRUE(wait_for_workers());
  // Unlike the fixture's type, this one holds the answer as raw text, which also pins down the
  // order of the keys and the spacing of the JSON.
  struct Case {
    std::string body;
    std::string answer;
  };
  // The three rows are a missing task, an unknown task and a threshold that can't be read. In the
  // last one the unit letter is cut off before the number is converted, so "manyG" is reported as
  // 'many'. Its resource is given as a list, where the test above gives a plain string.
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
  // Just a fragment is compared, because the usage figures depend on the machine that runs the
  // test.
  EXPECT_THAT(answer, HasSubstr("DiskUsage")) << answer;
  // A body that is no JSON object fails the request itself.
  EXPECT_NE(post("otheruser:mon-secret", "[1, 2]").first, "200");
  EXPECT_NE(post("otheruser:mon-secret", "not json").first, "200");
}

// Three tasks share one set of rows, which is written before the daemon starts. The rows are
// chosen so that each task reaches several of its states by a change of parameters alone.
TEST_F(MonitoringDaemonTest, ClientStatusLockedProductsAndShortProductStatus) {
  {
    vozarerid::backend::mysql::MySQLConnection connection(settings_);
    connection.connect(false);
    auto scope = connection.session();
    // The three clients cover the three cases of lastSeen: NULL for never, 45 days ago and now.
    // The database works out the date from its own clock, so the message "since 45 days" holds on
    // whatever day the test runs.
    scope->execute(
        "INSERT INTO `HOST` (`hostId`, `type`, `lastSeen`) VALUES ('never.test.local', 'KelmClient', NULL), "
        "('old.test.local', 'KelmClient', NOW() - INTERVAL 45 DAY), ('today.test.local', 'KelmClient', NOW()), "
        "('depot1.test.local', 'KelmDepotserver', NULL), ('cs.example.org', 'KelmConfigserver', NULL)");
    scope->execute("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`) VALUES "
                   "('p1', '1.0', '1', 'LocalbootProduct'), ('p2', '1.0', '1', 'LocalbootProduct')");
    // p1 is locked on depot1.test.local and free on cs.example.org, while p2 is free on both. The
    // lock check on depot1 therefore finds one product, and none once the request names p2 alone.
    scope->execute("INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, `depotId`, "
                   "`productType`, `locked`) VALUES ('p1', '1.0', '1', 'depot1.test.local', 'LocalbootProduct', 1), "
                   "('p2', '1.0', '1', 'depot1.test.local', 'LocalbootProduct', 0), "
                   "('p1', '1.0', '1', 'cs.example.org', 'LocalbootProduct', 0), "
                   "('p2', '1.0', '1', 'cs.example.org', 'LocalbootProduct', 0)");
    // For p1 there are two rows, one failed on old.test.local and one in order on
    // today.test.local. For p2 there is a single row, not installed and with setup requested, so 1
    // of 1 clients has an action set.
    scope->execute("INSERT INTO `PRODUCT_ON_CLIENT` (`productId`, `clientId`, `productType`, `actionResult`, "
                   "`actionRequest`, `installationStatus`, `productVersion`, `packageVersion`) VALUES "
                   "('p1', 'old.test.local', 'LocalbootProduct', 'failed', 'none', 'installed', '1.0', '1'), "
                   "('p2', 'old.test.local', 'LocalbootProduct', 'none', 'setup', 'not_installed', NULL, NULL), "
                   "('p1', 'today.test.local', 'LocalbootProduct', 'successful', 'none', 'installed', '1.0', '1')");
    scope.close();
  }
  start_daemon(options({}));
  ASSERT_TRUE(wait_for_workers());
  // Two expected messages share this part. It ends in a blank because the sentences about the
  // products follow it directly.
  const std::string not_seen =
      "kelm-client old.test.local has not been seen, since 45 days. Please check kelm-client-agent installation on "
      "client or perhaps a client that can be deleted. ";
  struct Case {
    std::string body;
    std::int64_t state;
    std::string message;
  };
  // For old.test.local the failed p1 gives state 2; with "P1" excluded, which matches p1 despite
  // the capital, just the setup request of p2 is left and the state falls to 1. In the short
  // product status a filled productIds wins over productId and its first entry, p2, is checked; an
  // empty list falls back to productId. One of one client of p2 has an action set, which warns by
  // default but not at a warning threshold of 100%.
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

// Depots cs (the configuration server), d1, d2 and d3 with the products p1, p2 and p3 in versions
// that differ here and there; clients c1 to c3 on the configuration server and c4 on d1.
class MonitoringDepotDataTest : public MonitoringDaemonTest {
 protected:
  // The users come from the base class, and the rows go in before a test calls start_daemon().
  void SetUp() override {
    MonitoringDaemonTest::SetUp();
    // The base class returns early on a skip too, and its return leads here, so the check has to
    // be repeated before the database is touched.
    if (IsSkipped()) return;
    // p1 is 1.0-1 on all four depots. p2 is 2.0-1 on cs and d2, 2.0-2 on d1 and missing on d3. p3
    // is missing on d1 and d3. On the clients, p1 failed on c2 and has the request "always" on c3;
    // p2 has setup requested on c1 and is installed on c2 as 1.9-1, behind the depot's 2.0-1. The
    // tests below count on exactly these differences, so a changed row shifts their expected
    // numbers.
    execute_sql({
        "INSERT INTO `HOST` (`hostId`, `type`) VALUES ('cs.example.org', 'KelmConfigserver'), "
        "('d1.test.local', 'KelmDepotserver'), ('d2.test.local', 'KelmDepotserver'), ('d3.test.local', 'KelmDepotserver'), "
        "('c1.test.local', 'KelmClient'), ('c2.test.local', 'KelmClient'), ('c3.test.local', 'KelmClient'), "
        "('c4.test.local', 'KelmClient')",
        "INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`) VALUES "
        "('p1', '1.0', '1', 'LocalbootProduct'), ('p2', '2.0', '1', 'LocalbootProduct'), "
        "('p2', '2.0', '2', 'LocalbootProduct'), ('p3', '1.0', '1', 'LocalbootProduct')",
        "INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, `depotId`, `productType`, "
        "`locked`) VALUES ('p1', '1.0', '1', 'cs.example.org', 'LocalbootProduct', 0), "
        "('p2', '2.0', '1', 'cs.example.org', 'LocalbootProduct', 0), "
        "('p3', '1.0', '1', 'cs.example.org', 'LocalbootProduct', 0), "
        "('p1', '1.0', '1', 'd1.test.local', 'LocalbootProduct', 0), "
        "('p2', '2.0', '2', 'd1.test.local', 'LocalbootProduct', 0), "
        "('p1', '1.0', '1', 'd2.test.local', 'LocalbootProduct', 0), "
        "('p2', '2.0', '1', 'd2.test.local', 'LocalbootProduct', 0), "
        "('p3', '1.0', '1', 'd2.test.local', 'LocalbootProduct', 0), "
        "('p1', '1.0', '1', 'd3.test.local', 'LocalbootProduct', 0)",
        "INSERT INTO `PRODUCT_ON_CLIENT` (`productId`, `clientId`, `productType`, `actionResult`, `actionRequest`, "
        "`lastAction`, `installationStatus`, `productVersion`, `packageVersion`) VALUES "
        "('p1', 'c1.test.local', 'LocalbootProduct', 'successful', 'none', 'setup', 'installed', '1.0', '1'), "
        "('p1', 'c2.test.local', 'LocalbootProduct', 'failed', 'none', 'setup', 'installed', '1.0', '1'), "
        "('p1', 'c3.test.local', 'LocalbootProduct', 'successful', 'always', 'setup', 'installed', '1.0', '1'), "
        "('p1', 'c4.test.local', 'LocalbootProduct', 'successful', 'none', 'setup', 'installed', '1.0', '1'), "
        "('p2', 'c1.test.local', 'LocalbootProduct', 'successful', 'setup', 'setup', 'installed', '2.0', '1'), "
        "('p2', 'c2.test.local', 'LocalbootProduct', 'successful', 'none', 'setup', 'installed', '1.9', '1')",
        "INSERT INTO `GROUP` (`type`, `groupId`) VALUES ('ProductGroup', 'pgroup'), ('HostGroup', 'hgroup')",
        "INSERT INTO `OBJECT_TO_GROUP` (`groupType`, `groupId`, `objectId`) VALUES ('ProductGroup', 'pgroup', 'p1'), "
        "('ProductGroup', 'pgroup', 'p2'), ('HostGroup', 'hgroup', 'c4.test.local')",
    });
    // The default value of the config places c1 to c3 on cs.example.org, and the state moves c4 to
    // d1.test.local. The product check follows this assignment: asked about p1 on d1 it reports no
    // problem, since the failed c2 belongs to the other depot.
    const auto internal = vozarerid::backend::acl::CallContext::internal();
    (void)backend_->registry().call(internal, "config_createUnicode",
                                    {"clientconfig.depot.id", "", kelm::types::List{}, kelm::types::List{"cs.example.org"}});
    (void)backend_->registry().call(internal, "configState_create",
                                    {"clientconfig.depot.id", "c4.test.local", kelm::types::List{"d1.test.local"}});
  }
};

// Covers the comparison of product versions between depots: which products count as different, how
// strict, exclude and productIds change that, and how the verbose listing looks.
TEST_F(MonitoringDepotDataTest, DepotSyncStatus) {
  start_daemon(options({}));
  ASSERT_TRUE(wait_for_workers());
  // Each depot entry ends in a blank before its line break, which is part of the compared message.
  const std::string p2_listing =
      "product 'p2': cs.example.org (2.0-1) \nd1.test.local (2.0-2) \nd2.test.local (2.0-1) \n";
  // Over cs, d1 and d2, p1 is equal and p2 differs, so one product is reported; strict adds p3,
  // which d1 lacks, and makes it two. Over cs, d2 and d3 the state is 0 without strict although d3
  // has neither p2 nor p3, because the depots that do have them agree.
  expect_answers({
      // d1 differs from the first depot; d2, equal to the first, is marked all the same.
      {R"({"task":"checkDepotSyncStatus","param":{"depotIds":["cs.example.org","d1.test.local","d2.test.local"],)"
       R"("productIds":["p2"],"verbose":true}})",
       1, "WARNING: Differences found for 1 products:\n" + p2_listing},
      // p3, missing on d1, is no difference unless strict.
      {R"({"task":"checkDepotSyncStatus","param":{"depotIds":["cs.example.org","d1.test.local","d2.test.local"]}})", 1,
       "WARNING: Differences found for 1 products"},
      {R"({"task":"checkDepotSyncStatus","param":{"depotIds":["cs.example.org","d1.test.local","d2.test.local"],)"
       R"("strict":true,"verbose":true}})",
       1,
       "WARNING: Differences found for 2 products:\n" + p2_listing +
           "product 'p3': cs.example.org (1.0-1) \nd1.test.local (not installed) \nd2.test.local (1.0-1) \n"},
      {R"({"task":"checkDepotSyncStatus","param":{"depotIds":["cs.example.org","d2.test.local","d3.test.local"],)"
       R"("productIds":["p3"],"strict":true,"verbose":true}})",
       1, "WARNING: Differences found for 1 products:\nproduct 'p3': cs.example.org (1.0-1) \nd2.test.local (1.0-1) \n"
          "d3.test.local (not installed) \n"},
      {R"({"task":"checkDepotSyncStatus","param":{"depotIds":["cs.example.org","d2.test.local","d3.test.local"]}})", 0,
       "OK: Syncstate ok for depots cs.example.org, d2.test.local, d3.test.local"},
      {R"({"task":"checkDepotSyncStatus","param":{"depotIds":["cs.example.org","d1.test.local"],"exclude":["p2"]}})", 0,
       "OK: Syncstate ok for depots cs.example.org, d1.test.local"},
      // A single depot id counts as a list of one; a flag may come as text.
      {R"({"task":"checkDepotSyncStatus","param":{"depotIds":"d3.test.local","strict":"yes"}})", 0,
       "OK: Syncstate ok for depots d3.test.local"},
  });
  // Every depot, in the backend's order: p2 differs somewhere whatever the order.
  const auto [status, answer] = post("monitoring:mon-secret", R"({"task":"checkDepotSyncStatus","param":{"depotIds":["all"]}})");
  // The message would depend on the order of the depots, so the state alone is checked.
  EXPECT_THAT(answer, HasSubstr(R"("state":1)")) << answer;
}

// Covers the state of products on the clients of chosen depots. A request without depotIds is
// answered for the configuration server, and products can be named directly or through product
// groups, clients through host groups.
TEST_F(MonitoringDepotDataTest, ProductStatus) {
  start_daemon(options({}));
  ASSERT_TRUE(wait_for_workers());
  // The heading starts with a line break, so the first line of such an answer is the state word
  // alone. The verbose answer holds it twice, once above the counts and once above the details.
  const std::string on_cs = "\nResult for Depot: 'cs.example.org':\n";
  // On cs, p1 has one problem, the failed c2; the request "always" on c3 is not counted as an
  // action. p2 has one action on c1 and one version difference on c2. A problem gives state 2, an
  // action or a version difference 1, and the worse one decides for p1 and p2 together. The host
  // group holds just c4, which is on d1: with the default depot cs nothing matches and the state
  // is 3, while "all" includes d1 and gives 0.
  expect_answers({
      {R"({"task":"checkProductStatus"})", 3, "UNKNOWN: Neither productId nor productGroup given, nothing to check!"},
      {R"({"task":"checkProductStatus","param":{"productIds":["p1"],"depotIds":["d1.test.local","d9.test.local"]}})",
       3, "UNKNOWN: Depot 'd9.test.local' not found"},
      {R"({"task":"checkProductStatus","param":{"productIds":["p1"]}})", 2,
       "CRITICAL: " + on_cs + "For product 'p1' problems found on 1 clients!\n"},
      {R"({"task":"checkProductStatus","param":{"productIds":["p2"]}})", 1,
       "WARNING: " + on_cs + "For product 'p2' action set on 1 clients!\nFor product 'p2' version difference problems "
       "found on 1 clients!\n"},
      {R"({"task":"checkProductStatus","param":{"productIds":["p1","p2"],"verbose":true}})", 2,
       "CRITICAL: " + on_cs + "For product 'p2' action set on 1 clients!\nFor product 'p1' problems found on 1 clients!\n"
       "For product 'p2' version difference problems found on 1 clients!\n" + on_cs +
       "\n  Action Request set for product 'p2':\n    c1.test.local (setup)\n"
       "\n  Product Problems for product 'p1':\n    c2.test.local (failed lastAction: [setup])\n"
       "\n  Product Version difference found for product 'p2': \n    c2.test.local (1.9-1)\n"},
      {R"({"task":"checkProductStatus","param":{"productIds":["p1"],"depotIds":["d1.test.local"]}})", 0,
       "OK: No Problem found for productIds: 'p1'"},
      {R"({"task":"checkProductStatus","param":{"productIds":["p1"],"depotIds":["d1.test.local"],"verbose":true}})", 0,
       "OK: No Problem found for productIds 'p1'"},
      // The group's members less the excluded one.
      {R"({"task":"checkProductStatus","param":{"groupIds":["pgroup"],"exclude":["p2"],"depotIds":["d1.test.local"],)"
       R"("verbose":true}})",
       0, "OK: No Problem found for product groups 'pgroup'"},
      {R"({"task":"checkProductStatus","param":{"groupIds":["pgroup"],"depotIds":["d1.test.local"]}})", 0,
       "OK: No Problem found for productIds: 'p1,p2'"},
      {R"({"task":"checkProductStatus","param":{"productIds":["p1","p3"],"depotIds":["d1.test.local"],"strict":true}})",
       2, "CRITICAL: \nResult for Depot: 'd1.test.local':\nProduct 'p3' not found on any client assigned to depot "
          "d1.test.local."},
      {R"({"task":"checkProductStatus","param":{"productIds":["p1"],"hostGroupIds":["hgroup"]}})", 3,
       "UNKNOWN: Depots and clients dont match. Selected depots: ['cs.example.org'], selected clients: "
       "['c4.test.local']"},
      {R"({"task":"checkProductStatus","param":{"productIds":["p1"],"hostGroupIds":["hgroup"],"depotIds":["all"]}})", 0,
       "OK: No Problem found for productIds: 'p1'"},
  });
}

// For a client that can't be reached the request may carry the previous state and output, which
// are then repeated as the answer. With an empty output, as in the third row, the previous state
// "2" is not used and the answer is UNKNOWN. An unknown or missing client id gives state 3 with a
// message of its own.
TEST_F(MonitoringDaemonTest, PluginOnUnreachableClients) {
  start_daemon(options({}));
  ASSERT_TRUE(wait_for_workers());
  // The fixture client has no address and no bus connection: it is never reachable.
  expect_answers({
      {R"({"task":"checkPluginOnClient","param":{"clientId":"client1.example.org","plugin":"check_disk"}})", 3,
       "UNKNOWN: Can't check host 'client1.example.org' is not reachable."},
      {R"({"task":"checkPluginOnClient","param":{"clientId":["client1.example.org"],"plugin":"check_disk",)"
       R"("state":1,"output":"DISK WARNING - 12% free"}})",
       1, "WARNING: DISK WARNING - 12% free"},
      {R"({"task":"checkPluginOnClient","param":{"clientId":"client1.example.org","state":"2","output":""}})", 3,
       "UNKNOWN: Can't check host 'client1.example.org' is not reachable."},
      {R"({"task":"checkPluginOnClient","param":{"clientId":"nobody.example.org","plugin":"check_disk"}})", 3,
       "UNKNOWN: Backend missing data error: No matching host ids found"},
      {R"({"task":"checkPluginOnClient","param":{"plugin":"check_disk"}})", 3,
       "UNKNOWN: No clientId given for checkPluginOnClient"},
  });
}

// The client agent of one client on the daemon's message bus, on a thread of its own: it reads the
// client's host channel and answers each "execute" request by its command (the first parameter):
// "check_ok" with two output lines, "check_silent" with an empty result, any other command with
// the error message that the agent gives for a plugin that failed with the command's exit code
// ("check_exit_<code>").
class BusAgent {
 public:
  // The thread starts in the body and not in the initializer list, because serve() uses reading_
  // and stop_, which are declared after thread_ and would not yet be initialized there.
  BusAgent(vozarerid::redis::RedisAccess redis, std::string client) : redis_(std::move(redis)), client_(std::move(client)) {
    thread_ = std::thread([this] { vozarerid::redis::testing::run_on(loop_, serve()); });
    // Waits until the agent has set its channel, so that a request sent after construction finds
    // it there. After 30 seconds the constructor returns all the same, and the test has to ask
    // reading() before it goes on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!reading_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Raising stop_ lets the coroutine on the other thread stop the reader, which ends serve() and
  // with it the thread. The join has to come before the members go, since the thread uses them to
  // its last step.
  ~BusAgent() {
    stop_ = true;
    thread_.join();
  }
  bool reading() const { return reading_; }

 private:
  // Runs on the agent's own thread and lasts until the reader is stopped. The bus, the reader and
  // the handler live in this coroutine's frame, and the lambdas hold them by reference.
  boost::asio::awaitable<void> serve() {
    const vozarerid::messagebus::Transport bus(redis_);
    vozarerid::messagebus::MessageReader reader(bus);
    // Named: GCC takes no braced list across a co_await.
    vozarerid::messagebus::ChannelStartIds channels{{"host:" + client_, "$"}};
    // The start id "$" means the end of a Redis stream, so requests from before the agent's start
    // are not answered.
    co_await reader.set_channels(std::move(channels));
    reading_ = true;
    // Builds one reply per request. The branches below differ in the result and error fields
    // alone; sender, channel and rpc_id are the same for each.
    const auto handle = [&](vozarerid::messagebus::ReceivedMessage& received) -> boost::asio::awaitable<void> {
      const auto& request = received.message;
      const kelm::types::Value& params = request.get("params");
      // Parameters that are no list, or an empty one, give an empty command, which ends in the
      // error branch below with an empty code.
      const std::string command =
          params.is_list() && !params.as_list().empty() ? kelm::types::to_text(params.as_list().front()) : "";
      // The reply goes to the channel that the request names and repeats its rpc_id, by which the
      // caller can match it to the call it is waiting for.
      kelm::types::Map fields{{"sender", "host:" + client_},
                              {"channel", std::string(request.response_channel())},
                              {"rpc_id", request.get("rpc_id")}};
      if (command == "check_ok") {
        // The task reports the first line alone, as the expected "OK: DISK OK - 80% free" shows;
        // the second line is here to prove that.
        fields.insert_or_assign("result", kelm::types::List{"DISK OK - 80% free", "second line"});
      } else if (command == "check_silent") {
        // An empty result without an error is neither an output nor a failure, and the task
        // answers it with state 3.
        fields.insert_or_assign("result", kelm::types::List{});
      } else {
        // Takes what follows the last underscore: "check_exit_2" gives "2". For a command without
        // one, npos + 1 wraps to 0 and the whole command becomes the code.
        const std::string code = command.substr(command.rfind('_') + 1);
        fields.insert_or_assign("result", kelm::types::Value());
        // For "check_exit_2" the message reads "[Errno 2] Command 'check_exit_2' failed (2): disk
        // full". The task takes the exit code and the text "disk full" out of this wording, so the
        // format must stay as it is.
        fields.insert_or_assign(
            "error", kelm::types::Map{{"message", fmt::format("[Errno {}] Command '{}' failed ({}): disk full", code, command, code)},
                                      {"class", "RuntimeError"}});
      }
      co_await bus.send_message(
          kelm::messagebus::Message::create(kelm::messagebus::MessageType::JSONRPC_RESPONSE, std::move(fields)));
    };
    // The destructor runs on another thread and does no more than set a flag; this second
    // coroutine sees it within about 20 ms and stops the reader from the reader's own loop. The
    // lambda is passed uncalled, so that Asio keeps the closure, and with it the captured
    // references, for as long as the coroutine runs.
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [&]() -> boost::asio::awaitable<void> {
          while (!stop_) co_await kelm::async::sleep_for(std::chrono::milliseconds(20));
          co_await reader.stop(false);
        },
        boost::asio::detached);
    co_await reader.get_messages(handle);
  }

  vozarerid::redis::RedisAccess redis_;
  std::string client_;
  boost::asio::io_context loop_;
  std::thread thread_;
  // Both flags are atomic because two threads share them: the agent's thread sets reading_ and the
  // test's thread reads it, and stop_ goes the other way.
  std::atomic<bool> reading_ = false;
  std::atomic<bool> stop_ = false;
};

// The plugin task on a client whose agent is connected to the bus: the plugin's output, and the
// exit code read from the agent's error message.
TEST_F(MonitoringDaemonTest, PluginOnAClientOnTheBus) {
  start_daemon(options({}));
  ASSERT_TRUE(wait_for_workers());
  // The agent has to use the daemon's own Redis and key prefix, otherwise the two would read and
  // write different channels.
  vozarerid::redis::RedisSettings redis_settings;
  redis_settings.internal_url = redis_url_;
  redis_settings.prefix = prefix_;
  const vozarerid::redis::RedisAccess access(redis_settings);
  // The test process takes part in the bus as well, under an id that differs from those of the
  // daemon's workers on node e2e.
  vozarerid::messagebus::set_messagebus_worker_id("monitoringtest:1");
  // Records a websocket connection for the client, which the agent doesn't open itself. The task
  // takes this for a client on the bus; without it the answer would be "not reachable", as in the
  // test above.
  redis({"HSET", prefix_ + ":messagebus:connections:clients:client1.example.org", "websocket_count", "1"});
  BusAgent agent(access, "client1.example.org");
  ASSERT_TRUE(agent.reading());
  // Each request also carries a previous state and output. None of the expected answers repeats
  // them, which shows that they give way once the client can be asked. The doubled braces are
  // single ones after formatting.
  const auto body = [](std::string_view plugin) {
    return fmt::format(R"({{"task":"checkPluginOnClient","param":{{"clientId":"client1.example.org","plugin":"{}",)"
                       R"("state":1,"output":"previous output"}}}})",
                       plugin);
  };
  // The exit codes 2 and 1 become the state directly. The code 5 is no monitoring state, so the
  // answer is UNKNOWN and quotes the command.
  expect_answers({
      {body("check_ok"), 0, "OK: DISK OK - 80% free"},
      {body("check_exit_2"), 2, "CRITICAL: disk full"},
      {body("check_exit_1"), 1, "WARNING: disk full"},
      {body("check_exit_5"), 3,
       "UNKNOWN: Failed to determine Errorcode from check_command: ''check_exit_5'', message is: 'disk full'"},
      {body("check_silent"), 3, "UNKNOWN: Unknown Problem by checking plugin on Client. Check your configuration."},
  });
}

// The web-service task over minute samples written through the metric layer for the daemon's two
// workers, dated an hour ahead so that the daemon's own samples stay older, and 20 recorded calls
// of which 3 failed.
TEST_F(MonitoringDaemonTest, WebService) {
  // Two workers are needed to see how their series are combined: some figures are added up over
  // the workers, the CPU usage is averaged.
  set_workers(2);
  start_daemon(options({}));
  ASSERT_TRUE(wait_for_workers());
  const vozarerid::metrics::MetricsRegistry registry(prefix_ + ":stats");
  // The samples go into the minute series that is derived from the raw one, not into the raw
  // series itself. The registry builds the key, so it follows the daemon's own naming.
  const auto minute_key = [&](std::string_view metric, std::string_view worker) {
    return registry.get_metric_by_id(metric).get_redis_key({{"node_name", "e2e"}, {"worker_num", std::string(worker)}}) +
           ":minute";
  };
  // The workers record themselves as they start.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The task finds its workers through these records, as the added record of a worker 3 at the end
  // of the test shows, so the test waits for them before it asks.
  while (std::chrono::steady_clock::now() < deadline && redis({"EXISTS", prefix_ + ":state:workers:e2e:2"}) != "1\n") {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(redis({"EXISTS", prefix_ + ":state:workers:e2e:1"}), "1\n");
  const std::int64_t ahead =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      3600000;
  // Expected from these values: CPU (50 + 90) / 2 = 70, threads 10 + 12 = 22 and memory 1000.5 +
  // 2000 = 3000.5.
  const std::vector<std::tuple<std::string, std::string, double>> samples{
      {"worker:avg_cpu_percent", "1", 50},           {"worker:avg_cpu_percent", "2", 90},
      {"worker:sum_http_request_number", "1", 2},    {"worker:sum_http_request_number", "2", 3},
      {"worker:avg_thread_number", "1", 10},         {"worker:avg_thread_number", "2", 12},
      {"worker:avg_mem_allocated", "1", 1000.5},     {"worker:avg_mem_allocated", "2", 2000}};
  vozarerid::redis::RedisSettings redis_settings;
  redis_settings.internal_url = redis_url_;
  redis_settings.prefix = prefix_;
  const vozarerid::redis::RedisAccess access(redis_settings);
  boost::asio::io_context loop;
  for (const auto& [metric, worker, value] : samples) {
    // The lambda captures nothing and takes key, value and time by value, so they are kept in the
    // coroutine's frame and not in the temporary closure, which is gone once it has been called.
    vozarerid::redis::testing::run_on(
        loop, [](const vozarerid::redis::RedisAccess& redis, std::string key, double v,
                 std::int64_t at) -> boost::asio::awaitable<std::int64_t> {
          auto client = co_await redis.async_client();
          co_return co_await vozarerid::redis::time_series_add(client, std::move(key), v, at, 0);
        }(access, minute_key(metric, worker), value, ahead));
  }
  auto client = access.client();
  // The expression i % 7 == 0 holds for 0, 7 and 14, so 3 of 20 calls are errors, a share of 15%.
  for (int i = 0; i < 20; ++i) {
    (void)client.command("RPUSH", prefix_ + ":stats:rpcs",
                         kelm::utils::msgpack_encode(kelm::types::Value(kelm::types::Map{{"rpc_num", i}, {"error", i % 7 == 0}})));
  }

  // Closes both the param object and the request, so the texts in front of it leave these two
  // open. Without the performance data the message ends after the verdict and can be compared
  // whole.
  const std::string rest = R"(,"perfdata":false}})";
  // The errors stand at 15% and the CPU at 70%. The defaults of 10 and 60 are both passed, giving
  // state 1. A critical CPU limit of 65, or a critical error limit of 14, raises it to 2, and the
  // message names the limit that was passed for each figure. With errors {"warning":50} the
  // missing critical limit is 0, and 15 is over it. Limits of 20 and 75 are not reached, so the
  // last row is OK.
  expect_answers({
      {R"({"task":"checkKelmWebservice","param":{"perfdata":false}})", 1, "WARNING: RPC errors over 10% CPU-Usage over 60%"},
      {R"({"task":"checkKelmWebservice","param":{"cpu":{"warning":50,"critical":65})" + rest, 2,
       "CRITICAL: RPC errors over 10% CPU-Usage over 65%"},
      {R"({"task":"checkKelmWebservice","param":{"errors":{"warning":12.5,"critical":14})" + rest, 2,
       "CRITICAL: RPC errors over 14% CPU-Usage over 60%"},
      // A key missing from a given object counts as 0.
      {R"({"task":"checkKelmWebservice","param":{"errors":{"warning":50},"cpu":{"warning":75,"critical":80})" + rest, 2,
       "CRITICAL: RPC errors over 0%"},
      {R"({"task":"checkKelmWebservice","param":{"errors":{"warning":20,"critical":30},"cpu":{"warning":75,"critical":80})" + rest,
       0, "OK: KELM Webservice has no Problem."},
  });

  // The performance data; the session count is whatever the logins left.
  const auto [status, answer] = post(
      "monitoring:mon-secret",
      R"({"task":"checkKelmWebservice","param":{"errors":{"warning":20,"critical":30},"cpu":{"warning":75,"critical":80}}})");
  std::string message = kelm::types::json_decode(answer).as_map().at("message").as_string();
  // The number between "sessions=" (9 characters) and the next semicolon is replaced by N, so
  // "sessions=4;;;0" becomes "sessions=N;;;0" and the rest of the line can be compared exactly.
  const std::size_t sessions = message.find("sessions=");
  ASSERT_NE(sessions, std::string::npos) << message;
  const std::size_t end = message.find(';', sessions);
  message.replace(sessions + 9, end - sessions - 9, "N");
  // The 20 calls and 3 errors come from the list written above, and threads, virtmem and cpu from
  // the samples. The trailing blank belongs to the message.
  EXPECT_EQ(message,
            "OK: KELM Webservice has no Problem. | requests=250.0;;;0; rpcs=20;;;0; rpcerror=3;;;0; sessions=N;;;0; "
            "threads=22.0;;;0; virtmem=3000.5;;;0; cpu=70.0;;;0;100 ");
  // The task only reads.
  EXPECT_EQ(redis({"LLEN", prefix_ + ":stats:rpcs"}), "20\n");

  // A worker without its series fails the task. A record of a worker that never wrote any: a series
  // of a running worker that is deleted comes back with the worker's next downsampled sample.
  redis({"HSET", prefix_ + ":state:workers:e2e:3", "pid", "1", "node_name", "e2e", "worker_num", "3"});
  const auto [failed_status, failed] = post("monitoring:mon-secret", R"({"task":"checkKelmWebservice"})");
  // The start and the end of the message are checked separately, which leaves the text between
  // them open.
  EXPECT_THAT(failed, HasSubstr(R"({"state":3,"message":"UNKNOWN: cannot check webservice state: ')")) << failed;
  EXPECT_THAT(failed, HasSubstr(R"(the key does not exist'."})")) << failed;
}

}  // namespace
