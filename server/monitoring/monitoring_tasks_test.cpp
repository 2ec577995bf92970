/*
 * Pins down the exact answers of the monitoring functions that run without a backend: building a
 * response, judging disk space and reading an agent's error message. Most disk tests give
 * check_kelm_disk_usage a reader from fixture_disks, so the figures are made up by usage() and a
 * missing directory is an exception; one test uses the real reader and accepts any valid state.
 * Expected values are whole maps, so state and text are compared together, down to spaces and
 * punctuation.
 */
#include "server/monitoring/monitoring_tasks.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/monitoring/plugin_task.hpp"

namespace vozarerid::monitoring {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// The state enters the map as its number, and omitted perfdata gives the same message as empty
// perfdata, with no separator left at the end.
TEST(MonitoringAnswers, GenerateResponse) {
  EXPECT_EQ(generate_response(State::warning, "x", "a=1"), (Map{{"state", 1}, {"message", "WARNING: x | a=1"}}));
  EXPECT_EQ(generate_response(State::warning, "x", ""), (Map{{"state", 1}, {"message", "WARNING: x"}}));
  EXPECT_EQ(generate_response(State::warning, "x"), (Map{{"state", 1}, {"message", "WARNING: x"}}));
  EXPECT_EQ(generate_response(State::ok, "y"), (Map{{"state", 0}, {"message", "OK: y"}}));
  EXPECT_EQ(generate_response(State::critical, "y"), (Map{{"state", 2}, {"message", "CRITICAL: y"}}));
  EXPECT_EQ(generate_response(State::unknown, "y"), (Map{{"state", 3}, {"message", "UNKNOWN: y"}}));
}

// Only one sign goes, and only from the end: "20%%" keeps one, "%20" stays whole and "%" leaves an
// empty text.
TEST(MonitoringAnswers, RemovePercent) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"20%", "20"}, {"20", "20"}, {"%20", "%20"}, {"20%%", "20%"}, {"", ""}, {"%", ""}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(remove_percent(text), expected) << text;
}

constexpr std::uint64_t kGib = 1073741824;

// Figures by directory; a directory without figures fails as a vanished one does.
DiskUsageReader fixture_disks(std::map<std::string, utils::DiskUsage> disks) {
  // The map is moved into the lambda, so the reader owns its figures and can outlive this call.
  return [disks = std::move(disks)](const std::filesystem::path& directory) {
    const auto found = disks.find(directory.string());
    if (found == disks.end()) throw std::runtime_error("No such file or directory: '" + directory.string() + "'");
    return found->second;
  };
}

// Available bytes and used fraction are set independently. The workbench has 3 GiB of 100
// available but 0.92 used, and its expected percentage is 8.00, so percent answers rest on the
// fraction.
utils::DiskUsage usage(std::uint64_t available, double used_fraction) {
  return utils::DiskUsage{.capacity = 100 * kGib, .available = available, .used = 0, .usage = used_fraction};
}

