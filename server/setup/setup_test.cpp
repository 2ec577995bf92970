/*
 * Checks the set-up run without changing the machine. Most cases take the real table from
 * `setup_steps()`, keep its conditions, skip keys and failure rules, and replace the step
 * functions with recorders, so the names that come back show what the table decided. The fixture
 * supplies a configuration under a temporary root and settings whose callbacks do nothing. The
 * depot wait runs on a clock that only its fake pause moves, and the Redis clean-up works on
 * prefixed keys with a fixed time.
 */
#include "server/setup/setup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/config/errors.hpp"
#include "server/redis/test_support.hpp"
#include "server/setup/redis_setup.hpp"

namespace vozarerid::setup {
namespace {

using Steps = std::vector<std::string>;

// Options of a process under a temporary system root, with the server role in the global
// configuration.
class SetupRunTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_ / "etc/kelm"); }

  // The returned reference lasts until the next call, which replaces both objects, so a `SetupRun`
  // must not be used after another `make`. `Config` receives a raw pointer to `global_`; `global_`
  // is therefore declared before `config_` and destroyed after it.
  config::Config& make(std::vector<std::string> args, const std::string& role = "configserver") {
    global_ = std::make_unique<kelm::config::KelmConfig>(false);
    global_->set("host", "id", kelm::types::Value("cs.example.org"));
    global_->set("host", "server-role", kelm::types::Value(role));
    config::ConfigSources sources;
    sources.args = std::move(args);
    sources.global = global_.get();
    // Reports every variable as unset, so that the environment of the test process cannot change
    // an option.
    sources.environment = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    config_ = std::make_unique<config::Config>(std::move(sources));
    return *config_;
  }

  // Every member set; the steps themselves are replaced where a test runs the table.
  static SetupSettings recording_settings() {
    // The null backend is enough as long as the backend step is replaced. `register_depot` answers
    // true, which stands for a registration that took place, and `sleep` returns at once.
    SetupSettings settings;
    settings.build_backend = []() -> std::shared_ptr<backend::Backend> { return nullptr; };
    settings.redis = std::make_shared<const redis::RedisAccess>(redis::RedisSettings{});
    settings.rights = std::make_shared<kelm::system::PermissionRegistry>();
    settings.clear_check_cache = [] {};
    settings.setup_ssl = [] { return false; };
    settings.setup_ssl_file_permissions = [] {};
    settings.setup_metric_downsampling = [] {};
    settings.test_depot_connection = [] {};
    settings.register_depot = [](bool, const std::optional<kelm::types::Map>&) { return true; };
    settings.restart = [] {};
    settings.sleep = [](std::chrono::seconds) {};
    return settings;
  }

  // The names of the steps that run, each step replaced by a recorder; the steps of `ending` end
  // the run as the special runs do.
  Steps steps_run(config::Config& config, bool explicit_run, const std::set<std::string>& ending = {}) {
    // `SetupRun` keeps a reference to the settings, so they need a name here and must outlive the
    // run.
    const SetupSettings settings = recording_settings();
    SetupRun run(config, settings, explicit_run);
    auto steps = setup_steps();
    for (auto& step : steps) {
      // Only the function is swapped; the condition and the skip keys stay those of the table and
      // are what the cases check. The name is copied because the step holds just a view.
      step.run = [name = std::string(step.name), ending](SetupRun&) {
        return ending.contains(name) ? StepResult::end_run : StepResult::go_on;
      };
    }
    return run_setup_steps(run, steps);
  }

  // The order of these members matters: the initializers run from top to bottom, and the root
  // guard needs the path of a directory that already exists.
  kelm::testing::TempDir root_;
  kelm::testing::ScopedSystemRoot root_guard_{root_.path().string()};
  kelm::testing::ScopedEnv cert_file_{"SSL_CERT_FILE", std::nullopt};
  std::unique_ptr<kelm::config::KelmConfig> global_;
  std::unique_ptr<config::Config> config_;
};

