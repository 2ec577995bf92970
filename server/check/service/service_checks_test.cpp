/*
 * Runs the service checks against a real database and a real Redis and compares status, message
 * and details with fixed expectations. The fixture fills both stores for a test, and settings()
 * hands them to the check as a backend, a Redis access and a set of options. Checks that depend on
 * the current time get a fixed one, so rows can be dated relative to it and the results do not
 * change with the day of the run. Tests alter rows, keys or options between two calls on the same
 * check object, so a check has to see the change at its next call.
 */
#include "server/check/service/service_checks.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/configs/config_states.hpp"
#include "server/backend/objects/configs/configs.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/backend/objects/products/products.hpp"
#include "server/check/failed_addons.hpp"
#include "server/config/option_values.hpp"
#include "server/redis/client.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::check::service_checks {
namespace {

namespace rpc = backend::rpc;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// 2025-06-01 00:00:00 UTC.
constexpr std::time_t kNow = 1748736000;

// "YYYY-MM-DD HH:MM:SS" of `days` days before kNow, local time as the database holds it.
std::string days_ago(int days) {
  // Steps back in days of 86400 seconds, so a daylight-saving change in between can shift the
  // local hour. The ages of 29 and 31 days used below stay a day clear of the 30-day limit, where
  // such a shift cannot change a result.
  const std::time_t when = kNow - static_cast<std::time_t>(days) * 86400;
  std::tm local{};
  ::localtime_r(&when, &local);
  // The format gives 19 characters and the terminator, which fits; strftime leaves the buffer
  // contents undefined when the text does not fit.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// The status comparison also prints the message, so a failure shows what the check complained
// about.
void expect_outcome(const CheckResult& result, CheckStatus status, const std::string& message) {
  EXPECT_EQ(result.check_status, status) << result.message;
  EXPECT_EQ(result.message, message);
}

// Prepares the database, the Redis keys and the options that settings() passes on. A non-empty
// prefix_ doubles as the sign that SetUp got as far as Redis.
class ServiceChecksTest : public rpc::testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip raised in the base SetUp ends only that function, so it is queried here before Redis
    // and the tables are touched.
    if (IsSkipped()) return;
    REQUIRE_REDIS();
    prefix_ = redis::testing::use_test_server();
    // The checks reach hosts, configs, config states and products through this backend, so these
    // method families must be registered before a check runs.
    make_backend({&rpc::register_host_methods, &rpc::register_config_methods, &rpc::register_config_state_methods,
                  &rpc::register_product_methods, &rpc::register_product_on_client_methods});
    // The default value is true, so a client without a config state of its own is checked; a state
    // of '[false]' takes a single client out.
    execute("INSERT INTO `CONFIG` (`configId`, `type`) VALUES ('kelm.check.enabled', 'BoolConfig')");
    execute("INSERT INTO `CONFIG_VALUE` (`configId`, `value`, `isDefault`) VALUES ('kelm.check.enabled', '1', 1), "
            "('kelm.check.enabled', '0', 0)");
  }
  void TearDown() override {
    // The prefix is still empty when SetUp returned early, and then there are no test keys to
    // delete.
    if (!prefix_.empty()) redis::testing::delete_test_keys(prefix_);
    FamilyDatabase::TearDown();
  }
  // The callbacks hold a pointer to the fixture, so the settings must not outlive the test.
  // Options are copied at each request, which is why a change to options_ reaches the next check.
  CheckSettings settings() {
    return CheckSettings{.redis = redis::testing::test_access(),
                         .cache_key_base = prefix_ + ":checkcache",
                         .backend = [this]() -> rpc::BackendProtocol& { return backend(); },
                         .options = [this] { return std::make_shared<const config::OptionValues>(options_); }};
  }
  // `count` clients "<name>-<n>.test.local" last seen `days` days before kNow.
  void clients(const std::string& name, int count, int days) {
    // Needs a count of at least 1, since an empty VALUES list is not valid SQL. Names must differ
    // between calls within a test, or the host ids repeat.
    std::string values;
    for (int i = 0; i < count; ++i) {
      values += fmt::format("{}('{}-{}.test.local', 'KelmClient', '{}')", i ? ", " : "", name, i, days_ago(days));
    }
    execute("INSERT INTO `HOST` (`hostId`, `type`, `lastSeen`) VALUES " + values);
  }

  std::string prefix_;
  config::OptionValues options_{Map{{"workers", 2}}};
};

