/*
 * Drives the configuration and user checks against controlled input and compares status, message
 * text and details exactly. ConfigCheckSettings owns the options, the global configuration and an
 * ACL file; a test changes these and hands a view of them to a check, which reads them when it
 * runs. Two tests go through run() and therefore need Redis and their own key prefix, while the
 * others call check() directly. The management config test adds a backend over a test database,
 * and the system user tests replace getent, id and nsswitch.conf with stubs. The group membership
 * test and the run-as user test read the real users and groups of the machine.
 */
#include "server/check/config/config_checks.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/config/kelm_config.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/configs/configs.hpp"
#include "server/config/option_values.hpp"
#include "server/redis/test_support.hpp"
#include "server/utils/system_programs_testing.hpp"

namespace vozarerid::check::config_checks {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Options and global configuration of a run, without Redis or database (the checks run directly,
// not from the cache).
class ConfigCheckSettings {
 public:
  // The starting ACL gives `.*` the right `all`, which yields no finding. The file-admin group is
  // "root", the primary group of the starting run-as user root, so that pair has no finding
  // either.
  ConfigCheckSettings() {
    kelm::testing::write_file(dir_.path() / "acl.conf", ".*: all\n");
    global.set("groups", "fileadmingroup", "root");
    global.set("groups", "admingroup", "adm");
  }
  // The result refers back to this fixture, which must outlive it. The options callable copies
  // `options` at each call and `global` is passed by address, so a change made after settings()
  // still reaches a CheckSettings built earlier. VozareridConfigRollsUp relies on this when it
  // alters log levels between two runs with one settings object.
  CheckSettings settings() {
    return CheckSettings{.redis = redis::RedisAccess({}),
                         .options = [this] { return std::make_shared<const config::OptionValues>(options); },
                         .global = &global};
  }
  void acl(const std::string& text) { kelm::testing::write_file(dir_.path() / "acl.conf", text); }

  // Must stay the first member: members are initialised in order of declaration, and both
  // `options` and `global` take paths from this directory in their initialisers.
  kelm::testing::TempDir dir_;
  // The run-as user root alone makes the run_as_user part of the configuration check an error, so
  // a test that wants a roll-up without findings has to set another user first. Null for
  // debug_options and profiler means that none are set.
  config::OptionValues options{Map{{"run_as_user", "root"},
                                   {"debug_options", Value()},
                                   {"profiler", Value()},
                                   {"acl_file", (dir_.path() / "acl.conf").string()},
                                   {"log_level_stderr", 4},
                                   {"log_level_file", 4},
                                   {"log_level", 5},
                                   {"workers", 1}}};
  kelm::config::KelmConfig global{false, dir_.path() / "kelm.conf"};
};

// Uses EXPECT, not ASSERT, so a loop over cases goes on after a mismatch. A wrong status also
// prints the actual message, which shows which finding was reported instead.
void expect_outcome(const CheckResult& result, CheckStatus status, const std::string& message) {
  EXPECT_EQ(result.check_status, status) << result.message;
  EXPECT_EQ(result.message, message);
}

// Compares the full id, parent prefix included, as in "vozarerid_config:profiler". ADD_FAILURE
// marks the test as failed but doesn't end it; the null that follows goes to the caller.
std::shared_ptr<Check> partial(const std::shared_ptr<Check>& parent, const std::string& id) {
  for (const auto& check : parent->partial_checks) {
    if (check->id == id) return check;
  }
  ADD_FAILURE() << "no partial check " << id;
  return nullptr;
}

TEST(ConfigChecksTest, LogLevelsOfTheOptions) {
  struct Case {
    std::int64_t level;
    CheckStatus status;
    std::string message;
  };
  // Covers both sides of each threshold: 6 is still ok, 7 is a warning, and 8 and 9 are errors.
  const std::vector<Case> cases = {
      {0, CheckStatus::ok, "Log level setting 'log-level-stderr=NONE' is suitable for productive use."},
      {6, CheckStatus::ok, "Log level setting 'log-level-stderr=INFO' is suitable for productive use."},
      {7, CheckStatus::warning, "Log level setting 'log-level-stderr=DEBUG' is to high for productive use."},
      {8, CheckStatus::error, "Log level setting 'log-level-stderr=TRACE' is much to high for productive use."},
      {9, CheckStatus::error, "Log level setting 'log-level-stderr=SECRET' is much to high for productive use."},
  };
  ConfigCheckSettings fixture;
  // The parent is a temporary that is released at the end of this statement; the returned
  // shared_ptr keeps the partial check alive on its own.
  const auto check = partial(make_vozarerid_config_check(), "vozarerid_config:log-level-stderr");
  EXPECT_EQ(check->name, "Config log-level-stderr");
  for (const auto& c : cases) {
    // The option key is written with underscores, while the check's id, message and details use
    // hyphens.
    fixture.options.set("log_level_stderr", c.level);
    const CheckResult result = check->check(fixture.settings());
    expect_outcome(result, c.status, c.message);
    // The message shows the level's name, but the details keep the number: level 7 gives "DEBUG"
    // in the text and 7 here.
    EXPECT_EQ(result.details, (Map{{"config", "log-level-stderr"}, {"value", c.level}}));
  }
}

TEST(ConfigChecksTest, DebugOptionsProfilerAndRunAsRoot) {
  ConfigCheckSettings fixture;
  const auto config = make_vozarerid_config_check();
  std::vector<std::string> ids;
  for (const auto& check : config->partial_checks) ids.push_back(check->id);
  // Compared as a vector, so the order of the partial checks is fixed along with their ids. A new
  // partial check has to be added here at its position.
  EXPECT_EQ(ids, (std::vector<std::string>{"vozarerid_config:debug_options", "vozarerid_config:profiler",
                                           "vozarerid_config:acl_self_for_all", "vozarerid_config:run_as_user",
                                           "vozarerid_config:log-level-stderr", "vozarerid_config:log-level-file",
                                           "vozarerid_config:log-level"}));
  const auto debug = partial(config, "vozarerid_config:debug_options");
  const auto profiler = partial(config, "vozarerid_config:profiler");
  const auto root = partial(config, "vozarerid_config:run_as_user");
  expect_outcome(debug->check(fixture.settings()), CheckStatus::ok, "No debug options are set.");
  expect_outcome(profiler->check(fixture.settings()), CheckStatus::ok, "Profiler is not enabled.");
  expect_outcome(root->check(fixture.settings()), CheckStatus::error, "The kelmconfd process is run as user root.");

  // The same three check objects are used again after this change, so they must take the options
  // from the settings at each check and not keep what they saw before.
  fixture.options.set("debug_options", List{Value("rpc-log"), Value("asyncio")});
  fixture.options.set("profiler", List{Value("yappi")});
  fixture.options.set("run_as_user", "vozarerid");
  const CheckResult result = debug->check(fixture.settings());
  expect_outcome(result, CheckStatus::error, "The following debug options are set: rpc-log, asyncio.");
  // The config name in the details has a hyphen, although the id of the same check is
  // "vozarerid_config:debug_options". The value stays a list; only the message joins it to
  // "rpc-log, asyncio".
  EXPECT_EQ(result.details,
            (Map{{"config", "debug-options"}, {"value", List{Value("rpc-log"), Value("asyncio")}}}));
  expect_outcome(profiler->check(fixture.settings()), CheckStatus::error, "Profiler is enabled.");
  expect_outcome(root->check(fixture.settings()), CheckStatus::ok, "No issues found with user 'vozarerid'.");
}

TEST(ConfigChecksTest, AclSelfForAll) {
  struct Case {
    std::string acl;
    CheckStatus status;
    std::string message;
  };
  // Only `self` granted to the catch-all `.*` is an error, also when it comes second after
  // `sys_group(admin)`. With `host_.*` it is fine, because that pattern covers only some methods.
  const std::vector<Case> cases = {
      {".*: self\n", CheckStatus::error, "'self' is not allowed for '.*'."},
      {"host_.*: self\n.*: all\n", CheckStatus::ok, "No issues found with ACL."},
      {".*: sys_group(admin); self\n", CheckStatus::error, "'self' is not allowed for '.*'."},
      {".*: all\n", CheckStatus::ok, "No issues found with ACL."},
  };
  ConfigCheckSettings fixture;
  const auto check = partial(make_vozarerid_config_check(), "vozarerid_config:acl_self_for_all");
  EXPECT_FALSE(check->depot_check);
  for (const auto& c : cases) {
    fixture.acl(c.acl);
    expect_outcome(check->check(fixture.settings()), c.status, c.message);
  }
  // An ACL file that can't be read has to end in an error result, not in an exception that leaves
  // check(). Only the status is compared, not the text.
  fixture.options.set("acl_file", (fixture.dir_.path() / "missing.conf").string());
  EXPECT_EQ(check->check(fixture.settings()).check_status, CheckStatus::error);
}

// The run-as user's groups, with users and groups of the machine.
TEST(ConfigChecksTest, GroupMembership) {
  ConfigCheckSettings fixture;
  struct Case {
    std::string user;
    std::string group;
    CheckStatus status;
    std::string message;
    bool primary;
  };
  // Expects a machine where root's primary group is "root" and where "nogroup" exists without root
  // in it. The last two cases tell an unknown group from a known one that lacks the user.
  std::vector<Case> cases = {
      {"root", "root", CheckStatus::ok, "User 'root' is a member of group 'root' (primary)", true},
      {"root", "no-such-group-x1", CheckStatus::error, "Group 'no-such-group-x1' not found.", false},
      {"root", "nogroup", CheckStatus::error, "User 'root' is not a member of group 'nogroup'.", false},
  };
  // A supplementary member: of the file-admin group a warning, of any other group fine.
  if (const group* ssl = ::getgrnam("ssl-cert"); ssl && ssl->gr_mem[0] != nullptr) {
    // Copied at once, because getgrnam() returns static storage that a later group lookup may
    // overwrite. The case below expects this member to have a different primary group.
    const std::string member = ssl->gr_mem[0];
    // Stays set for the whole loop, so the root cases also run with "ssl-cert" as file-admin
    // group. This setting is what turns plain supplementary membership into a warning.
    fixture.global.set("groups", "fileadmingroup", "ssl-cert");
    cases.push_back({member, "ssl-cert", CheckStatus::warning,
                     "Group 'ssl-cert' is not the primary group of user '" + member + "'.", false});
  }
  for (const auto& c : cases) {
    fixture.options.set("run_as_user", c.user);
    auto shared = std::make_shared<GroupMembershipCheck>(c.user, c.group);
    EXPECT_EQ(shared->id, "run_as_user:group_membership:" + c.group);
    EXPECT_EQ(shared->name, "Group membership of user '" + c.user + "' in group '" + c.group + "'");
    const CheckResult result = shared->check(fixture.settings());
    expect_outcome(result, c.status, c.message);
    // The details are complete even when the check fails early: for the unknown group, `primary`
    // is still present and false.
    EXPECT_EQ(result.details, (Map{{"user", c.user}, {"group", c.group}, {"primary", c.primary}}));
  }
  fixture.global.set("groups", "fileadmingroup", "adm");
  fixture.options.set("run_as_user", "no-such-user-x1");
  // The failed user lookup must come back as an error result that carries the lookup's own
  // message.
  const CheckResult missing = std::make_shared<GroupMembershipCheck>("no-such-user-x1", "root")->check(fixture.settings());
  expect_outcome(missing, CheckStatus::error, "getpwnam(): name not found: 'no-such-user-x1'");
}

// The partial results: home directory, file-admin group, "shadow", admin group; a second run adds
// nothing.
TEST(ConfigChecksTest, RunAsUserPartialChecks) {
  REQUIRE_REDIS();
  // The cache keys are placed under this prefix, so that delete_test_keys() at the end can remove
  // what the runs stored.
  const std::string prefix = redis::testing::use_test_server();
  ConfigCheckSettings fixture;
  CheckSettings settings = fixture.settings();
  settings.redis = redis::testing::test_access();
  settings.cache_key_base = prefix + ":checkcache";
  // The settings are needed already here, because the file-admin group becomes part of a partial
  // check's id: "root" from the fixture gives "run_as_user:group_membership:root".
  const auto check = make_run_as_user_check(settings);
  EXPECT_TRUE(check->depot_check);
  // The second pass uses the same check object and must again give four results; partial checks
  // added anew at each run would give more.
  for (int run = 0; run < 2; ++run) {
    const CheckResult result = check->run(settings, true);
    std::vector<std::string> ids;
    for (const auto& partial_result : result.partial_results) ids.push_back(partial_result.check->id);
    EXPECT_EQ(ids, (std::vector<std::string>{"home_directory", "run_as_user:group_membership:root",
                                             "run_as_user:group_membership:shadow",
                                             "run_as_user:group_membership:adm"}));
    // ASSERT, because the lines below index into the list and would read past its end if it were
    // shorter.
    ASSERT_EQ(result.partial_results.size(), 4u);
    const CheckResult& home = result.partial_results[0];
    EXPECT_EQ(home.check->name, "Home directory of user 'root'");
    // The expected path comes from the machine's user database and is copied out of getpwnam()'s
    // static storage before another lookup can change it.
    const std::string root_home = ::getpwnam("root")->pw_dir;
    // Root's home differs from the fixed daemon home "/var/lib/vozarerid/home", which is a warning
    // and not an error.
    expect_outcome(home, CheckStatus::warning, "Home directory of user 'root' is " + root_home);
    EXPECT_EQ(home.details, (Map{{"user", "root"}, {"home_directory", root_home}}));
    EXPECT_EQ(result.partial_results[1].check_status, CheckStatus::ok);
  }
  redis::testing::delete_test_keys(prefix);
}

// The parent reports the count of partial results that are not ok.
TEST(ConfigChecksTest, VozareridConfigRollsUp) {
  REQUIRE_REDIS();
  const std::string prefix = redis::testing::use_test_server();
  ConfigCheckSettings fixture;
  // Takes away the error for root, which would otherwise raise the count below to 3.
  fixture.options.set("run_as_user", "vozarerid");
  fixture.options.set("log_level_stderr", 7);
  fixture.options.set("log_level", 9);
  CheckSettings settings = fixture.settings();
  settings.redis = redis::testing::test_access();
  settings.cache_key_base = prefix + ":checkcache";
  const CheckResult result = make_vozarerid_config_check()->run(settings, true);
  // Level 7 gives one warning and level 9 one error, so two partial results are not ok, and the
  // parent takes the worse of the two states.
  expect_outcome(result, CheckStatus::error, "2 issue(s) found.");
  fixture.options.set("log_level_stderr", 4);
  fixture.options.set("log_level", 4);
  // Runs with the same settings object and cache keys as before, so the result must follow the
  // changed options and not repeat the stored outcome.
  expect_outcome(make_vozarerid_config_check()->run(settings, true), CheckStatus::ok,
                 "No issues found in the configuration.");
  redis::testing::delete_test_keys(prefix);
}

// Runs the management config check through a backend that has only the config methods registered,
// with rows written straight into the test database.
class KelmConfigCheckTest : public backend::rpc::testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip in the base SetUp() only returns from that function, so this one would go on and
    // build a backend without the database unless it stops here.
    if (IsSkipped()) return;
    make_backend({&backend::rpc::register_config_methods});
  }
  CheckSettings settings() {
    CheckSettings settings = fixture_.settings();
    // The backend is fetched when a check asks for it and handed out by reference; it belongs to
    // the test fixture, which must outlive the settings.
    settings.backend = [this]() -> backend::rpc::BackendProtocol& { return backend(); };
    return settings;
  }
  ConfigCheckSettings fixture_;
};

