// The `health-check` sub-command run as a process over fixture checks: every output format and
// exit code.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/system/process.hpp"
#include "common/system/subprocess_environment.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/json.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::check {
namespace {

// Each run starts a new process; what one run leaves for the next lies outside it, in Redis under
// prefix_ and in dir_, and that is how a later run can find cached results.
class HealthCheckCommandTest : public redis::testing::PrefixedRedisTest {
 protected:
  // The fixture program with the test's Redis, key prefix and cache, its configuration files in
  // the scratch directory and no other option variables.
  kelm::system::ProcessOutput run(const std::vector<std::string>& args, const std::string& role = "configserver") {
    kelm::system::Environment env;
    for (const auto& [name, value] : kelm::system::current_environment()) {
      // Inherited VOZARERID_ variables are dropped before the test sets its own, since one
      // exported in the developer's shell could change the options and so the expected output;
      // others, such as PATH, pass through.
      if (!name.starts_with("VOZARERID_")) env[name] = value;
    }
    env["VOZARERID_CONFIG_FILE"] = (dir_.path() / "vozarerid.conf").string();
    env["VOZARERID_KELM_CONFIG"] = (dir_.path() / "kelm.conf").string();
    env["VOZARERID_REDIS_INTERNAL_URL"] = redis::testing::redis_url();
    env["VOZARERID_REDIS_PREFIX"] = prefix_;
    // The cache lies under the same prefix, so the runs within one test share it. A later table
    // row may be answered from results an earlier row stored, and its expected text must hold
    // either way.
    env["VOZARERID_TEST_CHECK_CACHE"] = prefix_ + ":checkcache";
    env["VOZARERID_TEST_SERVER_ROLE"] = role;
    kelm::system::ProcessOptions options;
    options.args = {VOZARERID_CHECK_FIXTURE};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = std::move(env);
    options.stdin_mode = kelm::system::Stdio::null;
    // The two streams are captured apart: standard output is compared exactly, while standard
    // error only explains an unexpected exit code.
    options.stdout_mode = kelm::system::Stdio::pipe;
    options.stderr_mode = kelm::system::Stdio::pipe;
    kelm::system::Popen process(std::move(options));
    return process.communicate({}, kelm::system::Seconds(120));
  }

