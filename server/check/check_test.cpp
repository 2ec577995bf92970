/*
 * Tests health checks from a single status value up to a run of the registered checks. Fixture
 * checks return a set status and message: run() rolls their partial results up into the parent and
 * keeps the outcome in Redis, while a CheckManager picks checks by role and options and runs them
 * under a lock. The cases built on CheckRunTest need the Redis test server and put their cached
 * keys under a prefix. The other cases get by without a reachable server.
 */
#include "server/check/check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/logging/levels.hpp"
#include "common/system/execute.hpp"
#include "common/testing/log_capture.hpp"
#include "common/types/json.hpp"
#include "server/backend/mysql/errors.hpp"
#include "server/check/check_manager.hpp"
#include "server/check/testing/fixture_checks.hpp"
#include "server/redis/client.hpp"
#include "server/redis/errors.hpp"
#include "server/redis/lock.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::check {
namespace {

using kelm::types::Map;
using kelm::types::Value;
using testing::FixtureCheck;
using testing::fixture;

// Lower-case text is checked in both directions, the other forms only outwards. The forms differ
// most for error: code 2, CRITICAL for Nagios, but ERROR in the plain upper-case form.
TEST(CheckStatusTest, Conversions) {
  const struct {
    CheckStatus status;
    std::string_view text;
    int code;
    std::string_view checkmk;
    std::string_view nagios;
    std::string_view upper;
  } rows[] = {
      {CheckStatus::ok, "ok", 0, "0", "OK", "OK"},
      {CheckStatus::warning, "warning", 1, "1", "WARNING", "WARNING"},
      {CheckStatus::error, "error", 2, "2", "CRITICAL", "ERROR"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(status_text(row.status), row.text);
    EXPECT_EQ(parse_check_status(row.text), row.status);
    EXPECT_EQ(return_code(row.status), row.code);
    EXPECT_EQ(checkmk_status(row.status), row.checkmk);
    EXPECT_EQ(nagios_status(row.status), row.nagios);
    EXPECT_EQ(status_upper(row.status), row.upper);
  }
  // ADD_FAILURE is reached only if the parser accepts the text. An exception of another type is
  // not caught here and fails the test as well.
  try {
    parse_check_status("fine");
    ADD_FAILURE();
  } catch (const kelm::exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "Unknown CheckStatus: fine");
  }
}

TEST(CheckTest, DefaultsAndPlainDescriptors) {
  // The id names the cache key and the entry in the manager, so a check without one is refused at
  // construction.
  EXPECT_THROW(Check(CheckFields{.id = ""}), kelm::exceptions::ValueError);
  // Three rules in one object: name and description fall back to the id, an expiration of 0
  // becomes a day (86400 s), and the documentation loses its common indentation. Four spaces go
  // from each text line, so "more", indented by six, keeps two.
  const auto check = std::make_shared<Check>(CheckFields{.id = "disk", .documentation = "\n    ## Disk [disk]\n\n    Text.\n      more\n", .cache_expiration = 0});
  EXPECT_EQ(check->name, "disk");
  EXPECT_EQ(check->description, "disk");
  EXPECT_EQ(check->documentation, "\n## Disk [disk]\n\nText.\n  more\n");
  EXPECT_EQ(check->cache_expiration, 86400);
  // The base check has no function of its own.
  const CheckResult result = check->check(CheckSettings{.redis = redis::RedisAccess({})});
  EXPECT_EQ(result.check_status, CheckStatus::error);
  EXPECT_EQ(result.message, "No check function defined");
  // A plain descriptor from a map ignores foreign keys and fills no defaults; it equals any
  // descriptor of its id.
  const auto plain = Check::from_map(Map{{"id", "disk"}, {"extra", 1}, {"cache_expiration", 5}});
  EXPECT_EQ(plain->name, "");
  EXPECT_EQ(plain->cache_expiration, 5);
  // Against the plain descriptor the id alone decides, although name and expiration differ. Two
  // fixture checks also compare their own field, so a different message makes them unequal despite
  // the same id.
  EXPECT_TRUE(plain->equals(*check));
  EXPECT_TRUE(fixture("disk", CheckStatus::ok)->equals(*fixture("disk", CheckStatus::ok)));
  EXPECT_FALSE(fixture("disk", CheckStatus::ok)->equals(*fixture("disk", CheckStatus::ok, "other message")));
  // The transport form: the base fields in order, then the check's own.
  Map map = fixture("disk", CheckStatus::ok, "m")->to_map();
  // Collected in iteration order, because the order of the fields is part of what is tested, not
  // just their presence.
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "documentation", "depot_check",
                                            "cache_expiration", "partial_checks", "fixture_message"}));
}

