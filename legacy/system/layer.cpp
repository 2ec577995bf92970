/*
 * Turns a command into message text and judges exit codes.
 */
#include "legacy/system/layer.hpp"

#include <algorithm>

namespace kelm::legacy::system {

std::string command_repr(const Command& cmd) {
  if (const auto* line = std::get_if<std::string>(&cmd)) return *line;
  std::string text = "[";
  for (const auto& arg : std::get<std::vector<std::string>>(cmd)) {
    // The opening bracket makes the size 1, so anything longer already holds an element: {ls, -l}
    // gives ['ls', '-l'].
    if (text.size() > 1) text += ", ";
    text += "'" + arg + "'";
  }
  return text + "]";
}

bool exit_code_accepted(std::int64_t code, const types::Value& ignore) {
  if (code == 0) return true;
  // A bool settles it here; false leaves only 0 accepted.
  if (ignore.is_bool()) return ignore.as_bool();
  if (!ignore.is_list()) return false;
  return std::any_of(ignore.as_list().begin(), ignore.as_list().end(),
                     [code](const types::Value& item) { return item.is_int() && item.as_int() == code; });
}

}  // namespace kelm::legacy::system
