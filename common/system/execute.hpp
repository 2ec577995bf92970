#pragma once
// Running a command to its end: `execute` starts it through the launcher (common/system/process.hpp)
// with piped standard output and error, waits for it and checks its exit code.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging/levels.hpp"
#include "common/system/process.hpp"

namespace kelm::system {

// The exit codes a caller accepts: 0 alone by default, a list, or every code.
class AllowedExitCodes {
 public:
  AllowedExitCodes() : codes_{0} {}
  AllowedExitCodes(std::initializer_list<int> codes) : codes_(codes) {}
  explicit AllowedExitCodes(std::vector<int> codes) : codes_(std::move(codes)) {}
  static AllowedExitCodes any() {
    AllowedExitCodes all;
    all.any_ = true;
    return all;
  }
  bool allows(int exit_code) const;

 private:
  std::vector<int> codes_;
  bool any_ = false;
};

// Runs `cmd` (an argument vector, no shell) and returns its exit code and its output as UTF-8 text
// (invalid bytes replaced by U+FFFD). Fails with CommandNotFoundError "Command '<program>' not
// found", CommandFailedError "Command failed: <exit code> - <error output><standard output>" for an
// exit code that is not allowed, and CommandTimeoutError when `timeout` passes (the child is
// stopped). The command's standard input is /dev/null, or `input` when given (written, then
// closed). `shown_command`, when not empty, is logged in place of the command line (one holding a
// secret). The line "Executing: <command>" is logged at `log_level`, the output at debug level.
ProcessOutput execute(const std::vector<std::string>& cmd, const AllowedExitCodes& allow_exit_codes = {},
                      std::optional<Seconds> timeout = std::nullopt, std::optional<std::string_view> input = std::nullopt,
                      std::string_view shown_command = {}, int log_level = logging::INFO);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_text(std::string_view bytes);

}  // namespace kelm::system
