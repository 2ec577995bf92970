/*
 * Decides for each failed log write whether it gets a full report or is only counted, and turns
 * the count into a summary line when the interval is over. The public writers take the mutex and
 * swallow exceptions, so a failure while reporting never reaches the code that was logging.
 */
#include "server/logging/log_failure_report.hpp"

#include <fmt/format.h>

#include "common/logging/log_exception.hpp"
#include "common/logging/secret_filter.hpp"

namespace vozarerid::logging {

LogFailureReport::LogFailureReport(Clock::duration interval, std::function<Clock::time_point()> now,
                                   std::FILE* summary_stream)
    : interval_(interval), now_(std::move(now)), summary_stream_(summary_stream) {}

void LogFailureReport::report(std::exception_ptr error, const kelm::logging::LogRecord* record) noexcept {
  // The old count is flushed before the new failure is judged. With failures at 0, 1, 2 and 61
  // seconds and a 60 second interval, the last one writes "2 more" and then starts the next count
  // at 1.
  bool full = false;
  try {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    flush_locked(now, false);
    if (count_ == 0 && (!last_failure_ || now - *last_failure_ >= interval_)) {
      full = true;
      last_report_ = now;
    } else {
      ++count_;
      last_error_ = kelm::logging::exception_text(error);
    }
    last_failure_ = now;
  } catch (...) {
    return;
  }
  // Runs after the lock is released, so other threads are not held up by the full report.
  if (full) kelm::logging::handle_log_exception(error, record, true, true);
}

void LogFailureReport::flush(bool force) noexcept {
  try {
    std::lock_guard lock(mutex_);
    flush_locked(now_(), force);
  } catch (...) {
  }
}

void LogFailureReport::note(std::string line) noexcept {
  try {
    kelm::logging::secret_filter().mask(line);
    line += '\n';
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), summary_stream_);
    std::fflush(summary_stream_);
  } catch (...) {
  }
}

std::size_t LogFailureReport::pending() const {
  std::lock_guard lock(mutex_);
  return count_;
}

// The caller must hold mutex_.
void LogFailureReport::flush_locked(Clock::time_point now, bool force) {
  if (count_ == 0 || (!force && now - last_report_ < interval_)) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - last_report_).count();
  std::string text = fmt::format("Logging error: {} more log records could not be written in the last {} seconds, last "
                                 "failure: {}\n",
                                 count_, seconds, last_error_);
  kelm::logging::secret_filter().mask(text);
  std::fwrite(text.data(), 1, text.size(), summary_stream_);
  std::fflush(summary_stream_);
  count_ = 0;
  last_report_ = now;
}

}  // namespace vozarerid::logging
