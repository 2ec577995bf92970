#include "legacy/system/layer.hpp"

namespace kelm::legacy::system {

std::string command_repr(const Command& cmd) {
  if (const auto* line = std::get_if<std::string>(&cmd)) return *line;
  std::string text = "[";
  for (const auto& arg : std::get<std::vector<std::string>>(cmd)) {
    if (text.size() > 1) text += ", ";
    text += "'" + arg + "'";
  }
  return text + "]";
}

}  // namespace kelm::legacy::system
