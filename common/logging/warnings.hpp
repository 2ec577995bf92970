#pragma once
// Run-time warnings: conditions that code wants an operator to notice without failing (a
// deprecated setting, a fallback taken). `warn` raises one; once `init_warnings_capture` has run
// (the starting state does it), warnings are logged by the root logger instead of being printed.

#include <source_location>
#include <string_view>

#include "common/logging/levels.hpp"

namespace kelm::logging {

// From now on every warning is logged as the warning "Warning '<message>' in file '<file>',
// line <line>", followed by the current call stack, one record per line, at `traceback_log_level`.
void init_warnings_capture(int traceback_log_level = INFO);

// Raises a run-time warning at the caller's place. Before the capture is set up it is written to
// standard error as "<file>:<line>: Warning: <message>".
void warn(std::string_view message, std::source_location location = std::source_location::current());

}  // namespace kelm::logging
