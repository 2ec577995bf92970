/*
 * Runs the dependency checks against real or simulated services: a test database, a Redis server,
 * a small HTTP server answering as Grafana and an LDAP server. The main fixture builds
 * CheckSettings from its own backend and options, and a test can swap in another backend or Redis
 * access to simulate an unreachable service. Most tests call check for a single result, while
 * those interested in partial results use run. Unreachable services are represented by free local
 * ports on which nothing listens.
 */
#include "server/check/dependencies/dependency_checks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/config/kelm_config.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/auth/slapd_testing.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/backup/backup.hpp"
#include "server/config/option_values.hpp"
#include "server/config/version_text.hpp"
#include "server/http/plain_http_server.hpp"
#include "server/redis/client.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::check::dependency_checks {
namespace {

namespace rpc = backend::rpc;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// "<status> <message>" of each partial result, in order.
std::vector<std::string> partials(const CheckResult& result) {
  std::vector<std::string> out;
  for (const auto& partial : result.partial_results) {
    out.push_back(std::string(status_text(partial.check_status)) + " " + partial.message);
  }
  return out;
}

// Combines the database of the base fixture with a key prefix on the Redis test server, so that
// the keys of a test can be removed afterwards.
class DependencyChecksTest : public rpc::testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip in the base class only leaves the base SetUp, so this function has to stop by itself
    // before it uses a database that is not there.
    if (IsSkipped()) return;
    REQUIRE_REDIS();
    prefix_ = redis::testing::use_test_server();
    make_backend({&rpc::register_host_methods});
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a skipped SetUp. The prefix is then still empty, and no
    // keys may be deleted with it.
    if (!prefix_.empty()) redis::testing::delete_test_keys(prefix_);
    FamilyDatabase::TearDown();
  }
  // The callbacks capture the fixture and the raw other_backend pointer, so both must outlive the
  // returned settings. Options are copied on each call, which lets a test change options_ before
  // it runs a check. The global configuration is not set, so the LDAP check cannot use these
  // settings.
  CheckSettings settings(rpc::BackendProtocol* other_backend = nullptr) {
    return CheckSettings{.redis = redis::testing::test_access(),
                         .cache_key_base = prefix_ + ":checkcache",
                         .backend = [this, other_backend]() -> rpc::BackendProtocol& {
                           return other_backend != nullptr ? *other_backend : backend();
                         },
                         .options = [this] { return std::make_shared<const config::OptionValues>(options_); }};
  }

  std::string prefix_;
  config::OptionValues options_{Map{{"max_backup_age", 24}, {"ssl_trusted_certs", ""}}};
};

// Covers a working server, whose configuration check appears as partial result, and a refused
// connection, which must end before any partial check is attached.
TEST_F(DependencyChecksTest, MysqlReachableAndNot) {
  const CheckResult result = make_mysql_check()->run(settings(), true);
  EXPECT_EQ(result.check_status, CheckStatus::ok) << result.message;
  EXPECT_EQ(result.message, "No MySQL issues found.");
  EXPECT_THAT(partials(result), ::testing::ElementsAre("ok MySQL configuration is OK."));

  // A server that refuses the connection: the driver's code and text, no partial check.
  backend::mysql::MySQLSettings refused = mysql().settings();
  refused.address = "127.0.0.1";
  refused.port = redis::testing::free_port();
  backend::mysql::MySQLConnection unreachable(refused);
  rpc::testing::TestBackend other(unreachable, std::make_shared<backend::acl::PlainAccess>(), "configserver");
  const CheckResult failed = make_mysql_check()->run(settings(&other), true);
  EXPECT_EQ(failed.check_status, CheckStatus::error);
  // Client-side MySQL errors have codes in the 2000s, such as 2003 for a refused connection.
  // Matching the first digit leaves the exact code and text open.
  EXPECT_THAT(failed.message, StartsWith("Could not connect to MySQL Server: 2"));
  EXPECT_TRUE(failed.partial_results.empty());
}

