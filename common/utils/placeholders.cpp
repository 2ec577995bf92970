#include "common/utils/placeholders.hpp"

namespace kelm::utils {
namespace {

std::string replace_all(std::string_view text, std::string_view key, std::string_view value) {
  std::string result;
  if (key.empty()) {
    result.reserve(text.size() + (text.size() + 1) * value.size());
    for (char c : text) {
      // Before every character, not inside a UTF-8 sequence.
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) result.append(value);
      result.push_back(c);
    }
    result.append(value);
    return result;
  }
  std::size_t pos = 0;
  for (std::size_t found; (found = text.find(key, pos)) != std::string_view::npos; pos = found + key.size()) {
    result.append(text.substr(pos, found - pos));
    result.append(value);
  }
  result.append(text.substr(pos));
  return result;
}

}  // namespace

std::string replace_placeholders(std::string_view text, const Placeholders& placeholders) {
  std::string result(text);
  for (const auto& [key, value] : placeholders) result = replace_all(result, key, value);
  return result;
}

}  // namespace kelm::utils