TEST(CheckTest, FailuresBecomeErrorResults) {
  // An empty Redis access is enough here, since check() is called directly and not through run(),
  // which uses the cache.
  const CheckSettings settings{.redis = redis::RedisAccess({})};
  // Each row throws another kind of exception. The database error puts its number in front and
  // loses the backslashes before the quotes, the Redis error gets a leading explanation, and any
  // other text is passed on as it is.
  const struct {
    std::function<void()> failure;
    std::string message;
  } rows[] = {
      {[] { throw backend::mysql::DatabaseError(1045, "Access denied for user \\'kelm\\'@\\'localhost\\'"); },
       "1045 - Access denied for user 'kelm'@'localhost'"},
      {[] { throw redis::ConnectionError("Connection refused"); }, "Cannot connect to Redis: Connection refused"},
      {[] { throw std::runtime_error("plain failure"); }, "plain failure"},
  };
  for (const auto& row : rows) {
    kelm::testing::LogCapture log("vozarerid.check");
    // The function captures the row by reference, which holds because the check is created, run
    // and dropped within one turn of the loop.
    auto check = std::make_shared<FixtureCheck>(CheckFields{.id = "failing"}, [&](FixtureCheck&) -> CheckResult {
      row.failure();
      // Not reached, as each row throws before it; it only gives the function its return value.
      return CheckResult(nullptr);
    });
    const CheckResult result = check->check(settings);
    EXPECT_EQ(result.check_status, CheckStatus::error);
    EXPECT_EQ(result.message, row.message);
    // The log line carries the same converted message as the result, with the id of the check in
    // front.
    EXPECT_TRUE(log.contains(kelm::logging::ERROR, "Error during check failing: " + row.message));
  }
}

// The number and the text are taken from the parenthesis that starts with a number. In the second
// row the leading "(pymysql)" and the trailing "(Background)" are dropped, and in the first the
// inner "(111)" does not end the text. Single quotes around the text go, double quotes stay.
// Without a number the input comes back unchanged.
TEST(CheckTest, MysqlErrorMessages) {
  const std::pair<std::string, std::string> rows[] = {
      {"(2003, \"Can't connect to MySQL server on 'db' (111)\")", "2003 - \"Can't connect to MySQL server on 'db' (111)\""},
      {"(pymysql) (1049, \"Unknown database 'kelm'\")\n(Background)", "1049 - \"Unknown database 'kelm'\""},
      {"(1045, 'Access denied')", "1045 - Access denied"},
      {"no number (here, 'x')", "no number (here, 'x')"},
      {"Lost connection", "Lost connection"},
  };
  // The input is added to the failure output, since the rows share this one line.
  for (const auto& [text, message] : rows) EXPECT_EQ(mysql_error_message(text), message) << text;
}

