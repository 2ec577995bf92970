#include "legacy/util/text_encoding.hpp"

#include <utility>

namespace kelm::legacy::util {

std::string decode_with_fallbacks(std::string_view bytes) {
  if (auto text = decode_utf8_strict(bytes)) return std::move(*text);
  if (auto text = decode_utf16_strict(bytes)) return std::move(*text);
  return decode_latin1(bytes);
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t end_length = 0;
    if (c == '\r') {
      end_length = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == '\n' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E)) {
      end_length = 1;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      end_length = 2;  // NEL
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      end_length = 3;  // LINE SEPARATOR, PARAGRAPH SEPARATOR
    }
    if (end_length == 0) {
      ++i;
      continue;
    }
    i += end_length;
    lines.emplace_back(text.substr(start, i - start));
    start = i;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

}  // namespace kelm::legacy::util