TEST_F(DependencyChecksTest, UniqueHardwareAddresses) {
  // Two hosts without an address, one NULL and one empty, and two with different addresses: 2
  // filled in, 2 distinct, so the check passes.
  execute("INSERT INTO `HOST` (`hostId`, `type`, `hardwareAddress`) VALUES "
          "('a.test.local', 'KelmClient', NULL), ('b.test.local', 'KelmClient', ''), "
          "('c.test.local', 'KelmClient', '00:11:22:33:44:55'), ('d.test.local', 'KelmClient', '00:11:22:33:44:66')");
  const CheckResult unique = make_unique_hardware_addresses_check()->check(settings());
  EXPECT_EQ(unique.check_status, CheckStatus::ok);
  EXPECT_EQ(unique.message, "All hardware addresses are unique.");

  // The same address twice; empty and null addresses never count.
  execute("UPDATE `HOST` SET `hardwareAddress` = '00:11:22:33:44:55' WHERE `hostId` = 'd.test.local'");
  const CheckResult duplicate = make_unique_hardware_addresses_check()->check(settings());
  EXPECT_EQ(duplicate.check_status, CheckStatus::error);
  EXPECT_EQ(duplicate.message, "Some hardware addresses are not unique.");
  // Both filled-in addresses are now the same, so distinct_values drops to 1 while
  // non_empty_values stays 2. The NULL and the empty address make up empty_values, and 2 + 2 gives
  // the total of 4.
  EXPECT_EQ(duplicate.details,
            (Map{{"distinct_values", 1}, {"empty_values", 2}, {"non_empty_values", 2}, {"total_values", 4}}));

  // Switched off: no query at all (the connection here could not make one).
  backend::mysql::MySQLSettings off = mysql().settings();
  off.unique_hardware_addresses = false;
  // Nothing listens on this port, so an attempt to connect would fail and the expected ok proves
  // that the setting is evaluated first.
  off.port = redis::testing::free_port();
  backend::mysql::MySQLConnection unconnected(off);
  rpc::testing::TestBackend other(unconnected, std::make_shared<backend::acl::PlainAccess>(), "configserver");
  const CheckResult disabled = make_unique_hardware_addresses_check()->check(settings(&other));
  EXPECT_EQ(disabled.check_status, CheckStatus::ok);
  EXPECT_EQ(disabled.message, "Unique hardware addresses check is disabled.");
}

TEST_F(DependencyChecksTest, RedisWithModuleAndMemory) {
  const CheckResult result = make_redis_check()->run(settings(), true);
  // An assertion that ends the test, because the lines below access the elements by index.
  ASSERT_EQ(result.partial_results.size(), 3u) << result.message;
  const CheckResult& timeseries = result.partial_results[0];
  // The test server may or may not have the module loaded. Both outcomes are accepted, and the
  // version must be a number if it is there.
  if (timeseries.check_status == CheckStatus::ok) {
    EXPECT_THAT(timeseries.message, StartsWith("RedisTimeSeries version "));
    EXPECT_TRUE(timeseries.details.at("version").is_int());
  } else {
    EXPECT_EQ(timeseries.message, "RedisTimeSeries not loaded.");
  }
  EXPECT_THAT(result.partial_results[1].message, StartsWith("Redis memory usage is OK: "));
  EXPECT_EQ(result.partial_results[2].message, "No change events were lost.");
  // Memory and lost events are fine here, so a missing module is the only possible issue and
  // changes the overall message to a count of one.
  EXPECT_EQ(result.message, timeseries.check_status == CheckStatus::ok ? "The connection to the Redis server does work."
                                                                       : "1 issue(s) found.");

  // No server: the connection failure, no partial checks.
  redis::RedisSettings nowhere;
  nowhere.internal_url = fmt::format("redis://127.0.0.1:{}", redis::testing::free_port());
  CheckSettings unreachable = settings();
  unreachable.redis = redis::RedisAccess(nowhere);
  // The check object is kept in a variable so that its partial_checks can be inspected after the
  // failed connection.
  const auto check = make_redis_check();
  const CheckResult failed = check->check(unreachable);
  EXPECT_EQ(failed.check_status, CheckStatus::error);
  EXPECT_THAT(failed.message, StartsWith("Cannot connect to Redis: "));
  EXPECT_TRUE(check->partial_checks.empty());
}