TEST_F(KelmConfigCheckTest, VerifyServerCertDefault) {
  const auto check = partial(make_kelm_config_check(), "kelm_config:kelmclientd.global.verify_server_cert");
  EXPECT_EQ(check->name, "Config kelmclientd.global.verify_server_cert");
  // No row exists yet, which is a state of its own: an error with a null value in the details, and
  // the upgrade issue set as for a deviating value.
  CheckResult missing = check->check(settings());
  expect_outcome(missing, CheckStatus::error, "Configuration kelmclientd.global.verify_server_cert does not exist.");
  EXPECT_EQ(missing.upgrade_issue, "4.3");
  EXPECT_EQ(missing.details, (Map{{"value", Value()}}));

  // Stores '0' as the default row and '1' as the other one. The effective value is therefore
  // [False], while the check expects [True].
  execute("INSERT INTO `CONFIG` (`configId`, `type`) VALUES ('kelmclientd.global.verify_server_cert', 'BoolConfig')");
  execute("INSERT INTO `CONFIG_VALUE` (`configId`, `value`, `isDefault`) VALUES "
          "('kelmclientd.global.verify_server_cert', '0', 1), ('kelmclientd.global.verify_server_cert', '1', 0)");
  const CheckResult deviating = check->check(settings());
  expect_outcome(deviating, CheckStatus::warning,
                 "Configuration kelmclientd.global.verify_server_cert is set to [False] - default is [True].");
  EXPECT_EQ(deviating.upgrade_issue, "4.3");
  EXPECT_EQ(deviating.details, (Map{{"value", List{Value(false)}}}));

  // Swaps the flag on both rows, since 1 - 1 = 0 and 1 - 0 = 1. Now '1' is the default row, the
  // value matches, and the upgrade issue has to be gone.
  execute("UPDATE `CONFIG_VALUE` SET `isDefault` = 1 - `isDefault`");
  const CheckResult fine = check->check(settings());
  expect_outcome(fine, CheckStatus::ok, "Configuration kelmclientd.global.verify_server_cert is set to default.");
  EXPECT_EQ(fine.upgrade_issue, std::nullopt);
}