TEST_F(ServiceChecksTest, FailedAddons) {
  const auto check = make_failed_addons_check();
  EXPECT_EQ(check->name, "KELM Failed Addons");
  EXPECT_FALSE(check->depot_check);
  // No list exists in Redis yet, and that has to count as no failures.
  expect_outcome(check->check(settings()), CheckStatus::ok, "No errors found while loading addons.");

  auto client = redis::testing::test_client();
  const std::string key = failed_addons_key(redis::testing::test_access());
  EXPECT_EQ(key, prefix_ + ":state:application:addons:errors");
  // The loader puts each new failure in front.
  for (const std::string name : {"b", "a"}) {
    // Pushing "b" and then "a" leaves the list as a, b; message and details are expected in this
    // list order. The hash beside each list entry holds its path and error text.
    client.command("LPUSH", key, name);
    client.command("HSET", key + ":" + name, "addon_path", "/addons/" + name, "error", "failed " + name);
  }
  const CheckResult result = check->check(settings());
  // The message ends with a space because each name is followed by one.
  expect_outcome(result, CheckStatus::error, "Errors occurred while loading kelmconfd addons: a b ");
  EXPECT_EQ(result.details,
            (Map{{"failed_addons", List{Map{{"name", "a"}, {"addon_path", "/addons/a"}, {"error", "failed a"}},
                                        Map{{"name", "b"}, {"addon_path", "/addons/b"}, {"error", "failed b"}}}}}));
}

TEST_F(ServiceChecksTest, ActiveClients) {
  const auto check = make_active_clients_check(kNow);
  // 29 days is inside the 30-day limit, while the 31 days of the "old" clients is outside it.
  clients("recent", 2, 29);
  expect_outcome(check->check(settings()), CheckStatus::ok, "All Clients have been seen recently.");
  clients("old", 3, 31);
  // Disabled, and inside a downtime: neither is reported.
  execute("INSERT INTO `CONFIG_STATE` VALUES ('kelm.check.enabled', 'old-1.test.local', '[false]')");
  execute("INSERT INTO `CONFIG` (`configId`, `type`) VALUES ('kelm.check.downtime.end', 'UnicodeConfig')");
  // The end lies far after kNow and no start is set, so an end date alone must be enough to keep
  // old-2 out of the result.
  execute("INSERT INTO `CONFIG_STATE` VALUES ('kelm.check.downtime.end', 'old-2.test.local', '[\"2099-01-01\"]')");
  const CheckResult result = check->check(settings());
  expect_outcome(result, CheckStatus::warning, "Some clients have not been seen recently.");
  EXPECT_EQ(result.details, (Map{{"outdated_clients", List{Value("old-0.test.local")}}}));
}

TEST_F(ServiceChecksTest, FailedClients) {
  const auto check = make_failed_clients_check();
  clients("c", 3, 1);
  expect_outcome(check->check(settings()), CheckStatus::ok, "No clients have action results with the status failed.");
  // c-0 has two failed products and a successful one, so its entry must list p1 and p2 but not p3.
  execute("INSERT INTO `PRODUCT_ON_CLIENT` (`productId`, `clientId`, `productType`, `actionResult`) VALUES "
          "('p1', 'c-0.test.local', 'LocalbootProduct', 'failed'), ('p2', 'c-0.test.local', 'LocalbootProduct', 'failed'), "
          "('p3', 'c-0.test.local', 'LocalbootProduct', 'successful'), "
          "('p1', 'c-1.test.local', 'LocalbootProduct', 'failed'), ('p1', 'c-2.test.local', 'LocalbootProduct', 'failed')");
  // c-2 has a failed action too, but with the check disabled for it the client must be missing
  // from the details.
  execute("INSERT INTO `CONFIG_STATE` VALUES ('kelm.check.enabled', 'c-2.test.local', '[false]')");
  const CheckResult result = check->check(settings());
  expect_outcome(result, CheckStatus::error, "Some clients have action results with the status failed.");
  EXPECT_EQ(result.details, (Map{{"failed_actions", Map{{"c-0.test.local", List{Value("p1"), Value("p2")}},
                                                        {"c-1.test.local", List{Value("p1")}}}}}));
}

TEST_F(ServiceChecksTest, WorkerCapacity) {
  struct Case {
    int clients;
    CheckStatus status;
    std::string message;
  };
  // The limits apply to the whole-number quotient and must be exceeded: 1201 / 2 gives 600, which
  // is still ok, and 1202 / 2 gives 601, a warning. Likewise 2001 / 2 gives 1000 and stays a
  // warning, while 2002 / 2 gives 1001 and is an error.
  const std::vector<Case> cases = {
      {1201, CheckStatus::ok, "There are enough workers (2) for the currently active clients (1201)."},
      {1202, CheckStatus::warning, "There are not enough workers (2) for the currently active clients (1202)."},
      {2001, CheckStatus::warning, "There are not enough workers (2) for the currently active clients (2001)."},
      {2002, CheckStatus::error, "There are not enough workers (2) for the currently active clients (2002)."},
  };
  const auto check = make_worker_capacity_check(kNow);
  // Seen 31 days ago, these five must not show up in the counts of the messages.
  clients("inactive", 5, 31);
  int added = 0;
  for (const auto& c : cases) {
    // Adds only the difference to the case before: 1201, 1, 799 and 1 clients. The cases must
    // therefore rise in client count, and the running total in the name keeps the host ids
    // distinct.
    clients(fmt::format("active{}", added), c.clients - added, 1);
    added = c.clients;
    expect_outcome(check->check(settings()), c.status, c.message);
  }
  // Zero workers cannot serve as a divisor and must give an error.
  options_.set("workers", 0);
  EXPECT_EQ(check->check(settings()).check_status, CheckStatus::error);
}