// Sends a series of canned health answers through one server. The versions lie on both sides of
// the minimum 11.3.2, with a suffix that must not influence the comparison.
TEST_F(DependencyChecksTest, GrafanaAnswers) {
  struct Case {
    int status;
    std::string body;
    CheckStatus expected;
    std::string message;
  };
  const std::vector<Case> cases = {
      {200, R"({"database": "ok", "version": "11.4.0"})", CheckStatus::ok, "Grafana server is accessible."},
      {200, R"({"database": "ok", "version": "11.3.1+security-01"})", CheckStatus::warning,
       "Grafana version is too old. Version: 11.3.1+security-01"},
      {200, R"({"database": "ok", "version": "11.3.2+security-01"})", CheckStatus::ok, "Grafana server is accessible."},
      {200, R"({"database": "ok"})", CheckStatus::warning, "Grafana version information is missing."},
      {200, R"({"database": "failing", "version": "11.4.0"})", CheckStatus::error, "Grafana database is not OK."},
      {503, "", CheckStatus::error, "Cannot connect to grafana server, status code: 503"},
  };
  // The handler runs while the test waits for the answer, so the index is atomic and seen_target
  // is guarded by the mutex. These variables are declared before the server, which is therefore
  // destroyed first and cannot use them after their end.
  std::atomic<std::size_t> current{0};
  std::string seen_target;
  std::mutex mutex;
  http::PlainHttpServer grafana(0, [&](const http::PlainRequest& request) {
    {
      std::lock_guard lock(mutex);
      seen_target = request.target;
    }
    const Case& c = cases[current.load()];
    return http::PlainAnswer{c.status, {{"Content-Type", "application/json"}}, c.body};
  }, true);
  // A path in the option is replaced by the health page's.
  options_.set("grafana_internal_url", fmt::format("http://127.0.0.1:{}/grafana/", grafana.port()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Has to be set before the check runs, since the handler picks its answer by this index.
    current = i;
    const CheckResult result = make_grafana_check()->check(settings());
    EXPECT_EQ(result.check_status, cases[i].expected) << i;
    EXPECT_EQ(result.message, cases[i].message) << i;
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen_target, "/api/health");
}

TEST_F(DependencyChecksTest, BackupAge) {
  // With a maximum age of 24 h a backup sets its marker to live 24 h plus 12240 s.
  const std::int64_t lifetime = 24 * 3600 + backup::BACKUP_TIME_TOLERANCE(24);
  // Pins the tolerance that the table below relies on. The marker's lifetime is then 86400 + 12240
  // = 98640 s.
  ASSERT_EQ(backup::BACKUP_TIME_TOLERANCE(24), 12240);
  const std::string marker = backup::backup_marker_key(redis::testing::test_access());
  auto client = redis::testing::test_access().client();
  struct Case {
    std::optional<std::int64_t> hours_ago;  // none: the marker without expiry
    CheckStatus expected;
    std::string message;
  };
  const std::vector<Case> cases = {
      {23, CheckStatus::ok, "Backup is up to date."},
      {25, CheckStatus::warning, "The last successful backup is approaching the maximum allowed age of 24 hours."},
      {28, CheckStatus::error, "The last successful backup was created more than 24 hours ago."},
      {std::nullopt, CheckStatus::error, "The last successful backup was created more than 24 hours ago."},
  };
  for (const Case& c : cases) {
    // Removes the marker of the previous case. The 28 hour case writes none and would otherwise
    // find the old one.
    client.command("DEL", marker);
    // The age is simulated by shortening the expiry: 23 hours leave 98640 - 82800 = 15840 s, 25
    // hours leave 8640 s. For 28 hours the result is -2160 s, so the marker counts as expired and
    // is not written.
    if (!c.hours_ago) {
      client.command("SET", marker, "1700000000.000000");
    } else if (lifetime - *c.hours_ago * 3600 > 0) {
      client.command("SET", marker, "1700000000.000000", "EX", std::to_string(lifetime - *c.hours_ago * 3600));
    }
    const CheckResult result = make_backup_check()->check(settings());
    EXPECT_EQ(result.check_status, c.expected) << result.message;
    EXPECT_EQ(result.message, c.message);
    // Only the error result names an upgrade issue; ok and warning leave it empty.
    EXPECT_EQ(result.upgrade_issue, c.expected == CheckStatus::error ? std::optional<std::string>(config::get_version_string())
                                                                     : std::nullopt);
  }
}

// The first host has the default paths, some with trailing slashes that must be ignored. The
// second has a different depot path and a NULL repository path, which gives the two issues
// expected below.
TEST_F(DependencyChecksTest, DepotPaths) {
  execute("INSERT INTO `HOST` (`hostId`, `type`, `depotLocalUrl`, `workbenchLocalUrl`, `repositoryLocalUrl`) VALUES "
          "('cs.test.local', 'KelmConfigserver', 'file:///var/lib/kelm/depot/', 'file:///var/lib/kelm/workbench', "
          "'file:///var/lib/kelm/repository//'), "
          "('d1.test.local', 'KelmDepotserver', 'file:///data/depot', 'file:///var/lib/kelm/workbench', NULL)");
  const CheckResult result = make_depot_server_check()->run(settings(), true);
  EXPECT_EQ(result.check_status, CheckStatus::error);
  EXPECT_EQ(result.message, "2 issue(s) found.");
  // The partial errors carry "4.3", and the overall result takes it over.
  EXPECT_EQ(result.upgrade_issue, "4.3");
  EXPECT_THAT(partials(result),
              ::testing::ElementsAre(
                  "ok The configured depot corresponds to the default.",
                  "ok The configured workbench corresponds to the default.",
                  "ok The configured repository corresponds to the default.",
                  "error The local depot path is no longer configurable in version 4.3 and is set to '/data/depot' on "
                  "depot 'd1.test.local'.",
                  "ok The configured workbench corresponds to the default.",
                  "error The local repository path is no longer configurable in version 4.3 and is set to '' on depot "
                  "'d1.test.local'."));
  // Each depot yields three results in the order depot, workbench, repository, so index 3 is the
  // depot path of the second host.
  const CheckResult& depot = result.partial_results[3];
  EXPECT_EQ(depot.check->id, "depotservers:d1.test.local:depot_path");
  EXPECT_EQ(depot.check->name, "Depotserver depot path on 'd1.test.local'");
  EXPECT_EQ(depot.details, (Map{{"depot_id", "d1.test.local"}, {"depot_path", "/data/depot"}}));
}

// Base DN and query are dropped, an explicit port is kept and an upper-case scheme is written in
// lower case. Text without a scheme throws.
TEST(LdapUri, ReducedToSchemeHostAndPort) {
  EXPECT_EQ(ldap_uri_to_str("ldap://ldap.example.org/dc=example,dc=org"), "ldap://ldap.example.org");
  EXPECT_EQ(ldap_uri_to_str("ldaps://ldap.example.org:1636/dc=example,dc=org?uid"), "ldaps://ldap.example.org:1636");
  EXPECT_EQ(ldap_uri_to_str("LDAP://10.0.0.1:389"), "ldap://10.0.0.1:389");
  EXPECT_THROW(ldap_uri_to_str("not a url"), kelm::exceptions::ValueError);
}

// Uses the LDAP server of its base fixture. No database is needed, because the check reads nothing
// but the global configuration.
class LdapConnectionCheckTest : public auth::testing::SlapdTest {
 protected:
  // The settings hold only a pointer to the local configuration. This works because the check
  // finishes before the function returns and the result is passed back by value.
  CheckResult run_with(const std::string& url) {
    kelm::config::KelmConfig global{false, dir_.path() / "kelm.conf"};
    global.set("ldap_auth", "ldap_url", url);
    CheckSettings settings{.redis = redis::testing::test_access()};
    settings.global = &global;
    return make_ldap_connection_check()->check(settings);
  }
};

TEST_F(LdapConnectionCheckTest, ConfiguredReachableAndUnreachable) {
  const CheckResult unset = run_with("");
  EXPECT_EQ(unset.check_status, CheckStatus::ok);
  EXPECT_EQ(unset.message, "LDAP authentication is not configured.");

  // The base DN is appended to show that the check removes it before connecting.
  const CheckResult reachable = run_with(url() + "/dc=example,dc=org");
  EXPECT_EQ(reachable.check_status, CheckStatus::ok) << reachable.message;
  EXPECT_EQ(reachable.message, "The connection to the LDAP server does work.");

  // The refused connection is a failure on the client side and thus a negative code, which the
  // check reports as an error with the library's text in the details.
  const CheckResult refused = run_with(fmt::format("ldap://127.0.0.1:{}/dc=example,dc=org", redis::testing::free_port()));
  EXPECT_EQ(refused.check_status, CheckStatus::error);
  EXPECT_EQ(refused.message, "Could not connect to LDAP Server.");
  EXPECT_TRUE(refused.details.at("error").is_string());
}

}  // namespace
}  // namespace vozarerid::check::dependency_checks