// The user checks over the name-service answers of stub programs.
class KelmUserCheckTest : public ::testing::Test {
 protected:
  // `getent passwd --service <service> <user>` prints the line of `<service>.out` of the stubs.
  void passwd(const std::string& nsswitch, const std::map<std::string, std::string>& lines) {
    // The services named here are the ones a user can be looked up in; a service without an entry
    // in `lines` answers that the user is unknown.
    system_.system_file("/etc/nsswitch.conf", "passwd: " + nsswitch + "\n");
    const std::string stubs = system_.root() + "/stubs";
    // In `getent passwd --service sss wexfold` the third argument is "sss", so the stub prints
    // passwd-sss.out. It ignores the user name, so any user gets the same line. Exit code 2 is
    // what the real getent returns for a key that isn't found.
    kelm::testing::write_program(stubs + "/getent",
                                 "f=\"$(dirname \"$0\")/passwd-$3.out\"\n[ -f \"$f\" ] && cat \"$f\" && exit 0\nexit 2");
    // Files of an earlier call are not removed here; a test that calls this repeatedly has to
    // delete them itself.
    for (const auto& [service, line] : lines) kelm::testing::write_file(stubs + "/passwd-" + service + ".out", line + "\n");
  }
  CheckResult run(const std::string& user, bool login_allowed, bool must_own_home) {
    return std::make_shared<KelmUserCheck>(user, login_allowed, must_own_home)->check(fixture_.settings());
  }

