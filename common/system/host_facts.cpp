/*
 * Reads host facts from files below the system root and sets the clock through a program. The UUID
 * has two sources, tried in turn, and both are trimmed and lower-cased, so callers can compare the
 * result as plain text.
 */
#include "common/system/host_facts.hpp"

#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/logging/logger.hpp"
#include "common/system/errors.hpp"
#include "common/system/execute.hpp"
#include "common/system/paths.hpp"
#include "common/system/text_file.hpp"
#include "common/utils/text.hpp"

namespace kelm::system {

using utils::to_lower;
using utils::trim;

std::map<std::string, std::string> parse_kernel_params(std::string_view command_line) {
  std::map<std::string, std::string> params;
  for (const auto& option : split_whitespace(trim(command_line))) {
    std::string_view text(option);
    auto eq = text.find('=');
    // Without "=" `eq` is npos, so the key is the whole option: "quiet" gives the key "quiet" and
    // an empty value.
    std::string key = to_lower(trim(text.substr(0, eq)));
    std::string value = eq == std::string_view::npos ? std::string() : std::string(trim(text.substr(eq + 1)));
    // Assignment, not insertion, lets the later parameter win: "a=1 A=2" leaves a=2.
    params[std::move(key)] = std::move(value);
  }
  return params;
}

std::map<std::string, std::string> get_kernel_params() {
  logging::logger().debug("Reading {}", paths::kProcCmdline);
  return parse_kernel_params(read_text_file(utils::fixed_path(paths::kProcCmdline)));
}

std::string get_system_uuid() {
  auto path = utils::fixed_path(paths::kProductUuid);
  if (is_regular_file(path)) return to_lower(trim(read_text_file(path)));
  logging::logger().debug("'{}' not available, trying dmidecode", paths::kProductUuid);
  auto output = execute({"dmidecode", "-s", "system-uuid"}, {}, Seconds(10.0));
  auto uuid = to_lower(trim(output.standard_output));
  if (uuid.empty()) throw SystemError("Failed to get system uuid from dmidecode");
  return uuid;
}

void set_system_datetime(std::chrono::sys_seconds utc_time) {
  // `sys_seconds` has no fraction, so %S gives two plain digits.
  auto text = fmt::format("{:%Y-%m-%d %H:%M:%S}", utc_time);
  try {
    execute({"date", "--utc", "--set", text});
  } catch (const CommandFailedError& error) {
    // Other errors of execute() pass through unchanged, without the uid.
    throw SystemError(fmt::format("Failed to set system time as uid {}: {} - {}", ::geteuid(), error.exit_code(),
                                  error.standard_error()));
  }
}

}  // namespace kelm::system