TEST_F(SetupRunTest, SkipSetupNamesTheSkippedSteps) {
  struct Case {
    std::vector<std::string> args;
    bool saml_skipped;
  };
  // "all" covers every step asked about, while another step's key such as "backend" leaves "saml"
  // alone.
  const std::vector<Case> cases = {
      {{}, false},
      {{"--skip-setup", "saml"}, true},
      {{"--skip-setup", "all"}, true},
      {{"--skip-setup", "backend"}, false},
  };
  for (const auto& c : cases) {
    // The first case has no arguments, so the message must not read `args[1]` there; in the others
    // that element is the skip key.
    EXPECT_EQ(skip_setup_step(make(c.args), "saml"), c.saml_skipped) << (c.args.empty() ? "" : c.args[1]);
  }
}

// The order, the conditions and the skip keys of the run.
TEST_F(SetupRunTest, StepsByRoleRunKindAndSkipKeys) {
  // A plain full run: the notice about skipped steps, the port step, the restart and the special
  // runs are absent because their conditions do not hold without the matching options.
  const Steps configserver = {"mysql",      "backend", "limits",  "users_and_groups", "systemd", "files",
                              "file_permissions", "log_files", "configs", "grafana", "redis", "metric_downsampling",
                              "ssl",        "samba",   "dhcpd",   "sudoers",          "saml",    "users"};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string role;
    bool explicit_run;
    std::set<std::string> ending;
    Steps expected;
  };
  // `ending` names the recorders that answer `end_run`. With both --configure-saml and
  // --register-depot, the SAML row comes first and ends the run, so the registration is never
  // reached. The key "users" leaves out both "users" and "users_and_groups", whereas "groups"
  // leaves out only the latter. A rename keeps "backend" and "configs" in the run even under
  // "all", since both have to see the new id.
  const std::vector<Case> cases = {
      {"an explicit run on a configuration server", {"setup"}, "configserver", true, {}, configserver},
      {"a daemon start leaves systemd out",
       {"start"},
       "configserver",
       false,
       {},
       {"mysql", "backend", "limits", "users_and_groups", "files", "file_permissions", "log_files", "configs", "grafana",
        "redis", "metric_downsampling", "ssl", "samba", "dhcpd", "sudoers", "saml", "users"}},
      {"skip all keeps the database and the notice",
       {"setup", "--skip-setup", "all"},
       "configserver",
       true,
       {},
       {"mysql", "skip_notice"}},
      {"skip all still lowers the port start for a port below 1024",
       {"setup", "--skip-setup", "all", "--port", "443"},
       "configserver",
       true,
       {},
       {"mysql", "skip_notice", "unprivileged_ports"}},
      {"ssl leaves the TLS step out",
       {"setup", "--skip-setup", "ssl", "users"},
       "configserver",
       true,
       {},
       {"mysql", "skip_notice", "backend", "limits", "systemd", "files", "file_permissions", "log_files", "configs",
        "grafana", "redis", "metric_downsampling", "samba", "dhcpd", "sudoers", "saml"}},
      {"kelm_ca alone keeps it; groups alone leaves the accounts out",
       {"setup", "--skip-setup", "kelm_ca", "groups"},
       "configserver",
       true,
       {},
       {"mysql", "skip_notice", "backend", "limits", "systemd", "files", "file_permissions", "log_files", "configs",
        "grafana", "redis", "metric_downsampling", "ssl", "samba", "dhcpd", "sudoers", "saml", "users"}},
      {"a depot server waits for its configuration server and has no database",
       {"start"},
       "depotserver",
       false,
       {},
       {"depot_connection", "backend", "limits", "users_and_groups", "files", "file_permissions", "log_files", "configs",
        "grafana", "redis", "ssl", "samba", "dhcpd", "sudoers", "saml"}},
      {"a rename runs the backend step despite its skip key and restarts",
       {"setup", "--rename-server", "new.example.org", "--skip-setup", "backend", "all"},
       "configserver",
       true,
       {},
       {"mysql", "skip_notice", "backend", "configs", "restart"}},
      {"configure-saml with register-depot only configures SAML",
       {"setup", "--configure-saml", "--register-depot"},
       "configserver",
       true,
       {"configure_saml"},
       {"configure_saml"}},
      {"a registration that took place goes on with the full run and restarts",
       {"setup", "--register-depot", "--skip-setup", "all"},
       "depotserver",
       true,
       {},
       {"register_depot", "depot_connection", "skip_notice", "restart"}},
      {"the depot user's password ends the run",
       {"setup", "--set-depot-user-password", "secret"},
       "configserver",
       true,
       {"set_depot_user_password"},
       {"set_depot_user_password"}},
      {"configure-mysql on a depot server ends after the database",
       {"setup", "--configure-mysql"},
       "depotserver",
       true,
       {"mysql"},
       {"depot_connection", "mysql"}},
  };
  for (const Case& c : cases) {
    // `make` runs anew for each case, so no option or role carries over from the case before.
    EXPECT_EQ(steps_run(make(c.args, c.role), c.explicit_run, c.ending), c.expected) << c.name;
  }
}

