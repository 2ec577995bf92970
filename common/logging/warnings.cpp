/*
 * Sends run-time warnings to standard error until `init_warnings_capture` has run, and to the root
 * logger afterwards. Two atomics hold the process-wide state, so `warn` needs no lock of its own.
 */
#include "common/logging/warnings.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/stacktrace.hpp>
#include <cstdio>
#include <sstream>
#include <string>

#include "common/logging/logger.hpp"

namespace kelm::logging {
namespace {

std::atomic<bool> g_captured{false};
std::atomic<int> g_traceback_level{INFO};

}  // namespace

void init_warnings_capture(int traceback_log_level) {
  // Stored before the flag: the release store paired with the acquire load in `warn` means that a
  // thread which sees the capture on also sees this level.
  g_traceback_level.store(traceback_log_level, std::memory_order_relaxed);
  g_captured.store(true, std::memory_order_release);
}

void warn(std::string_view message, std::source_location location) {
  if (!g_captured.load(std::memory_order_acquire)) {
    const std::string text = fmt::format("{}:{}: Warning: {}\n", location.file_name(), location.line(), message);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return;
  }
  KELMLogger& root = logger();
  // The records carry the place of the warning, not this function's.
  std::string text = fmt::format("Warning '{}' in file '{}', line {}", message, location.file_name(), location.line());
  // The text is an argument of "{}", so braces in a message are not read as format fields.
  root.log(WARNING, FormatString<std::string&>(fmt::runtime("{}"), location), text);
  const int level = g_traceback_level.load(std::memory_order_relaxed);
  if (!root.is_enabled_for(level)) return;
  std::istringstream stack(boost::stacktrace::to_string(boost::stacktrace::stacktrace()));
  for (std::string line; std::getline(stack, line);) {
    if (!line.empty()) root.log(level, FormatString<std::string&>(fmt::runtime("{}"), location), line);
  }
}

}  // namespace kelm::logging