  kelm::testing::TempDir dir_;
};

// Expected blocks as they appear without styles, since standard output is a pipe here. Each holds
// a header line, a message line and the blank line that separates it from what follows, so blocks
// can be joined in output order.
const std::string kOk = "\u25cf OK Check [ok_check]: OK\n   \u2794 All fine\n\n";
const std::string kWarning = "\u25cf Warning Check [warning_check]: WARNING\n   \u2794 1 issue(s) found.\n\n";
const std::string kError = "\u25cf Error Check [error_check]: ERROR\n   \u2794 Broken\n\n";
const std::string kNoChecks = "Error: No valid checks selected. Please check your configuration.\n";

// Runs that execute checks exit with the worst counted status: 0 ok, 1 warning, 2 error. With an
// empty selection the console and --list end with 1, the monitoring formats with 0 and no output.
// With --upgrade-check the shown and the counted status can differ: warning_check is displayed as
// ERROR for its one affected part yet still adds to the warnings.
TEST_F(HealthCheckCommandTest, ConsoleOutputAndExitCodes) {
  const struct {
    std::string label;
    std::vector<std::string> args;
    int exit_code;
    std::string output;
    // Rows that leave this out run as configserver; the depotserver row expects ok_check alone
    // although it selects no checks by option.
    std::string role = "configserver";
  } rows[] = {
      {"ok", {"--checks", "ok_check"}, 0, kOk + "OK: Check completed with 0 errors and 0 warnings.\n"},
      {"warning", {"--checks", "ok_check", "warning_check"}, 1,
       kOk + kWarning + "WARNING: Check completed with 0 errors and 1 warnings.\n"},
      {"error", {}, 2, kOk + kWarning + kError + "ERROR: Check completed with 1 errors and 1 warnings.\n"},
      {"depot server", {}, 0, kOk + "OK: Check completed with 0 errors and 0 warnings.\n", "depotserver"},
      {"no check selected", {"--checks", "nothing"}, 1, kNoChecks},
      {"detailed", {"--detailed", "--checks", "warning_check"}, 1,
       "\u25cf Warning Check [warning_check]: WARNING\n   \u2794 1 issue(s) found.\n     checked: 2\n\n"
       "   OK - first part fine\n"
       "   WARNING - second part\n"
       "             needs care\n"
       "             size: large\n\n"
       "WARNING: Check completed with 0 errors and 1 warnings.\n"},
      {"detailed, with a detail that looks like styles", {"--detailed", "--checks", "error_check"}, 2,
       "\u25cf Error Check [error_check]: ERROR\n   \u2794 Broken\n     where: [red]disk[/red]\n\n"
       "ERROR: Check completed with 1 errors and 0 warnings.\n"},
      {"every upgrade issue; a result without one is hidden and counts as ok", {"--upgrade-check"}, 2,
       "\u25cf Warning Check [warning_check]: ERROR\n   \u2794 1 upgrade issues\n\n"
       "\u25cf Error Check [error_check]: ERROR\n   \u2794 1 upgrade issue\n\n"
       "ERROR: Check completed with 1 errors and 1 warnings.\n"},
      {"an issue above the target is hidden but counts", {"--upgrade-check", "4.3", "--checks", "warning_check"}, 1,
       "WARNING: Check completed with 0 errors and 1 warnings.\n"},
      {"an issue above the target, detailed", {"--upgrade-check", "4.3", "--detailed", "--checks", "ok_check"}, 0,
       "\u25cf OK Check [ok_check]: OK\n   \u2794 No upgrade issues\n\nOK: Check completed with 0 errors and 0 warnings.\n"},
      {"list", {"--list", "--skip-checks", "error_check"}, 0,
       "ok_check: active\nwarning_check: active\nerror_check: inactive\n"},
      {"detailed list", {"--list", "--detailed", "--checks", "warning_check"}, 0,
       "OK Check [ok_check]: inactive\n  OK Check\n\nWarning Check [warning_check]: active\n  Warns about\n"
       "  its second part.\n\nError Check [error_check]: inactive\n  Error Check\n\n"},
      {"list without a registered check", {"--list", "--checks", "x", "y"}, 1,
       kNoChecks + "Configured checks: x, y\nAvailable checks:\nok_check\nwarning_check\nerror_check\n"},
      {"list with every check skipped", {"--list", "--skip-checks", "ok_check", "warning_check", "error_check"}, 1,
       kNoChecks + "Configured checks: \nAvailable checks:\nok_check\nwarning_check\nerror_check\n"},
      {"nagios", {"--format", "nagios"}, 2,
       "OK: OK Check: All fine\\n\n"
       "WARNING: Warning Check: 1 issue(s) found.\\nchecked: 2\\n\\nOK - first part fine\\nWARNING - second part "
       "needs care\\n\u00a0\u00a0\u00a0size: large\\n\\n\n"
       "CRITICAL: Error Check: Broken\\nwhere: [red]disk[/red]\\n\n"},
      {"checkmk ignores --list", {"--format", "checkmk", "--list", "--checks", "ok_check", "error_check"}, 2,
       "0 'KELM: OK Check' - All fine\\n\n2 'KELM: Error Check' - Broken\\nwhere: [red]disk[/red]\\n\n"},
      {"zabbix", {"--format", "zabbix", "--checks", "ok_check"}, 0, "OK: OK Check: All fine\n\n"},
      {"monitoring without checks", {"--format", "nagios", "--checks", "nothing"}, 0, ""},
  };
  for (const auto& row : rows) {
    // The label names the failing row, and since the EXPECT macros do not stop the test, the
    // remaining rows still run after a mismatch.
    SCOPED_TRACE(row.label);
    const auto output = run(row.args, row.role);
    EXPECT_EQ(output.exit_code, row.exit_code) << output.standard_error;
    EXPECT_EQ(output.standard_output, row.output);
  }
}

// The order of the runs matters. The manual comes first and runs no check, so the first JSON run
// still meets an empty cache and must report from_cache as false; the cached run then depends on
// what that one stored.
TEST_F(HealthCheckCommandTest, DocumentationJsonAndCache) {
  const auto manual = run({"--documentation"});
  EXPECT_EQ(manual.exit_code, 0) << manual.standard_error;
  EXPECT_TRUE(manual.standard_output.starts_with("health check manual\n")) << manual.standard_output;
  // The manual is written as Markdown and these strings are its rendered form: the dash of a list
  // item becomes a bullet, the backquotes vanish, and the quote marker turns into a bar.
  EXPECT_NE(manual.standard_output.find(" \u2022 JSONRPC method service_healthCheck\n"), std::string::npos);
  EXPECT_NE(manual.standard_output.find("\u258c \U0001F4A1: You can use the RPC interface"), std::string::npos);
  // Every possible check, tabs removed.
  EXPECT_NE(manual.standard_output.find("Warning Check [warning_check]\n\nWarns about its second part.\n"),
            std::string::npos);
  EXPECT_NE(manual.standard_output.find("Error Check [error_check]\n\nAlways broken.\n"), std::string::npos);

  const auto first = run({"--format", "json"});
  EXPECT_EQ(first.exit_code, 2) << first.standard_error;
  const auto json = kelm::types::json_decode(first.standard_output);
  // Comparing the encoded text also fixes the order of the keys. The counts fit exit code 2: one
  // error outweighs the ok and the warning.
  EXPECT_EQ(kelm::types::json_encode(json.as_map().at("summary")), R"({"ok":1,"warning":1,"error":1})");
  EXPECT_EQ(json.as_map().at("check_status").as_string(), "error");
  EXPECT_FALSE(json.as_map().at("warning_check").as_map().at("from_cache").as_bool());
  EXPECT_EQ(json.as_map().at("warning_check").as_map().at("upgrade_issue").as_string(), "4.4");
  // The value looks like console styling, so this shows that the brackets survive printing
  // unchanged.
  EXPECT_EQ(json.as_map().at("error_check").as_map().at("details").as_map().at("where").as_string(), "[red]disk[/red]");
  // The next run reads the cache; with --clear-cache it runs the checks again.
  const auto cached = kelm::types::json_decode(run({"--format", "json"}).standard_output);
  EXPECT_TRUE(cached.as_map().at("warning_check").as_map().at("from_cache").as_bool());
  EXPECT_TRUE(cached.as_map().at("warning_check").as_map().at("partial_results").as_list()[1].as_map().at(
      "from_cache").as_bool());
  const auto cleared = kelm::types::json_decode(run({"--format", "json", "--clear-cache"}).standard_output);
  EXPECT_FALSE(cleared.as_map().at("warning_check").as_map().at("from_cache").as_bool());
  // No check: the empty summary, exit 0.
  const auto none = run({"--format", "json", "--checks", "nothing"});
  // Unlike the console format, which ends with 1 when nothing is selected, JSON reports an empty
  // selection as ok. Decoding and encoding again removes line breaks and indentation before the
  // comparison.
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(kelm::types::json_encode(kelm::types::json_decode(none.standard_output)),
            R"({"check_status":"ok","summary":{"ok":0,"warning":0,"error":0}})");
}

}  // namespace
}  // namespace vozarerid::check