  utils::testing::StubSystem system_;
  ConfigCheckSettings fixture_;
};

TEST_F(KelmUserCheckTest, FindingsOfOneUser) {
  // The stub root is created by the test process and so belongs to its effective uid. A passwd
  // line with this uid owns its home, and one with 4242 is meant not to.
  const std::string uid = std::to_string(::geteuid());
  const std::string home = system_.root();
  struct Case {
    std::string nsswitch;
    std::map<std::string, std::string> lines;
    bool login_allowed;
    bool must_own_home;
    CheckStatus status;
    std::string message;
  };
  // The lines follow the passwd format, with the uid third, the home sixth and the shell last.
  // Cases differ in one point where possible: /bin/bash is a warning only without login_allowed,
  // and a foreign owner of the home is an error only with must_own_home, yet a home that doesn't
  // exist is an error even without it. With two services, equal uids give a warning and different
  // ones an error. In the last case only "files" knows the user, and the presence of "sss" in
  // nsswitch.conf is enough for a warning.
  const std::vector<Case> cases = {
      {"files", {{"files", "wexfold:x:" + uid + ":0::" + home + ":/bin/false"}}, false, true, CheckStatus::ok,
       "KELM user 'wexfold' does exist and is configured correctly."},
      {"files", {{"files", "wexfold:x:" + uid + ":0::" + home + ":/bin/bash"}}, false, false, CheckStatus::warning,
       "KELM user 'wexfold' has a login shell configured: /bin/bash"},
      {"files", {{"files", "wexfold:x:" + uid + ":0::" + home + ":/bin/bash"}}, true, false, CheckStatus::ok,
       "KELM user 'wexfold' does exist and is configured correctly."},
      {"files", {{"files", "wexfold:x:4242:0::" + home + ":/bin/false"}}, false, true, CheckStatus::error,
       "KELM user 'wexfold' has a home directory '" + home + "' not owned by the user (uid: " + uid + " != 4242)"},
      {"files", {{"files", "wexfold:x:4242:0::" + home + ":/bin/false"}}, false, false, CheckStatus::ok,
       "KELM user 'wexfold' does exist and is configured correctly."},
      {"files", {{"files", "wexfold:x:4242:0::" + home + "/gone:/bin/false"}}, false, false, CheckStatus::error,
       "KELM user 'wexfold' has a non existing home directory configured: '" + home + "/gone'"},
      {"files sss",
       {{"files", "wexfold:x:" + uid + ":0::" + home + ":/bin/false"},
        {"sss", "wexfold:x:" + uid + ":0::" + home + ":/bin/false"}},
       false, true, CheckStatus::warning,
       "KELM user 'wexfold' found multiple times with the same ID: " + uid + " == " + uid},
      {"files sss",
       {{"files", "wexfold:x:" + uid + ":0::" + home + ":/bin/false"}, {"sss", "wexfold:x:5000:0::" + home + ":/bin/false"}},
       false, true, CheckStatus::error, "KELM user 'wexfold' with different UIDs found: " + uid + " != 5000"},
      {"files systemd sss", {{"files", "wexfold:x:" + uid + ":0::" + home + ":/bin/false"}}, false, true,
       CheckStatus::warning,
       "KELM user 'wexfold' (uid: " + uid + ") is a local system user (service: 'files'), but found a domain service "
       "in /etc/nsswitch.conf (passwd services: ['files', 'systemd', 'sss']). Please check if this is intended."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    for (const auto& service : {"files", "sss", "systemd"}) {
      // Without this, an "sss" line left from an earlier case would make the user appear twice in
      // the next one. remove() just returns false when the file isn't there.
      std::filesystem::remove(system_.root() + "/stubs/passwd-" + service + ".out");
    }
    passwd(c.nsswitch, c.lines);
    expect_outcome(run("wexfold", c.login_allowed, c.must_own_home), c.status, c.message);
  }
  // Works on what the last case left behind, with the user known to "files" only. Home and service
  // are recorded although that setup gives a warning.
  const CheckResult details = run("wexfold", false, false);
  EXPECT_EQ(details.details.at("home").as_string(), home);
  EXPECT_EQ(details.details.at("service").as_string(), "files");
}

TEST_F(KelmUserCheckTest, MissingUser) {
  // Here the stubbed `id` fails, and neither nsswitch.conf nor getent is prepared, so the result
  // can't come from a passwd line.
  system_.exit_code("id", 1);
  expect_outcome(run("wexfold", false, false), CheckStatus::error, "KELM user 'wexfold' does not exist.");
}

TEST_F(KelmUserCheckTest, UsersOfTheGroup) {
  // Without lines, getent finds no user in any service. This test is about which users get a check
  // and with which flags.
  passwd("files", {});
  fixture_.options.set("run_as_user", "vozarerid");
  fixture_.global.set("depot_user", "username", "wexfold");
  const auto users = make_kelm_users_check();
  EXPECT_TRUE(users->depot_check);
  CheckSettings settings = fixture_.settings();
  // make_kelm_users_check() takes no settings, so the user names become known only in check(),
  // which has to fill the partial checks. Calling it twice must leave two of them, not four.
  for (int run = 0; run < 2; ++run) expect_outcome(users->check(settings), CheckStatus::ok, "No problems found with KELM users.");
  ASSERT_EQ(users->partial_checks.size(), 2u);
  // The cast to a reference throws if the partial check has another type. The depot user comes
  // first and the run-as user second.
  const auto& depot = dynamic_cast<const KelmUserCheck&>(*users->partial_checks[0]);
  const auto& daemon = dynamic_cast<const KelmUserCheck&>(*users->partial_checks[1]);
  EXPECT_EQ(depot.id, "kelm_user:wexfold");
  EXPECT_EQ(depot.name, "KELM User: wexfold");
  EXPECT_EQ(depot.description, "Check KELM user 'wexfold'.");
  EXPECT_FALSE(depot.login_allowed);
  EXPECT_FALSE(depot.must_own_home);
  EXPECT_EQ(daemon.id, "kelm_user:vozarerid");
  EXPECT_TRUE(daemon.login_allowed);
  EXPECT_TRUE(daemon.must_own_home);

  // One name now fills both roles, and a single check has to suit both by taking the more lenient
  // value of each flag. Login is allowed because the daemon's user may log in, and owning the home
  // is not required because the depot user needn't.
  fixture_.options.set("run_as_user", "wexfold");
  const auto same = make_kelm_users_check();
  (void)same->check(fixture_.settings());
  ASSERT_EQ(same->partial_checks.size(), 1u);
  const auto& both = dynamic_cast<const KelmUserCheck&>(*same->partial_checks[0]);
  EXPECT_TRUE(both.login_allowed);
  EXPECT_FALSE(both.must_own_home);
}

}  // namespace
}  // namespace vozarerid::check::config_checks