// Three rules are checked on one table: a failure in "grafana" is logged as a warning, one in
// "samba" as an error, and one in "limits" leaves the run. The first two are recorded before they
// throw, and the steps after them still run.
TEST_F(SetupRunTest, FailureRules) {
  const SetupSettings settings = recording_settings();
  auto steps = setup_steps();
  Steps ran;
  for (auto& step : steps) {
    step.run = [name = std::string(step.name), &ran](SetupRun&) {
      ran.push_back(name);
      if (name == "grafana" || name == "samba") throw std::runtime_error("boom");
      return StepResult::go_on;
    };
  }
  {
    // The inner scope ends this run and its log capture before the next `make` destroys the
    // configuration that the run refers to.
    SetupRun run(make({"setup", "--skip-setup", "backend"}), settings, true);
    kelm::testing::LogCapture log("vozarerid.setup");
    run_setup_steps(run, steps);
    EXPECT_TRUE(log.contains(kelm::logging::WARNING, "Failed to setup grafana: boom"));
    EXPECT_TRUE(log.contains(kelm::logging::ERROR, "Failed to setup samba: boom"));
    EXPECT_EQ(ran.back(), "users") << "the run went on to its end";
  }
  // A step that absorbs nothing leaves the run.
  for (auto& step : steps) {
    // The return type has to be written out: a lambda that only throws would deduce `void` and not
    // fit the step's function type. It replaces the recorder, so "limits" itself is not recorded.
    if (step.name == "limits") step.run = [](SetupRun&) -> StepResult { throw std::runtime_error("limits failed"); };
  }
  ran.clear();
  SetupRun run(make({"setup", "--skip-setup", "backend"}), settings, true);
  EXPECT_THROW(run_setup_steps(run, steps), std::runtime_error);
  // "backend" is left out by its key, which also brings in the notice; "limits" is next and
  // throws, so nothing later is recorded.
  EXPECT_EQ(ran, (Steps{"mysql", "skip_notice"}));
}

// The backend step: a configuration error leaves the run; any other failure is logged and leaves
// the default configs and the user migration out.
TEST_F(SetupRunTest, BackendFailures) {
  SetupSettings settings = recording_settings();
  auto steps = setup_steps();
  Steps ran;
  for (auto& step : steps) {
    // The backend step keeps its real function, so the exception from `build_backend` passes
    // through the step's own error handling; all other steps only record.
    if (step.name == "backend") continue;
    step.run = [name = std::string(step.name), &ran](SetupRun&) {
      ran.push_back(name);
      return StepResult::go_on;
    };
  }
  settings.build_backend = []() -> std::shared_ptr<backend::Backend> {
    throw config::ConfigurationError("Config server ID 'a' in database differs");
  };
  {
    SetupRun run(make({"start"}), settings, false);
    EXPECT_THROW(run_setup_steps(run, steps), config::ConfigurationError);
  }
  // The settings are changed between the runs, and the second `SetupRun` sees the new callback
  // because it refers to the same object.
  settings.build_backend = []() -> std::shared_ptr<backend::Backend> { throw std::runtime_error("no database"); };
  // The first run recorded "mysql" before it failed, so the list is emptied for the second.
  ran.clear();
  SetupRun run(make({"start"}), settings, false);
  kelm::testing::LogCapture log("vozarerid.setup");
  run_setup_steps(run, steps);
  EXPECT_TRUE(log.contains(kelm::logging::WARNING, "Failed to setup backend: no database"));
  EXPECT_FALSE(run.backend_available);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "configs"), 0);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "users"), 0);
  // "users" would be the last step of a daemon start on a configuration server; without a backend
  // the run ends one step earlier, at "saml".
  EXPECT_EQ(ran.back(), "saml");
}

