/*
 * Pins the exact text of the health-check renderers, so a changed space, colour tag or line break
 * in the output fails here. Results are built by hand with result_of instead of running checks,
 * and plain strips the styles so that most expectations read as a user would see them in a pipe.
 * Tables of rows cover the variants of one renderer. The last test goes through a CheckManager
 * with its own group of fixture checks, one of them skipped by the settings, to cover the lists
 * and the manual.
 */
#include "server/check/health_check_console.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/types/json.hpp"
#include "server/check/testing/fixture_checks.hpp"

namespace vozarerid::check {
namespace {

using kelm::types::Map;
using testing::fixture;

// Console markup as a file or pipe shows it.
std::string plain(std::string_view markup) { return kelm::logging::Console(stderr, false).render(markup); }

// The fixture check always gets status ok and an empty message, because it only supplies id and
// name here. The status, message, details and upgrade issue under test go straight into the
// result, and no check is run.
CheckResult result_of(std::string id, std::string name, CheckStatus status, std::string message,
                      std::optional<std::string> upgrade = std::nullopt, Map details = {}) {
  CheckResult result(fixture(std::move(id), CheckStatus::ok, "", std::move(name)), status, std::move(message),
                     std::move(details), std::move(upgrade));
  return result;
}

// With a target version the renderer counts the upgrade issues up to that version. The parts of
// redis need 4.4 and 4.2, so target 1000 counts 2, while target 4.3 counts 1 and shows just the
// broken part. A result with an issue in range prints as ERROR even if its own status is ok, as
// the disk row with target 4.4 shows.
TEST(HealthCheckConsoleTest, ProcessCheckResult) {
  // Built as a warning, but the error part added below makes the expected headline ERROR. Its own
  // message stays as given.
  CheckResult redis = result_of("redis", "Redis", CheckStatus::warning, "2 issue(s) found.", std::nullopt,
                                Map{{"memory", 123}});
  redis.add_partial_result(result_of("redis:a", "A", CheckStatus::ok, "fine"));
  redis.add_partial_result(result_of("redis:b", "B", CheckStatus::warning, "first\nsecond\nthird", "4.4",
                                     Map{{"key", "value"}}));
  redis.add_partial_result(result_of("redis:c", "C", CheckStatus::error, "broken", "4.2"));
  // The square brackets in the name would read as a style tag, so this name also tests the
  // escaping of markup.
  const CheckResult clean = result_of("disk", "Disk [usage]", CheckStatus::ok, "All good", "4.4");
  const CheckResult own = result_of("os", "OS", CheckStatus::error, "Unsupported", "4.3.55.1 [kelm-common=4.3.55.1]");
  const struct {
    std::string label;
    // A reference, not a copy: the results above must outlive the table, and parts added to them
    // later would show in the rows.
    const CheckResult& result;
    std::optional<std::string> target;
    bool detailed;
    std::string text;
  } rows[] = {
      {"plain: no partial results or details", redis, std::nullopt, false,
       "\u25cf Redis [redis]: ERROR\n   \u2794 2 issue(s) found.\n\n"},
      {"detailed", redis, std::nullopt, true,
       "\u25cf Redis [redis]: ERROR\n   \u2794 2 issue(s) found.\n     memory: 123\n\n"
       "   OK - fine\n"
       "   WARNING - first\n"
       "             second\n"
       "             third\n"
       "             key: value\n"
       "   ERROR - broken\n\n"},
      {"every upgrade issue", redis, "1000", false, "\u25cf Redis [redis]: ERROR\n   \u2794 2 upgrade issues\n\n"},
      {"issues up to 4.3 only", redis, "4.3", true,
       "\u25cf Redis [redis]: ERROR\n   \u2794 1 upgrade issues\n     memory: 123\n\n   ERROR - broken\n\n"},
      {"own issue above the target, detailed", clean, "4.3", true,
       "\u25cf Disk [usage] [disk]: OK\n   \u2794 No upgrade issues\n\n"},
      {"own issue above the target, hidden", clean, "4.3", false, ""},
      {"own issue within the target", clean, "4.4", false, "\u25cf Disk [usage] [disk]: ERROR\n   \u2794 1 upgrade issue\n\n"},
      {"the daemon's version text within the target", own, "4.4", false, "\u25cf OS [os]: ERROR\n   \u2794 1 upgrade issue\n\n"},
      {"the daemon's version text above the target", own, "4.3", false, ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(plain(process_check_result(row.result, row.target, row.detailed)), row.text) << row.label;
  }
  // Styles on a terminal: the status in its colour, names bold, ids cyan.
  const std::string markup = process_check_result(clean, std::nullopt, false);
  // Compared before rendering, because plain would hide both the tags and the escapes. Each
  // opening bracket that belongs to the text carries a backslash.
  EXPECT_EQ(markup,
            "\u25cf [bold]Disk \\[usage][/bold] [cyan]\\[disk][/cyan]: [bold][green]OK[/green][/bold]\n"
            "   [bold][green]\u2794[/green][/bold] [bold]All good[/bold]\n\n");
}

// The worst status that was counted decides: {1, 2, 0} is a warning despite the ok, and {0, 2, 1}
// is an error despite more warnings. An empty summary counts as ok. The wording keeps its plural
// for one error.
TEST(HealthCheckConsoleTest, SummaryLinesAndOverallStatus) {
  const struct {
    StatusSummary summary;
    CheckStatus overall;
    std::string line;
  } rows[] = {
      {{3, 0, 0}, CheckStatus::ok, "OK: Check completed with 0 errors and 0 warnings."},
      {{1, 2, 0}, CheckStatus::warning, "WARNING: Check completed with 0 errors and 2 warnings."},
      {{0, 2, 1}, CheckStatus::error, "ERROR: Check completed with 1 errors and 2 warnings."},
      {{0, 0, 0}, CheckStatus::ok, "OK: Check completed with 0 errors and 0 warnings."},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(overall_check_status(row.summary), row.overall);
    EXPECT_EQ(plain(completion_line(row.summary)), row.line);
  }
}

// A line break inside a message becomes a space ("w\nx" gives "w x"), and a part with an empty
// message shows its status instead, hence "OK - OK". For checkmk and nagios the breaks between
// parts are a backslash and an n, which keeps each result on one physical line; zabbix gets real
// ones. Checkmk starts with the status code, 1 for a warning.
TEST(HealthCheckConsoleTest, MonitoringAndJsonRenderers) {
  CheckResult one = result_of("one", "One", CheckStatus::warning, "w\nx");
  one.add_partial_result(result_of("one:p", "P", CheckStatus::ok, ""));
  const CheckResult two = result_of("two", "Two", CheckStatus::ok, "fine", std::nullopt, Map{{"n", 1}});
  const std::vector<CheckResult> results{one, two};
  const struct {
    std::string format;
    std::string text;
  } rows[] = {
      {"checkmk", "1 'KELM: One' - w x\\n\\nOK - OK\\n\\n\n0 'KELM: Two' - fine\\nn: 1\\n\n"},
      {"nagios", "WARNING: One: w x\\n\\nOK - OK\\n\\n\nOK: Two: fine\\nn: 1\\n\n"},
      {"zabbix", "WARNING: One: w x\n\nOK - OK\n\n\nOK: Two: fine\nn: 1\n\n"},
  };
  for (const auto& row : rows) EXPECT_EQ(render_monitoring(results, row.format), row.text) << row.format;
  EXPECT_EQ(render_monitoring({}, "nagios"), "");

  // Without results the summary is still complete, with zero counts and status ok, so a consumer
  // can rely on these keys.
  EXPECT_EQ(render_json({}), "{\n  \"check_status\": \"ok\",\n  \"summary\": {\n    \"ok\": 0,\n    \"warning\": 0,\n"
                             "    \"error\": 0\n  }\n}");
  const std::string json = render_json(results);
  // Both sides pass through the same encoder, so the indentation drops out and only the content is
  // compared with get_json_result.
  EXPECT_EQ(kelm::types::json_encode(kelm::types::json_decode(json)),
            kelm::types::json_encode(kelm::types::Value(get_json_result(results))));
  EXPECT_NE(json.find("\n  \"one\": {\n    \"check\": {\n      \"id\": \"one\",\n"), std::string::npos) << json;
  EXPECT_NE(json.find("\"partial_checks\": [],"), std::string::npos);
  // Coloured for a terminal, the same text once the styles are dropped.
  EXPECT_EQ(plain(render_json(results, true)), json);
}

// Fixture groups of the list and the manual.
void register_listed(CheckManager& manager) {
  // The description begins and ends with a line break and has an indented second line. The
  // detailed list drops the outer breaks and indents by two, so the second line ends up with four
  // spaces. The tab in the documentation is there to be removed by the manual.
  auto a = fixture("alpha", CheckStatus::ok, "", "Alpha");
  a->description = "\nFirst line.\n  Second line.\n";
  a->documentation = "## Alpha [alpha]\n\n\tChecks alpha.";
  auto b = fixture("beta", CheckStatus::ok, "", "Beta");
  b->documentation = "## Beta [beta]\n\nChecks beta.";
  manager.register_check({a, b});
}
// constinit guarantees initialisation at compile time, so the group does not depend on the order
// in which static objects are set up.
constinit const CheckGroup kListed{.name = "listed", .register_checks = &register_listed};

TEST(HealthCheckConsoleTest, ListsAndManual) {
  const CheckGroup groups[] = {kListed};
  // Skipping beta makes it inactive in the list, yet it still appears there, among the available
  // checks and in the manual.
  CheckManager manager(CheckSettings{.redis = redis::RedisAccess({}), .skip_checks = {"beta"}}, groups);
  manager.register_checks();
  EXPECT_EQ(plain(check_list(manager, false)), "alpha: active\nbeta: inactive\n");
  EXPECT_EQ(plain(check_list(manager, true)),
            "Alpha [alpha]: active\n  First line.\n    Second line.\n\nBeta [beta]: inactive\n  Beta\n\n");
  EXPECT_EQ(plain(no_checks_message(manager, {"gamma", "delta"})),
            "Error: No valid checks selected. Please check your configuration.\n"
            "Configured checks: gamma, delta\nAvailable checks:\nalpha\nbeta\n");
  // An empty configuration keeps its line, with nothing after the colon and space.
  EXPECT_NE(plain(no_checks_message(manager, {})).find("\nConfigured checks: \nAvailable checks:\n"), std::string::npos);

  const std::string manual = health_check_manual(manager.possible_checks());
  EXPECT_TRUE(manual.starts_with("# health check manual\n\nThe kelmconfd provides a health check"));
  EXPECT_NE(manual.find("> \U0001F4A1: You can use the RPC interface on the admin page to call the "
                        "`service_healthCheck` method.\n\nAll the checks are described below:\n"),
            std::string::npos);
  // Tabs removed, every possible check in order.
  EXPECT_TRUE(manual.ends_with("\n## Alpha [alpha]\n\nChecks alpha.\n\n## Beta [beta]\n\nChecks beta.\n"));
}

}  // namespace
}  // namespace vozarerid::check