// A top-level result of "Redis" with status warning, message M and two partial results, in the
// three monitoring forms.
TEST(CheckResultTest, MonitoringTexts) {
  // The parent starts as warning and its partial results are no worse than that, so the three
  // texts below begin with the warning form: 1 for Checkmk, WARNING for the other two.
  CheckResult result(fixture("redis", CheckStatus::warning, "M", "Redis"), CheckStatus::warning, "M");
  result.add_partial_result(CheckResult(fixture("redis:a", CheckStatus::ok), CheckStatus::ok, "A"));
  result.add_partial_result(
      CheckResult(fixture("redis:b", CheckStatus::ok), CheckStatus::warning, "B", Map{{"memory", 123}}));
  // Details of a partial result are indented by three no-break spaces; details of the top-level
  // result, as in the rows further down, are not indented.
  const std::string nbsp = "\u00a0\u00a0\u00a0";
  // Checkmk and Nagios get each line break as the two characters backslash and n, which keeps the
  // whole text on one line. Zabbix gets real line breaks but otherwise the same text as Nagios.
  EXPECT_EQ(result.to_checkmk(), "1 'KELM: Redis' - M\\n\\nOK - A\\nWARNING - B\\n" + nbsp + "memory: 123\\n\\n");
  EXPECT_EQ(result.to_nagios(), "WARNING: Redis: M\\n\\nOK - A\\nWARNING - B\\n" + nbsp + "memory: 123\\n\\n");
  EXPECT_EQ(result.to_zabbix(), "WARNING: Redis: M\n\nOK - A\nWARNING - B\n" + nbsp + "memory: 123\n\n");

  // The last row shows how detail values are written: a string without quotes, a list as compact
  // JSON.
  const struct {
    CheckResult result;
    std::string nagios;
  } rows[] = {
      // An empty message shows as the status; a line break as a space.
      {CheckResult(fixture("x", CheckStatus::ok, "", "X"), CheckStatus::error), "CRITICAL: X: ERROR\\n"},
      {CheckResult(fixture("x", CheckStatus::ok, "", "X"), CheckStatus::ok, "one\ntwo"), "OK: X: one two\\n"},
      {CheckResult(fixture("x", CheckStatus::ok, "", "X"), CheckStatus::ok, "m", Map{{"a", "t"}, {"b", Value(kelm::types::List{1, true})}}),
       "OK: X: m\\na: t\\nb: [1,true]\\n"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.result.to_nagios(), row.nagios);
}

TEST(CheckResultTest, RollUpAndJsonSummary) {
  CheckResult parent(fixture("p", CheckStatus::ok), CheckStatus::ok, "fine");
  // Rolling up happens at the moment a partial result is added: ok becomes warning with the first
  // one and error with the second.
  parent.add_partial_result(CheckResult(fixture("p:1", CheckStatus::ok), CheckStatus::warning));
  EXPECT_EQ(parent.check_status, CheckStatus::warning);
  parent.add_partial_result(CheckResult(fixture("p:2", CheckStatus::ok), CheckStatus::error));
  parent.add_partial_result(CheckResult(fixture("p:3", CheckStatus::ok), CheckStatus::ok));
  // A parent never improves.
  EXPECT_EQ(parent.check_status, CheckStatus::error);

  // No results at all count as ok, and the summary still lists the three statuses with zero.
  EXPECT_EQ(kelm::types::json_encode(Value(get_json_result({}))),
            R"({"check_status":"ok","summary":{"ok":0,"warning":0,"error":0}})");
  CheckResult one(fixture("one", CheckStatus::ok), CheckStatus::warning, "w");
  one.upgrade_issue = "4.3";
  // The overall status is the worst of the results: one warning and one ok give warning, and the
  // summary counts one of each.
  const Map json = get_json_result({one, CheckResult(fixture("two", CheckStatus::ok))});
  EXPECT_EQ(kelm::types::json_encode(json.at("check_status")), R"("warning")");
  EXPECT_EQ(kelm::types::json_encode(json.at("summary")), R"({"ok":1,"warning":1,"error":0})");
  // Fixes the full encoded form of a result, including the order of its fields. Here the 86400 is
  // the default expiration, as the fixture sets none.
  EXPECT_EQ(kelm::types::json_encode(json.at("one")),
            R"({"check":{"id":"one","name":"one","description":"one","documentation":"","depot_check":false,)"
            R"("cache_expiration":86400,"partial_checks":[],"fixture_message":""},"check_status":"warning",)"
            R"("message":"w","details":{},"upgrade_issue":"4.3","partial_results":[],"from_cache":false})");
  // The ids of the checks stand between "check_status" and "summary" and keep the order in which
  // the results were passed.
  std::vector<std::string> keys;
  for (const auto& [key, value] : json) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"check_status", "one", "two", "summary"}));
}

// Runs of checks against the cache on the test server, under the test's own key base.
class CheckRunTest : public redis::testing::PrefixedRedisTest {
 protected:
  // The cache key base hangs on the prefix of the test. A test passes "depotserver" to see the
  // selection made for depots; the other settings stay at their defaults.
  CheckSettings settings(std::string role = "configserver") {
    return CheckSettings{.redis = redis::testing::test_access(), .server_role = std::move(role),
                         .cache_key_base = prefix_ + ":checkcache"};
  }
  // Sorted because the tests compare the whole list, and a Redis scan returns keys in no fixed
  // order.
  std::vector<std::string> cached_keys() {
    auto keys = redis::testing::test_client().scan_keys(prefix_ + ":checkcache*");
    std::sort(keys.begin(), keys.end());
    return keys;
  }
};

