/*
 * Turns text into an option-file value in two steps: backslash escapes first, then, if needed, a
 * pair of quotes chosen by looking at the escaped text.
 */
#include "common/config/mysql_option_file.hpp"

namespace kelm::config {

std::string option_file_escape(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      case '\t': escaped += "\\t"; break;
      case '\b': escaped += "\\b"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string option_file_value(std::string_view value) {
  std::string escaped = option_file_escape(value);
  // Testing the ends for spaces is enough, since an outer tab has already become a visible escape.
  const bool needs_quotes = escaped.find_first_of("#'\"") != std::string::npos ||
                            (!escaped.empty() && (escaped.front() == ' ' || escaped.back() == ' '));
  if (!needs_quotes) return escaped;
  if (escaped.find('"') == std::string::npos) return "\"" + escaped + "\"";
  if (escaped.find('\'') == std::string::npos) return "'" + escaped + "'";
  return escaped;
}

}  // namespace kelm::config
