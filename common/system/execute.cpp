#include "common/system/execute.hpp"

#include <algorithm>

#include "common/logging/logger.hpp"
#include "common/system/errors.hpp"

namespace kelm::system {
namespace {

// Length of the valid UTF-8 sequence at the start of `bytes`, 0 when there is none.
std::size_t valid_sequence_length(std::string_view bytes) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

bool AllowedExitCodes::allows(int exit_code) const {
  return any_ || std::find(codes_.begin(), codes_.end(), exit_code) != codes_.end();
}

std::string utf8_text(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t length = valid_sequence_length(bytes);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      length = 1;
    } else {
      text.append(bytes.substr(0, length));
    }
    bytes.remove_prefix(length);
  }
  return text;
}

ProcessOutput execute(const std::vector<std::string>& cmd, const AllowedExitCodes& allow_exit_codes,
                      std::optional<Seconds> timeout, std::optional<std::string_view> input,
                      std::string_view shown_command, int log_level) {
  const std::string command = shown_command.empty() ? command_text(cmd) : std::string(shown_command);
  logging::logger().log(log_level, "Executing: {}", command);
  ProcessOptions options;
  options.args = cmd;
  options.stdin_mode = input ? Stdio::pipe : Stdio::null;
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  Popen process(std::move(options));
  ProcessOutput output = process.communicate(input.value_or(std::string_view()), timeout);
  output.standard_output = utf8_text(output.standard_output);
  output.standard_error = utf8_text(output.standard_error);
  logging::logger().debug("Command {} output: {}{}", command, output.standard_error, output.standard_output);
  if (!allow_exit_codes.allows(output.exit_code)) {
    throw CommandFailedError(output.exit_code, output.standard_error, output.standard_output);
  }
  return output;
}

}  // namespace kelm::system