TEST_F(SetupRunTest, SpecialRunOptions) {
  const SetupSettings settings = recording_settings();
  {
    SetupRun run(make({"setup", "--unattended", R"({"configserver": "cs", "password": "x"})"}), settings, true);
    ASSERT_TRUE(run.unattended.has_value());
    EXPECT_EQ(run.unattended->at("configserver"), kelm::types::Value("cs"));
  }
  // "[1]" parses as JSON but is no object, which gives the ValueError; "{" does not parse at all,
  // so only some exception is required there. Both are raised by the constructor, before a step
  // can run.
  EXPECT_THROW(SetupRun(make({"setup", "--unattended", "[1]"}), settings, true), kelm::exceptions::ValueError);
  EXPECT_THROW(SetupRun(make({"setup", "--unattended", "{"}), settings, true), std::exception);
  EXPECT_THROW(SetupRun(make({"setup", "--rename-server", "no_host_id"}), settings, true), std::exception);
  // The option without a value falls back to the id that `make` stored, which is the expected
  // "cs.example.org".
  SetupRun rename(make({"setup", "--rename-server"}), settings, true);
  EXPECT_EQ(rename.new_server_id, "cs.example.org") << "host.id of the global configuration";

  // Option admin-user makes the registration unattended, with only what the options give.
  std::optional<kelm::types::Map> handed;
  SetupSettings registering = recording_settings();
  registering.register_depot = [&](bool, const std::optional<kelm::types::Map>& unattended) {
    handed = unattended;
    // The false answer matters here: `run_setup_steps` below gets the real table, and a declined
    // registration ends the run at its first step. With true, the real steps after it would run on
    // the machine.
    return false;
  };
  SetupRun run(make({"setup", "--register-depot", "--admin-user", "adm", "--admin-password", "pw"}), registering, true);
  EXPECT_EQ(run_setup_steps(run, setup_steps()), (Steps{"register_depot"}));
  ASSERT_TRUE(handed.has_value());
  // The map holds just the two values given; no "configserver" entry is made up for the missing
  // one.
  EXPECT_EQ(*handed, (kelm::types::Map{{"username", "adm"}, {"password", "pw"}}));
}

TEST_F(SetupRunTest, MissingCollaboratorIsAConstructionError) {
  SetupSettings settings = recording_settings();
  settings.restart = {};
  try {
    // This calls the real `setup`, which stays harmless because the settings are checked before
    // the first step. The message must name the member that was emptied.
    setup(make({"setup"}), true, settings);
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Setup settings without restart");
  }
}