TEST_F(CheckRunTest, PartialChecksRollUpIntoTheirParent) {
  // Each partial is a pair of status and upgrade version. The expected message counts the partial
  // results that are not ok: warning and error give "2 issue(s) found.", while error and ok give
  // 1. For the version, error 4.3 with ok 4.2 yields 4.2, but two errors with 4.2 and then 4.3
  // yield 4.3.
  const struct {
    std::string label;
    std::vector<std::pair<CheckStatus, std::optional<std::string>>> partials;
    CheckStatus status;
    std::string message;
    std::optional<std::string> upgrade_issue;
  } rows[] = {
      {"warning and error", {{CheckStatus::warning, {}}, {CheckStatus::error, {}}}, CheckStatus::error,
       "2 issue(s) found.", {}},
      {"all ok keeps the message", {{CheckStatus::ok, {}}, {CheckStatus::ok, "4.1"}}, CheckStatus::ok, "parent says",
       "4.1"},
      {"an ok partial's lower version wins", {{CheckStatus::error, "4.3"}, {CheckStatus::ok, "4.2"}}, CheckStatus::error,
       "1 issue(s) found.", "4.2"},
      {"the last issue's version is passed up", {{CheckStatus::error, "4.2"}, {CheckStatus::error, "4.3"}},
       CheckStatus::error, "2 issue(s) found.", "4.3"},
      {"the daemon's version text compares by its version",
       {{CheckStatus::error, "4.3.55.1 [kelm-common=4.3.55.1]"}, {CheckStatus::ok, "4.2"}}, CheckStatus::error,
       "1 issue(s) found.", "4.2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto parent = fixture("parent", CheckStatus::ok, "parent says");
    // Numbers the partial checks, so that they get different ids such as "parent:0" and "parent:1"
    // and are not taken for the same check.
    int n = 0;
    for (const auto& [status, upgrade] : row.partials) {
      auto partial = fixture("parent:" + std::to_string(n++), status, "partial");
      partial->upgrade_issue = upgrade;
      parent->partial_checks.push_back(partial);
    }
    // The rows reuse the id "parent", and the cache goes by id. Without clearing it first, the
    // second row would get the stored result of the first.
    const CheckResult result = parent->run(settings(), true);
    EXPECT_EQ(result.check_status, row.status);
    EXPECT_EQ(result.message, row.message);
    EXPECT_EQ(result.upgrade_issue, row.upgrade_issue);
    EXPECT_EQ(result.partial_results.size(), row.partials.size());
  }
}

TEST_F(CheckRunTest, PartialChecksAddedByTheCheckTakePartAndDepotsLeaveSomeOut) {
  for (const std::string role : {"configserver", "depotserver"}) {
    SCOPED_TRACE(role);
    // Kept in a variable of its own because the check function below uses the same settings again
    // while the check is running.
    const CheckSettings s = settings(role);
    auto marked = fixture("grow:marked", CheckStatus::warning);
    marked->depot_check = true;
    auto unmarked = fixture("grow:unmarked", CheckStatus::error);
    // Three entries are offered, but the plain descriptor has the id of the marked check and so
    // equals it. A config server ends up with two partial checks; a depot also drops the one
    // without depot_check and keeps one.
    auto parent = std::make_shared<FixtureCheck>(CheckFields{.id = "grow"}, [&](FixtureCheck& self) {
      // Added twice: an equal check is not added again.
      self.add_partial_checks(s, {unmarked, marked, Check::from_map(Map{{"id", "grow:marked"}})});
      return CheckResult(self.shared_from_this());
    });
    const CheckResult result = parent->run(s, true);
    // The status shows which partial checks really ran: with the unmarked one the parent becomes
    // error, without it the warning of the marked one remains.
    if (role == "configserver") {
      EXPECT_EQ(parent->partial_checks.size(), 2u);
      EXPECT_EQ(result.check_status, CheckStatus::error);
    } else {
      // Stops the test here if the count is wrong, as the next line reads the first element.
      ASSERT_EQ(parent->partial_checks.size(), 1u);
      EXPECT_EQ(parent->partial_checks[0]->id, "grow:marked");
      EXPECT_EQ(result.check_status, CheckStatus::warning);
    }
  }
}

TEST_F(CheckRunTest, CacheStoreHitMissAndClear) {
  const CheckSettings s = settings();
  kelm::testing::LogCapture log("vozarerid.check");
  auto parent = fixture("ssl", CheckStatus::ok, "top");
  parent->cache_expiration = 120;
  parent->partial_checks.push_back(fixture("ssl:server_cert", CheckStatus::warning, "cert"));
  // Its id begins with "ssl" but is not a partial of it, as the colon is missing. It shows later
  // that clearing goes by whole id parts and not by mere text prefix.
  auto other = fixture("sslx", CheckStatus::ok);

  const CheckResult first = parent->run(s);
  other->run(s);
  EXPECT_FALSE(first.from_cache);
  EXPECT_TRUE(log.contains(kelm::logging::DEBUG, "Check cache miss: " + prefix_ + ":checkcache:ssl"));
  EXPECT_TRUE(log.contains(kelm::logging::DEBUG, "Check cache store: " + prefix_ + ":checkcache:ssl"));
  // The partial check has an entry under its own id, next to the one of its parent.
  EXPECT_EQ(cached_keys(), (std::vector<std::string>{prefix_ + ":checkcache:ssl", prefix_ + ":checkcache:ssl:server_cert",
                                                     prefix_ + ":checkcache:sslx"}));
  auto client = redis::testing::test_client();
  // TTL answers in whole seconds. The upper bound is the expiration set above; the lower one
  // leaves nearly 20 s for a slow machine.
  const auto ttl = client.command("TTL", prefix_ + ":checkcache:ssl").integer;
  EXPECT_GT(ttl, 100);
  EXPECT_LE(ttl, 120);

  // A second run returns the stored result, partial results included, without running a check.
  const int runs = parent->runs + static_cast<FixtureCheck&>(*parent->partial_checks[0]).runs;
  const CheckResult second = parent->run(s);
  EXPECT_EQ(parent->runs + static_cast<FixtureCheck&>(*parent->partial_checks[0]).runs, runs);
  EXPECT_TRUE(log.contains(kelm::logging::DEBUG, "Check cache hit: " + prefix_ + ":checkcache:ssl"));
  EXPECT_TRUE(second.from_cache);
  ASSERT_EQ(second.partial_results.size(), 1u);
  EXPECT_TRUE(second.partial_results[0].from_cache);
  EXPECT_EQ(second.check_status, CheckStatus::warning);
  EXPECT_EQ(second.message, "1 issue(s) found.");
  EXPECT_EQ(second.check->name, "ssl");
  // Compares the stored and the fresh result as JSON after levelling the two expected differences:
  // the from_cache flags, set to false here, and the fixture's own field, removed below.
  Map without_flags = second.to_map();
  Map expected = first.to_map();
  without_flags.at("from_cache") = false;
  without_flags.at("partial_results").as_list()[0].as_map().at("from_cache") = false;
  // The cached descriptor is a plain one: the fixture's own fields are gone.
  expected.at("check").as_map().erase("fixture_message");
  // The field occurs three times in the fresh result: in the parent's check, in the check of the
  // partial result, and in the list of partial checks inside the parent's check.
  expected.at("partial_results").as_list()[0].as_map().at("check").as_map().erase("fixture_message");
  expected.at("check").as_map().at("partial_checks").as_list()[0].as_map().erase("fixture_message");
  EXPECT_EQ(kelm::types::json_encode(Value(without_flags)), kelm::types::json_encode(Value(expected)));

  // Clearing "ssl" takes its partial checks along, not "sslx".
  check_cache_clear(s, "ssl");
  EXPECT_TRUE(log.contains(kelm::logging::DEBUG, "Clearing check cache: ssl"));
  EXPECT_EQ(cached_keys(), (std::vector<std::string>{prefix_ + ":checkcache:sslx"}));
  // A run with clear_cache runs again.
  parent->run(s);
  const int before = parent->runs;
  parent->run(s, true);
  EXPECT_EQ(parent->runs, before + 1);
  // Without an id the whole cache under the key base goes, including "sslx", which the call with
  // "ssl" had left alone.
  check_cache_clear(s);
  EXPECT_TRUE(cached_keys().empty());
}

TEST(CheckCacheTest, DefaultKeyBaseAndUnreachableRedis) {
  EXPECT_EQ(CheckSettings{.redis = redis::RedisAccess({})}.cache_key_base, "vozarerid:checkcache");
  redis::RedisSettings nowhere;
  // Nothing is expected to listen on port 1, so the connection fails. Clearing must then end with
  // a logged warning; an exception would fail the test.
  nowhere.internal_url = "redis://127.0.0.1:1";
  kelm::testing::LogCapture log("vozarerid.check");
  check_cache_clear(CheckSettings{.redis = redis::RedisAccess(nowhere)}, "all");
  EXPECT_TRUE(log.contains(kelm::logging::WARNING, "Could not clear check cache. No Connection to Redis."));
}

// Groups of fixture checks, as check groups of later libraries register theirs.
void register_first_group(CheckManager& manager) {
  // The one check of the two groups that is marked for depots, and therefore the one a depot
  // server is expected to register.
  auto depot = fixture("first_depot", CheckStatus::ok, "ok on depots");
  depot->depot_check = true;
  manager.register_check({depot, fixture("first_config", CheckStatus::warning, "config only")});
}
void register_second_group(CheckManager& manager) {
  manager.register_check({fixture("second", CheckStatus::error, "broken")});
}
// constinit makes the compiler reject a group that would need initialisation at run time. The
// groups hold just a name and a function pointer, so they are ready before kGroups copies them.
constinit const CheckGroup kFirstGroup{.name = "first", .register_checks = &register_first_group};
constinit const CheckGroup kSecondGroup{.name = "second", .register_checks = &register_second_group};
const CheckGroup kGroups[] = {kFirstGroup, kSecondGroup};

TEST_F(CheckRunTest, RegistrationFollowsRoleAndOptions) {
  // The options choose checks but do not order them: asking for "second" and "first_depot" still
  // registers "first_depot" first. An unknown id selects nothing and raises no error.
  const struct {
    std::string label;
    std::string role;
    std::vector<std::string> checks;
    std::vector<std::string> skip;
    std::vector<std::string> registered;
  } rows[] = {
      {"all", "configserver", {}, {}, {"first_depot", "first_config", "second"}},
      {"depot server", "depotserver", {}, {}, {"first_depot"}},
      {"checks option", "configserver", {"second", "first_depot"}, {}, {"first_depot", "second"}},
      {"skip-checks option", "configserver", {}, {"first_config"}, {"first_depot", "second"}},
      {"only unknown ids", "configserver", {"unknown"}, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    CheckSettings s = settings(row.role);
    s.checks = row.checks;
    s.skip_checks = row.skip;
    CheckManager manager(std::move(s), kGroups);
    // Called twice on purpose: the second call must neither add duplicates nor change the order.
    manager.register_checks();
    manager.register_checks();
    EXPECT_EQ(manager.check_ids(), row.registered);
    // The possible checks do not depend on role or options, so all three are listed even in the
    // rows that register fewer.
    EXPECT_EQ(manager.possible_checks().size(), 3u);
  }
  CheckManager manager(settings(), kGroups);
  manager.register_checks();
  // A second registration keeps the place.
  manager.register_check({fixture("first_depot", CheckStatus::error, "replaced")});
  EXPECT_EQ(manager.check_ids(), (std::vector<std::string>{"first_depot", "first_config", "second"}));
  // The id alone does not show whether the new check took over, so its message is compared.
  EXPECT_EQ(static_cast<FixtureCheck&>(*manager.get("first_depot")).message, "replaced");
  EXPECT_THROW(manager.get("nothing"), kelm::exceptions::KeyError);
  manager.remove_check("first_config");
  EXPECT_EQ(manager.check_ids(), (std::vector<std::string>{"first_depot", "second"}));
  EXPECT_EQ(manager.get("second")->id, "second");
  // "all" is no id of a check here but stands for the whole list.
  manager.remove_check("all");
  EXPECT_TRUE(manager.check_ids().empty());
}

TEST_F(CheckRunTest, HealthCheckRunsEveryRegisteredCheckInOrderUnderTheLock) {
  CheckManager manager(settings(), kGroups);
  kelm::testing::LogCapture log("vozarerid.check");
  std::vector<std::string> seen;
  auto client = redis::testing::test_client();
  // Built by the same function and access as the lock of the run, so the test looks at the key the
  // manager really uses.
  const std::string lock_key = redis::lock_key(redis::testing::test_access(), "check-cache");
  manager.health_check(false, [&](const CheckResult& result) {
    seen.push_back(fmt::format("{} {}", result.check->id, status_text(result.check_status)));
    // The lock is held while results are handed over, with its expiry of 300 s.
    const auto ttl = client.command("PTTL", lock_key).integer;
    EXPECT_GT(ttl, 290000);
    EXPECT_LE(ttl, 300000);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"first_depot ok", "first_config warning", "second error"}));
  EXPECT_TRUE(log.contains(kelm::logging::INFO, "Run check 'first_config'"));
  // The lock is given back at the end and does not wait for its expiry.
  EXPECT_EQ(client.command("EXISTS", lock_key).integer, 0);

  // No check selected: an error line and no result.
  CheckSettings none = settings();
  none.checks = {"unknown"};
  CheckManager empty(std::move(none), kGroups);
  // Set by the consumer alone, so it stays false only if no result at all is handed over.
  bool called = false;
  empty.health_check(false, [&](const CheckResult&) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_TRUE(log.contains(kelm::logging::ERROR, "No valid checks selected. Please check your configuration."));

  // A failing consumer ends the run and leaves no lock behind.
  EXPECT_THROW(manager.health_check(false, [](const CheckResult&) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  EXPECT_EQ(client.command("EXISTS", lock_key).integer, 0);
}

// Another process holds "check-cache": the run hands over its first result only after that
// process let the lock go.
TEST_F(CheckRunTest, WaitsForTheLockOfAnotherProcess) {
  const std::string lock_key = redis::lock_key(redis::testing::test_access(), "check-cache");
  const std::string url = redis::testing::redis_url();
  // Sets the key without an expiry, so it cannot run out during the test and disappears only with
  // the DEL below.
  kelm::system::execute({"redis-cli", "-u", url, "SET", lock_key, "other-process"});
  CheckManager manager(settings(), kGroups);
  // Atomic because the run counts in its own thread while the test thread reads the value before
  // joining.
  std::atomic<int> results{0};
  std::string holder_at_first_result = "?";
  std::thread run([&] {
    manager.health_check(false, [&](const CheckResult&) {
      // Looks at the lock with the first result only, the earliest moment at which the run could
      // have overtaken the holder. A missing key is noted as an empty string.
      if (results++ == 0) {
        const redis::Reply reply = redis::testing::test_client().command("GET", lock_key);
        holder_at_first_result = reply.is_nil() ? "" : reply.str;
      }
    });
  });
  // Gives the run the chance to overtake the other process, which the lock must prevent.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(results, 0);
  kelm::system::execute({"redis-cli", "-u", url, "DEL", lock_key});
  // Must come before the string is read, as the run thread writes it without any other
  // synchronisation.
  run.join();
  EXPECT_EQ(results, 3);
  // The key must hold a value set by the run itself: neither the one of the other process nor
  // none.
  EXPECT_NE(holder_at_first_result, "other-process");
  EXPECT_NE(holder_at_first_result, "");
}

TEST(IsoTimeTest, ParsesDatesAndDateTimes) {
  // An offset is subtracted to reach UTC: 01:00 at +01:00 is midnight, 1704067200, and 00:30 at
  // -0030 is 01:00, which is 3600 more. Fractions of a second are dropped, seconds may be left
  // out, and impossible dates or hours give no value.
  const std::pair<std::string, std::optional<std::time_t>> rows[] = {
      {"2024-01-01T00:00:00Z", 1704067200},
      {"2024-01-01 01:00:00+01:00", 1704067200},
      {"2024-01-01T00:30:00.123456-0030", 1704070800},
      {"2024-01-01T00:00+00", 1704067200},
      {"2024-02-30", std::nullopt},
      {"2024-01-01T25:00", std::nullopt},
      {"tomorrow", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(parse_iso_time(text), expected) << text;
  // Without a zone: the local one.
  std::tm local{};
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 5 mean June 2024.
  local.tm_year = 124;
  local.tm_mon = 5;
  local.tm_mday = 1;
  local.tm_hour = 12;
  // Leaves it to mktime to find out whether daylight saving time applies in the local zone.
  local.tm_isdst = -1;
  EXPECT_EQ(parse_iso_time("2024-06-01T12:00"), std::mktime(&local));
  EXPECT_EQ(parse_iso_time("2024-06-01"), parse_iso_time("2024-06-01T00:00:00"));
}

}  // namespace
}  // namespace vozarerid::check
