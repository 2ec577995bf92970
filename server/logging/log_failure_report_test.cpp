/*
 * Drives the failure report with a hand-set clock, so intervals pass without waiting. Full reports
 * are looked for in the report file and on captured standard error, while summaries go to a
 * temporary stream of their own. Each test directs the report file to a temporary directory and
 * resets that process-wide setting at the end.
 */
#include "server/logging/log_failure_report.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/logging/log_exception.hpp"
#include "common/testing/file_contents.hpp"
#include "common/testing/temp_dir.hpp"

namespace vozarerid::logging {
namespace {

using namespace std::chrono_literals;
using Clock = LogFailureReport::Clock;

// The search resumes one character after each hit, so overlapping matches count too.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Failures at given seconds on a clock of the test's own: which of them get the full report (in
// the report file) and which summary lines follow.
TEST(LogFailureReportTest, FirstFailureInFullThenOneSummaryPerInterval) {
  struct Case {
    const char* name;
    std::vector<double> failures;  // seconds; a negative value is a flush at that time
    std::size_t full_reports;
    std::vector<std::string> summaries;
  };
  // In the steady case, second 0 gets the full report and 30 is counted; 60 writes "1 more" and is
  // counted itself, 90 makes it two, 120 writes "2 more", and 150 stays pending without a line.
  const std::vector<Case> cases = {
      {"one failure", {0}, 1, {}},
      {"a burst within the minute stays counted", {0, 1, 2, 3}, 1, {}},
      {"the burst is summarised by the first failure after the minute",
       {0, 1, 2, 61},
       1,
       {"Logging error: 2 more log records could not be written in the last 61 seconds, last failure: "
        "RuntimeError: disk full #3\n"}},
      {"the watcher's flush summarises without a new failure",
       {0, 1, -30, -60},
       1,
       {"Logging error: 1 more log records could not be written in the last 60 seconds, last failure: "
        "RuntimeError: disk full #2\n"}},
      {"a quiet minute starts afresh", {0, 70}, 2, {}},
      {"steady failures: one summary a minute of what came before",
       {0, 30, 60, 90, 120, 150},
       1,
       {"Logging error: 1 more log records could not be written in the last 60 seconds, last failure: "
        "RuntimeError: disk full #2\n",
        "Logging error: 2 more log records could not be written in the last 60 seconds, last failure: "
        "RuntimeError: disk full #4\n"}},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps the reports of earlier cases out of the count.
    kelm::testing::TempDir dir;
    kelm::logging::set_log_exception_directory(dir.path());
    std::FILE* summaries = std::tmpfile();
    Clock::time_point now{};
    // The lambda holds a reference, so assigning to now moves the clock the report sees.
    LogFailureReport report(60s, [&now] { return now; }, summaries);
    int number = 0;
    testing::internal::CaptureStderr();
    for (const double at : c.failures) {
      // The sign only marks a flush; the time is the absolute value, so -30 flushes at second 30.
      now = Clock::time_point{} + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::abs(at)));
      if (at < 0) {
        report.flush();
        continue;
      }
      // Numbering from 1 lets a summary show which failure it names: "#3" is the last one counted
      // before the line was written.
      report.report(std::make_exception_ptr(std::runtime_error("disk full #" + std::to_string(++number))));
    }
    const std::string standard_error = testing::internal::GetCapturedStderr();
    const std::string file = kelm::testing::read_file(kelm::logging::log_exception_file());
    // The line end right after the colon sets full reports apart from summaries, which go on with
    // a count on the same line.
    EXPECT_EQ(occurrences(file, "Logging error:\n"), c.full_reports) << c.name;
    EXPECT_EQ(occurrences(standard_error, "Logging error:\n"), c.full_reports) << c.name;
    std::string expected;
    for (const auto& line : c.summaries) expected += line;
    EXPECT_EQ(kelm::testing::contents(summaries), expected) << c.name;
    std::fclose(summaries);
  }
  // An empty path takes the setting off the temporary directory, which belongs to the finished
  // case.
  kelm::logging::set_log_exception_directory({});
}

// What is still counted when the output ends is written then.
TEST(LogFailureReportTest, ForcedFlushWritesWhatIsPending) {
  kelm::testing::TempDir dir;
  kelm::logging::set_log_exception_directory(dir.path());
  std::FILE* summaries = std::tmpfile();
  Clock::time_point now{};
  LogFailureReport report(60s, [&now] { return now; }, summaries);
  testing::internal::CaptureStderr();
  report.report(std::make_exception_ptr(std::runtime_error("first")));
  now += 5s;
  report.report(std::make_exception_ptr(std::runtime_error("second")));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(report.pending(), 1u);
  // Only 5 of the 60 seconds have passed, so an unforced flush must write nothing and keep the
  // count.
  report.flush();
  EXPECT_EQ(kelm::testing::contents(summaries), "");
  report.flush(true);
  EXPECT_EQ(report.pending(), 0u);
  EXPECT_EQ(kelm::testing::contents(summaries),
            "Logging error: 1 more log records could not be written in the last 5 seconds, last failure: "
            "RuntimeError: second\n");
  std::fclose(summaries);
  kelm::logging::set_log_exception_directory({});
}

}  // namespace
}  // namespace vozarerid::logging
