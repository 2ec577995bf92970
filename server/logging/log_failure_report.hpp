#pragma once
// Reports log records that could not be written (a full disk, an unwritable log directory)
// without adding to the trouble: the first failure gets the full report with its trace, on
// standard error and in the report file; failures after it are only counted and summarised in
// one line at most once per interval. A whole interval without failures starts afresh.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/logging/record.hpp"

namespace vozarerid::logging {

class LogFailureReport {
 public:
  using Clock = std::chrono::steady_clock;

  // `summary_stream` receives the summaries; the full report goes where handle_log_exception
  // writes it.
  explicit LogFailureReport(Clock::duration interval = std::chrono::minutes(1),
                            std::function<Clock::time_point()> now = Clock::now, std::FILE* summary_stream = stderr);

  void report(std::exception_ptr error, const kelm::logging::LogRecord* record = nullptr) noexcept;
  // Writes the summary of the failures counted so far when the interval since the last report
  // has passed, or at once with `force` (at the end of the output).
  void flush(bool force = false) noexcept;
  // Failures counted and not yet summarised.
  std::size_t pending() const;
  // Writes one line of the caller's (masked, with a line end) where the summaries go.
  void note(std::string line) noexcept;

 private:
  void flush_locked(Clock::time_point now, bool force);

  const Clock::duration interval_;
  const std::function<Clock::time_point()> now_;
  std::FILE* const summary_stream_;
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> last_failure_;
  Clock::time_point last_report_{};
  std::size_t count_ = 0;
  std::string last_error_;
};

}  // namespace vozarerid::logging