class DeprecatedCallsTest : public ServiceChecksTest {
 protected:
  // Writes the statistics as the check reads them: a set of method names, and for each method a
  // count, a last call time and a set of applications.
  void call(const std::string& method, int count, const std::string& last_call, const std::vector<std::string>& apps) {
    auto client = redis::testing::test_client();
    const std::string base = deprecated_calls_key(redis::testing::test_access());
    client.command("SADD", base + "methods", method);
    client.command("SET", base + method + ":count", std::to_string(count));
    client.command("SET", base + method + ":last_call", last_call);
    for (const auto& app : apps) client.command("SADD", base + method + ":clients", app);
  }
};

TEST_F(DeprecatedCallsTest, OnePartialResultPerMethod) {
  // Only this method carries a drop version, so its result can be told apart from that of
  // host_getObjects. The handler is never run, as calls are only simulated in Redis.
  rpc::MethodSpec spec;
  spec.name = "old_method";
  spec.drop_version = "4.4";
  spec.handler = [](rpc::BoundArgs&) -> kelm::objects::ObjectValue { return Value(); };
  backend().registry().add(std::move(spec));

  const auto check = make_deprecated_calls_check();
  expect_outcome(check->run(settings(), true), CheckStatus::ok, "No deprecated method calls found.");
  call("old_method", 3, "2025-02-03T04:05:06Z", {"kelm-script/4.3", "kelm-console"});
  // Recorded second but expected first, because the partial results are ordered by method name and
  // not by time of recording.
  call("host_getObjects", 1, "2025-02-04T00:00:00Z", {"kelm-console"});
  CheckResult result = check->run(settings(), true);
  expect_outcome(result, CheckStatus::warning, "2 issue(s) found.");
  // The summary takes its upgrade issue from the partial result that has one.
  EXPECT_EQ(result.upgrade_issue, "4.4");
  // Stops the test here if the size is wrong, since the elements are accessed by index below.
  ASSERT_EQ(result.partial_results.size(), 2u);
  const CheckResult& host = result.partial_results[0];
  EXPECT_EQ(host.check->id, "deprecated_calls:host_getObjects");
  EXPECT_EQ(host.check->name, "Deprecated Call Host_getobjects");
  EXPECT_EQ(host.check->description, "Deprecated Check for method 'host_getObjects'");
  expect_outcome(host, CheckStatus::warning,
                 "Deprecated method 'host_getObjects' was called 1 times.\nLast call was 2025-02-04 00:00:00\n"
                 "The method was called from the following applications:\n  - kelm-console");
  EXPECT_EQ(host.upgrade_issue, std::nullopt);
  const CheckResult& old = result.partial_results[1];
  expect_outcome(old, CheckStatus::warning,
                 "Deprecated method 'old_method' was called 3 times.\nThe method will be dropped with kelmconfd version "
                 "4.4.\nLast call was 2025-02-03 04:05:06\nThe method was called from the following applications:\n"
                 "  - kelm-console\n  - kelm-script/4.3");
  EXPECT_EQ(old.upgrade_issue, "4.4");
  // The count stays text as stored in Redis, the timestamp loses its "T" and "Z", and the
  // applications come out sorted although Redis sets have no order.
  EXPECT_EQ(old.details, (Map{{"method", "old_method"},
                              {"calls", "3"},
                              {"last_call", "2025-02-03 04:05:06"},
                              {"applications", List{Value("kelm-console"), Value("kelm-script/4.3")}},
                              {"drop_version", "4.4"}}));

  // Expired statistics: the method reports ok once and leaves the set.
  auto client = redis::testing::test_client();
  const std::string base = deprecated_calls_key(redis::testing::test_access());
  client.command("DEL", base + "old_method:count");
  // Replaces the results that the references host and old point into, so neither may be used from
  // here on.
  result = check->run(settings(), true);
  // host_getObjects still has its statistics and keeps the summary at warning.
  EXPECT_EQ(result.check_status, CheckStatus::warning);
  ASSERT_EQ(result.partial_results.size(), 2u);
  expect_outcome(result.partial_results[1], CheckStatus::ok, "Deprecated Call");
  EXPECT_EQ(client.command("SISMEMBER", base + "methods", "old_method").integer, 0);
  // The partial check of the expired method is still there after the run that removed its name
  // from the set.
  EXPECT_EQ(check->partial_checks.size(), 2u);
}

}  // namespace
}  // namespace vozarerid::check::service_checks
