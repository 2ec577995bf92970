// The health checks of the configuration, the users, the add-ons, the clients, the deprecated calls,
// the worker capacity, the products and the services beside the daemon, run by
// `vozarerid health-check` of the built executable against the test database and Redis.
#include "tests/daemon_fixture.hpp"

namespace {

using vozarerid::e2e::DaemonTest;
using ::testing::HasSubstr;

// Puts rows into the test database and keys into the test Redis, then runs the command as a
// process of its own on the same two stores. No test here starts a daemon.
class HealthChecksCliTest : public DaemonTest {
 protected:
  // Opens a connection of its own for each statement, so the tests need no backend object to
  // prepare their rows.
  void execute_sql(const std::string& sql) {
    vozarerid::backend::mysql::MySQLConnection connection(database_);
    connection.connect(false);
    auto scope = connection.session();
    scope->execute(sql);
    scope.close();
  }
  kelm::system::ProcessOutput health_check(const std::vector<std::string>& args) {
    kelm::system::ProcessOptions options;
    options.args = {binary_.string(), "health-check"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    // Starts from the environment of the fixture and then sets the database, Redis, prefix and ACL
    // file of this test. Without these the command would not look at the data that the test has
    // written.
    auto env = environment();
    env["VOZARERID_MYSQL_INTERNAL_URL"] = database_url();
    env["VOZARERID_REDIS_INTERNAL_URL"] = redis_url_;
    env["VOZARERID_REDIS_PREFIX"] = prefix_;
    env["VOZARERID_ACL_FILE"] = acl_file_;
    // The first test relies on this value: it is what makes `vozarerid_config` end in an error
    // there.
    env["VOZARERID_RUN_AS_USER"] = "root";
    options.env = std::move(env);
    options.stdin_mode = kelm::system::Stdio::null;
    options.stdout_mode = kelm::system::Stdio::pipe;
    options.stderr_mode = kelm::system::Stdio::pipe;
    kelm::system::Popen process(std::move(options));
    return process.communicate({}, kelm::system::Seconds(120));
  }
};

TEST_F(HealthChecksCliTest, ChecksOfTheInstallationInOrder) {
  // One client was last seen in 2020 and the other just now. The old one is there for the warning
  // of `kelm_active_clients`, the new one is the single active client that the capacity check
  // counts.
  execute_sql("INSERT INTO `HOST` (`hostId`, `type`, `lastSeen`) VALUES ('old.test.local', 'KelmClient', "
              "'2020-01-01 00:00:00'), ('new.test.local', 'KelmClient', NOW())");
  execute_sql("INSERT INTO `PRODUCT_ON_CLIENT` (`productId`, `clientId`, `productType`, `actionResult`) VALUES "
              "('p1', 'new.test.local', 'LocalbootProduct', 'failed')");
  // The list holds the names of the add-ons with errors, and a hash under each name holds the
  // details. The name `broken` has to be the same in both keys and turns up in the message.
  redis({"RPUSH", prefix_ + ":state:application:addons:errors", "broken"});
  redis({"HSET", prefix_ + ":state:application:addons:errors:broken", "addon_path", "/addons/broken", "error", "bad"});
  // Deprecated calls are kept as a set of method names, plus a count and a time of the last call
  // under each name. One method in the set gives one issue, although its count is 2.
  redis({"SADD", prefix_ + ":stats:rpcs:deprecated:methods", "old_method"});
  redis({"SET", prefix_ + ":stats:rpcs:deprecated:old_method:count", "2"});
  redis({"SET", prefix_ + ":stats:rpcs:deprecated:old_method:last_call", "2025-02-03T04:05:06Z"});
  // The capacity check takes the number of workers from the options file (not the default one).
  set_workers(2);

  // The cache of results is shared by every run on the server: this run computes its own.
  const auto output = health_check({"--format", "json", "--clear-cache", "--checks", "kelm_failed_addons",
                                    "kelm_active_clients", "kelm_failed_clients", "vozarerid_config", "kelm_config",
                                    "deprecated_calls", "kelm_worker_capacity"});
  // The command answers with its exit code as well: 2 goes with the overall status `error` checked
  // at the end. Findings are expected here, so a code of 0 would be the failure.
  ASSERT_EQ(output.exit_code, 2) << output.standard_error;
  const kelm::types::Value json = kelm::types::json_decode(output.standard_output);
  // A reference into `json`, which therefore has to be a named value that outlives it and the two
  // lambdas below.
  const auto& results = json.as_map();
  std::vector<std::string> ids;
  for (const auto& [id, value] : results) ids.push_back(id);
  // The order is part of the check: `check_status` comes first, then the checks as they were named
  // on the command line, then `summary`.
  EXPECT_EQ(ids, (std::vector<std::string>{"check_status", "kelm_failed_addons", "kelm_active_clients",
                                           "kelm_failed_clients", "vozarerid_config", "kelm_config", "deprecated_calls",
                                           "kelm_worker_capacity", "summary"}))
      << output.standard_output;
  auto message = [&](const std::string& id) { return results.at(id).as_map().at("message").as_string(); };
  auto status = [&](const std::string& id) { return results.at(id).as_map().at("check_status").as_string(); };
  // Each add-on name is followed by a space, so the message ends in one.
  EXPECT_EQ(message("kelm_failed_addons"), "Errors occurred while loading kelmconfd addons: broken ");
  EXPECT_EQ(status("kelm_active_clients"), "warning");
  EXPECT_EQ(message("kelm_failed_clients"), "Some clients have action results with the status failed.");
  // Run as root.
  EXPECT_EQ(status("vozarerid_config"), "error");
  EXPECT_EQ(message("kelm_config"), "1 issue(s) found.");
  EXPECT_EQ(results.at("kelm_config").as_map().at("upgrade_issue").as_string(), "4.3");
  EXPECT_EQ(message("deprecated_calls"), "1 issue(s) found.");
  // The 2 comes from `set_workers(2)` and the 1 from `new.test.local`. A count of 2 clients would
  // mean that the one from 2020 was taken as active.
  EXPECT_EQ(message("kelm_worker_capacity"), "There are enough workers (2) for the currently active clients (1).");
  // The overall status follows the worst result: `kelm_active_clients` only warns, but
  // `vozarerid_config` is an error.
  EXPECT_EQ(json.as_map().at("check_status").as_string(), "error");
}

TEST_F(HealthChecksCliTest, ProductChecks) {
  execute_sql("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('depot.test.local', 'KelmDepotserver')");
  execute_sql("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`) VALUES "
              "('firefox', '2.0', '1', 'LocalbootProduct')");
  // The row joins the depot and the product inserted just before, by the same id and versions, and
  // sets `locked`, the one finding this test wants.
  execute_sql("INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, `depotId`, "
              "`productType`, `locked`) VALUES ('firefox', '2.0', '1', 'depot.test.local', 'LocalbootProduct', 1)");

  const auto output = health_check({"--format", "json", "--clear-cache", "--checks", "products_on_clients",
                                    "locked_products"});
  // A locked product alone yields exit code 1, below the 2 that the other two tests expect.
  ASSERT_EQ(output.exit_code, 1) << output.standard_error;
  // Held by value and not by reference, because the decoded `Value` is a temporary that is gone
  // after this statement.
  const auto results = kelm::types::json_decode(output.standard_output).as_map();
  const auto& locked = results.at("locked_products").as_map();
  EXPECT_EQ(locked.at("message").as_string(), "1 issue(s) found.");
  // The message of the check only counts the issues. The depot is named in the partial result,
  // here the first of the list.
  const auto& partial = locked.at("partial_results").as_list().at(0).as_map();
  EXPECT_EQ(partial.at("message").as_string(), "Locked products found on depot: depot.test.local");
  // This test puts no product on a client, so there is nothing that could be out of date.
  EXPECT_EQ(results.at("products_on_clients").as_map().at("message").as_string(),
            "All products are up to date on all clients.");
}

TEST_F(HealthChecksCliTest, ChecksOfTheServicesBeside) {
  // Two clients share one hardware address, which is all that `unique_hardware_addresses` needs to
  // complain.
  execute_sql("INSERT INTO `HOST` (`hostId`, `type`, `hardwareAddress`) VALUES "
              "('a.test.local', 'KelmClient', 'aa:bb:cc:dd:ee:ff'), ('b.test.local', 'KelmClient', 'aa:bb:cc:dd:ee:ff')");
  const auto output = health_check({"--format", "json", "--clear-cache", "--checks", "mysql", "unique_hardware_addresses",
                                    "redis", "kelm_backup", "ldap_connection"});
  ASSERT_EQ(output.exit_code, 2) << output.standard_error;
  const auto results = kelm::types::json_decode(output.standard_output).as_map();
  auto message = [&](const std::string& id) { return results.at(id).as_map().at("message").as_string(); };
  EXPECT_EQ(message("mysql"), "No MySQL issues found.");
  EXPECT_EQ(message("unique_hardware_addresses"), "Some hardware addresses are not unique.");
  const auto& redis = results.at("redis").as_map();
  EXPECT_EQ(redis.at("partial_results").as_list().size(), 3u) << output.standard_output;
  // No backup was made on this installation.
  EXPECT_EQ(message("kelm_backup"), "The last successful backup was created more than 24 hours ago.");
  // `health_check` sets nothing for LDAP, and the check then reports that instead of trying a
  // connection.
  EXPECT_EQ(message("ldap_connection"), "LDAP authentication is not configured.");
}

}  // namespace