// The depot's wait for its configuration server on an injected clock.
TEST(DepotConnection, RetriesConnectionErrorsForTwelveHours) {
  std::chrono::steady_clock::time_point now{};
  int attempts = 0;
  int failing = 0;
  // Only the three members that the wait uses are set; the full settings check is not part of this
  // function.
  SetupSettings settings;
  settings.now = [&] { return now; };
  // The pause is the only thing that moves the clock, so the test takes no real time and the
  // number of attempts is exact.
  settings.sleep = [&](std::chrono::seconds pause) { now += pause; };
  settings.test_depot_connection = [&] {
    ++attempts;
    if (attempts <= failing) throw kelm::exceptions::KelmServiceTimeoutError("timed out");
  };

  // Attempts 1 to 3 throw and the fourth succeeds, which makes four calls in all and a last
  // warning that carries attempt 3.
  failing = 3;
  kelm::testing::LogCapture log("vozarerid.setup");
  test_depot_connection(settings);
  EXPECT_EQ(attempts, 4);
  EXPECT_TRUE(log.contains(kelm::logging::WARNING, "Kelm service timeout error: timed out (attempt 3, retry in 5 seconds)"));

  // The last error is raised once twelve hours have passed (here an hour per pause).
  attempts = 0;
  now = {};
  // More failures than the wait can reach, so it can only end by its time limit.
  failing = 1 << 30;
  settings.sleep = [&](std::chrono::seconds) { now += std::chrono::hours(1); };
  EXPECT_THROW(test_depot_connection(settings), kelm::exceptions::KelmServiceTimeoutError);
  // Attempt 1 happens at hour 0 and each pause adds an hour, so attempt 13 happens at hour 12.
  // That is exactly the 43200 seconds of the limit, and reaching it already counts as passed.
  EXPECT_EQ(attempts, 13);

  // Anything but a connection error leaves at once.
  attempts = 0;
  settings.test_depot_connection = [&] {
    ++attempts;
    throw kelm::exceptions::KelmServiceAuthenticationError("wrong password");
  };
  EXPECT_THROW(test_depot_connection(settings), kelm::exceptions::KelmServiceAuthenticationError);
  // A wrong password would not be cured by waiting, so the error comes through after a single
  // attempt.
  EXPECT_EQ(attempts, 1);
}

class RedisCleanup : public redis::testing::PrefixedRedisTest {};

TEST_F(RedisCleanup, ObsoleteKeysGoOthersStay) {
  auto client = redis::testing::test_client();
  const std::string p = prefix_ + ":";
  const std::string valid(32, 'a');
  // A fixed time, handed to `setup_redis` as well, keeps the ages below independent of the day on
  // which the test runs.
  const auto now = std::chrono::system_clock::from_time_t(2000000000);
  const auto stamp = [](std::chrono::system_clock::time_point time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(text);
  };
  // The session keys differ in one respect each: "abc" is too short, 32 times 'A' has the right
  // length but capital letters, and 32 times 'a' is kept. Of the log keys, only the one with the
  // name passed to `setup_redis` stays.
  for (const std::string& key : std::vector<std::string>{"stats:client:num_http_request", "session:abc", "session:" + valid,
                                "session:" + std::string(32, 'A'), "log:e2e", "log:other",
                                "stats:rpcs:deprecated:old:count", "stats:rpcs:deprecated:new:count",
                                "stats:rpcs:deprecated:lost:count"}) {
    client.command("SET", p + key, "1");
  }
  // "old" was last called 31 days before the fixed time and goes, "new" one day before and stays.
  // "lost" has a count but no last call, and goes too.
  client.command("SET", p + "stats:rpcs:deprecated:old:last_call", stamp(now - std::chrono::hours(24 * 31)));
  client.command("SET", p + "stats:rpcs:deprecated:new:last_call", stamp(now - std::chrono::hours(24)));
  client.command("SADD", p + "stats:rpcs:deprecated:methods", "old", "new", "lost");

  setup_redis(redis::testing::test_access(), "e2e", now);

  const auto exists = [&](const std::string& key) { return client.command("EXISTS", p + key).as_int() == 1; };
  for (const std::string& key : std::vector<std::string>{"stats:client:num_http_request", "session:abc", "session:" + std::string(32, 'A'),
                                "log:other", "stats:rpcs:deprecated:old:count", "stats:rpcs:deprecated:old:last_call",
                                "stats:rpcs:deprecated:lost:count"}) {
    EXPECT_FALSE(exists(key)) << key;
  }
  for (const std::string& key : std::vector<std::string>{"session:" + valid, "log:e2e", "stats:rpcs:deprecated:new:count",
                                "stats:rpcs:deprecated:new:last_call"}) {
    EXPECT_TRUE(exists(key)) << key;
  }
  // One member left, and that member being "new", shows that "old" and "lost" were taken out of
  // the set along with their keys.
  EXPECT_EQ(client.command("SCARD", p + "stats:rpcs:deprecated:methods").as_int(), 1);
  EXPECT_EQ(client.command("SISMEMBER", p + "stats:rpcs:deprecated:methods", "new").as_int(), 1);
}

}  // namespace
}  // namespace vozarerid::setup