TEST(MonitoringDiskUsage, StatesAndTexts) {
  const std::map<std::string, utils::DiskUsage> all{{"/var/lib/kelm/depot", usage(10 * kGib, 0.90)},
                                                    {"/var/lib/kelm/repository", usage(kGib / 2, 0.995)},
                                                    {"/var/lib/kelm/workbench", usage(3 * kGib, 0.92)}};
  struct Case {
    Value thresholds;
    Value resources;
    Map expected;
  };
  // Null thresholds select 5 and 1 gigabytes: 10 is OK, 3 a warning, 0.5 critical. In percent, the
  // workbench's free 8% lies between 5 and 10 and warns, but is critical against a critical
  // threshold of 8. A warning threshold of "3g" against exactly 3 GiB warns, so equality already
  // counts.
  const std::vector<Case> cases{
      {Value(), "depot", Map{{"state", 0}, {"message", "OK: DiskUsage from ressource 'depot' is ok. (available:  10.00GB)."}}},
      {Value(), "repository",
       Map{{"state", 2}, {"message", "CRITICAL: DiskUsage from ressource: 'repository' is critical (available: 0.50GB)."}}},
      {Value(), List{"workbench"},
       Map{{"state", 1}, {"message", "WARNING: DiskUsage warning from ressource: 'workbench' (available: 3.00GB)."}}},
      {Map{{"warning", "10%"}, {"critical", "5%"}}, "workbench",
       Map{{"state", 1}, {"message", "WARNING: DiskUsage warning from ressource: 'workbench' (available: 8.00%)."}}},
      {Map{{"warning", "10"}, {"critical", "8"}}, "workbench",
       Map{{"state", 2}, {"message", "CRITICAL: DiskUsage from ressource: 'workbench' is critical (available: 8.00%)."}}},
      {Map{{"warning", "5%"}, {"critical", "1%"}}, "depot",
       Map{{"state", 0}, {"message", "OK: DiskUsage from ressource: 'depot' is ok. (available: 10.00%)."}}},
      {Map{{"warning", "3g"}, {"critical", "1G"}}, "workbench",
       Map{{"state", 1}, {"message", "WARNING: DiskUsage warning from ressource: 'workbench' (available: 3.00GB)."}}},
      // All three in their order; the critical one is not lowered by a later warning.
      {Value(), Value(),
       Map{{"state", 2},
           {"message",
            "CRITICAL: DiskUsage from ressource 'depot' is ok. (available:  10.00GB). DiskUsage from ressource: "
            "'repository' is critical (available: 0.50GB). DiskUsage warning from ressource: 'workbench' (available: "
            "3.00GB)."}}},
      {Value(), List{"tmp"}, Map{{"state", 3}, {"message", "UNKNOWN: No disk usage results, nothing to check."}}},
      {Value(), List{"tmp", "depot"},
       Map{{"state", 0}, {"message", "OK: DiskUsage from ressource 'depot' is ok. (available:  10.00GB)."}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_kelm_disk_usage(c.thresholds, c.resources, fixture_disks(all)), c.expected)
        << kelm::types::Value(c.expected).as_map().at("message").as_string();
  }
}

// The reader knows only the prefixed path, so a check that ignored the root would meet the
// reader's exception and answer 3 instead of 0.
TEST(MonitoringDiskUsage, TheDirectoriesLieBelowTheFixedPathRoot) {
  kelm::utils::set_fixed_path_root("/srv/root");
  const Map answer =
      check_kelm_disk_usage(Value(), "depot", fixture_disks({{"/srv/root/var/lib/kelm/depot", usage(10 * kGib, 0.9)}}));
  // Set back before the next test, whose expected message names the path without the prefix.
  kelm::utils::set_fixed_path_root("/");
  EXPECT_EQ(answer.at("state"), Value(0)) << answer.at("message").as_string();
}

TEST(MonitoringDiskUsage, FailuresOfTheReadAndOfTheThresholds) {
  EXPECT_EQ(check_kelm_disk_usage(Value(), "depot", fixture_disks({})),
            (Map{{"state", 3},
                 {"message", "UNKNOWN: Not able to check DiskUsage: No such file or directory: '/var/lib/kelm/depot'"}}));
  // The trailing "G" selects gigabytes and leaves "much", which is no number. This reader would
  // fail too, yet ValueError comes out, so a bad threshold is not hidden behind the UNKNOWN answer
  // of a failed read.
  EXPECT_THROW(check_kelm_disk_usage(Map{{"warning", "muchG"}}, "depot", fixture_disks({})),
               kelm::exceptions::ValueError);
}

TEST(MonitoringDiskUsage, TheRealDirectoriesOrAnUnknownAnswer) {
  // The machine may lack the data directories: then the answer is UNKNOWN with the reason.
  const Map answer = check_kelm_disk_usage(Value(), Value());
  const std::int64_t state = answer.at("state").as_int();
  EXPECT_TRUE(state >= 0 && state <= 3);
  // Null resources select the three known directories, so state 3 comes from a failed read here,
  // not from an empty selection.
  if (state == 3) {
    EXPECT_TRUE(answer.at("message").as_string().starts_with("UNKNOWN: Not able to check DiskUsage: "));
  }
}

// How the agent's message of a failed plugin run becomes the answer.
TEST(MonitoringPluginErrors, ErrorCodes) {
  struct Case {
    std::string message;
    Map expected;
  };
  // The number after "Errno" picks the state, and the text after the colon becomes the message,
  // cut at the line break. Code 5 is beyond the known states, so the answer is UNKNOWN and quotes
  // the command together with its own quotes. The last four cannot be parsed: leading text, an
  // unquoted command, no digits, and a number too large for 64 bits.
  const std::vector<Case> cases{
      {"[Errno 2] Command 'check_disk -w 10%' failed (2): disk full",
       Map{{"state", 2}, {"message", "CRITICAL: disk full"}}},
      {"[Errno 1] Command 'check_load' failed (1): LOAD WARNING - load average: 9.1\nsecond line",
       Map{{"state", 1}, {"message", "WARNING: LOAD WARNING - load average: 9.1"}}},
      {"[Errno 0] Command 'x' failed (0): ", Map{{"state", 0}, {"message", "OK: "}}},
      {"[Errno 3] Command 'check_it' failed (3): no idea", Map{{"state", 3}, {"message", "UNKNOWN: no idea"}}},
      {"[Errno 5] Command 'check_disk' failed (5): disk full",
       Map{{"state", 3},
           {"message", "UNKNOWN: Failed to determine Errorcode from check_command: ''check_disk'', message is: 'disk full'"}}},
      // The match starts at the beginning of the message.
      {"Error: [Errno 2] Command 'check_disk' failed (2): disk full",
       Map{{"state", 3}, {"message", "UNKNOWN: Unable to parse Errorcode from plugin"}}},
      {"[Errno 2] Command check_disk failed (2): disk full",
       Map{{"state", 3}, {"message", "UNKNOWN: Unable to parse Errorcode from plugin"}}},
      {"[Errno ] Command 'check_disk' failed (2): disk full",
       Map{{"state", 3}, {"message", "UNKNOWN: Unable to parse Errorcode from plugin"}}},
      {"[Errno 99999999999999999999999] Command 'c' failed (2): x",
       Map{{"state", 3}, {"message", "UNKNOWN: Unable to parse Errorcode from plugin"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(plugin_error_answer(c.message), c.expected) << c.message;
}

}  // namespace
}  // namespace vozarerid::monitoring
