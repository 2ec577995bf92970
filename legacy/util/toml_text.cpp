/*
 * Writes a text as a TOML multi-line basic string, keeping it readable where it can. A first scan
 * picks one of two forms: nearly raw, with just the backslashes doubled, or fully escaped.
 */
#include "legacy/util/toml_text.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kelm::legacy::util {
namespace {

bool is_toml_control(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F; }

bool needs_escaping(std::string_view value) {
  // Three quotes would close the string early.
  if (value.find("\"\"\"") != std::string_view::npos || value.find("\\\\") != std::string_view::npos) return true;
  // TOML drops a line feed directly after the opening quotes.
  if (value.starts_with('\n')) return true;
  // TOML readers may turn CR LF into LF, so any carriage return is escaped.
  return std::any_of(value.begin(), value.end(),
                     [](char c) { return c == '\r' || is_toml_control(static_cast<unsigned char>(c)); });
}

}  // namespace

std::string multiline_string(std::string_view value) {
  std::string body;
  body.reserve(value.size() + 8);
  if (!needs_escaping(value)) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      body += value[i];
      // Adjacent backslashes went to the other branch, so each one met here is doubled: C:\dir
      // becomes C:\\dir.
      const bool lone = value[i] == '\\' && (i == 0 || value[i - 1] != '\\') &&
                        (i + 1 >= value.size() || value[i + 1] != '\\');
      if (lone) body += '\\';
    }
  } else {
    for (std::size_t i = 0; i < value.size(); ++i) {
      const auto c = static_cast<unsigned char>(value[i]);
      if (c == '"' || c == '\\') {
        body += '\\';
        body += static_cast<char>(c);
      } else if (c == '\n' && i == 0) {
        body += "\\n";
      } else if (c == '\r') {
        body += "\\r";
      } else if (is_toml_control(c)) {
        body += fmt::format("\\u{:04X}", c);
      } else {
        body += static_cast<char>(c);
      }
    }
  }
  // A raw value ending in one or two quotes gives four or five in a row, which TOML 1.0 accepts.
  return "\"\"\"" + body + "\"\"\"";
}

}  // namespace kelm::legacy::util
