/*
 * Trims, splits, escapes, decodes and reindents text in single forward scans over bytes, without
 * regard to the locale. The two line splitters share lines_of, which asks line_end_length at each
 * position whether a line end starts there. Functions that return views point into the caller's
 * text, which must outlive them; those that return strings copy. Bytes above 0x7F pass through
 * unchanged, so UTF-8 text stays intact.
 */
#include "common/utils/text.hpp"

#include <optional>

#include "common/exceptions/errors.hpp"

namespace kelm::utils {

std::string_view trim(std::string_view text, std::string_view chars) {
  const auto first = text.find_first_not_of(chars);
  // After this check some character is kept, so find_last_not_of cannot fail. For " ab " the first
  // is 1 and the last 2, which gives substr(1, 2).
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

std::string to_lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

namespace {

// The value of a hex digit, 0 to 15, or -1 for any other character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the line end at `at` (0 where none starts): LF, CR LF and CR, and with `unicode`
// the other boundaries of Unicode in UTF-8.
std::size_t line_end_length(std::string_view text, std::size_t at, bool unicode) {
  // Positions past the end read as 0, which matches no boundary, so the lookahead below needs no
  // bounds checks. The cast makes bytes such as 0xC2 compare as positive numbers where char is
  // signed.
  const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const unsigned c = byte(at);
  if (c == '\n') return 1;
  // The pair is taken as one end, or CR LF would give an extra empty line.
  if (c == '\r') return byte(at + 1) == '\n' ? 2 : 1;
  if (!unicode) return 0;
  if (c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E)) return 1;
  if (c == 0xC2 && byte(at + 1) == 0x85) return 2;  // NEL
  if (c == 0xE2 && byte(at + 1) == 0x80 && (byte(at + 2) == 0xA8 || byte(at + 2) == 0xA9)) return 3;  // U+2028, U+2029
  return 0;
}

std::vector<std::string_view> lines_of(std::string_view text, LineEnds ends, bool unicode) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t end_length = line_end_length(text, i, unicode);
    if (end_length == 0) {
      ++i;
      continue;
    }
    // `start` is where the current line begins and `i` where its end begins; with LineEnds::keep
    // the view is longer by the end itself.
    lines.push_back(text.substr(start, i - start + (ends == LineEnds::keep ? end_length : 0)));
    i += end_length;
    start = i;
  }
  // When the text finishes with a line end, `start` equals the size here and no empty line is
  // added: "a\n" gives one line.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

std::vector<std::string> split(std::string_view text, std::string_view separator) {
  // An empty separator is found at `start` without moving it, so the loop below would never
  // finish.
  if (separator.empty()) return {std::string(text)};
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + separator.size()) {
    parts.emplace_back(text.substr(start, at - start));
  }
  parts.emplace_back(text.substr(start));
  return parts;
}

std::vector<std::string> split(std::string_view text, char separator) {
  // The view refers to the local parameter, which is enough because the parts are copies. Its
  // explicit length lets '\0' be a separator.
  return split(text, std::string_view(&separator, 1));
}

std::vector<std::string_view> split_lines(std::string_view text, LineEnds ends) { return lines_of(text, ends, false); }

std::vector<std::string_view> split_unicode_lines(std::string_view text, LineEnds ends) {
  return lines_of(text, ends, true);
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of an inserted reference is not escaped again.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text. "%2F" gives 2 * 16 + 15 = 47, which is "/". Decoded
    // bytes are not looked at again: "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string camel_to_snake(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 4);
  for (const char c : key) {
    if (c >= 'A' && c <= 'Z') {
      // Also added before a leading capital and between adjacent ones: "URL" becomes "_u_r_l".
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

std::string dedent(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // `<=` lets a text that ends in a line break yield a last empty line, so the break is still
  // there after joining.
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Unset until a line with text is seen, which differs from a shared indentation of zero length.
  std::optional<std::string_view> common;
  for (const auto line : lines) {
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    const std::string_view indent = line.substr(0, first);
    if (!common) {
      common = indent;
      continue;
    }
    // Cuts `common` to the prefix both share, character by character: four blanks and then six
    // leave four, a tab and two blanks leave none.
    std::size_t n = 0;
    while (n < common->size() && n < indent.size() && (*common)[n] == indent[n]) ++n;
    common = common->substr(0, n);
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.find_first_not_of(" \t") == std::string_view::npos) {
      line = {};
    } else if (common) {
      // Each line with text starts with `common`, so the prefix never exceeds the line.
      line.remove_prefix(common->size());
    }
    if (i > 0) out += '\n';
    out += line;
  }
  return out;
}

std::string joined_lines(std::initializer_list<std::string_view> lines) {
  std::string text;
  // A flag instead of a test for empty `text`, because a leading empty line needs its break too:
  // {"", "two"} gives "\ntwo".
  bool first = true;
  for (const auto line : lines) {
    if (!first) text += '\n';
    text += line;
    first = false;
  }
  return text;
}

std::vector<std::string> split_shell_words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from `word` so that a pair of quotes with nothing between them still makes an empty
  // word.
  bool in_word = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has unspecified contents, so it is cleared before reuse.
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (++i == text.size()) throw exceptions::ValueError("No escaped character");
      word += text[i];
    } else if (c == '\'') {
      const auto end = text.find('\'', i + 1);
      if (end == std::string::npos) throw exceptions::ValueError("No closing quotation");
      word.append(text, i + 1, end - i - 1);
      // Left on the closing quote, which the loop's increment steps over. Text right behind it
      // joins the same word: a'b c'd gives "ab cd".
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= text.size()) throw exceptions::ValueError("No closing quotation");
        if (text[i] == '"') break;
        // Inside double quotes a backslash escapes only these.
        if (text[i] == '\\' && i + 1 < text.size() && std::string_view("\\\"$`").find(text[i + 1]) != std::string_view::npos) ++i;
        word += text[i];
      }
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace kelm::utils
