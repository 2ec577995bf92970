/*
 * Reads settings files that consist of `config = {...}` assignments in Python-like literal syntax,
 * and can add an "enabled" option to such a text while leaving its other lines alone. A
 * recursive-descent parser moves one position through the text, and each public parse function
 * starts a new parser. Syntax errors take their line and column from that position, so it has to
 * stand at the offending place when `fail` is called. The option is inserted by lines, and the new
 * text is parsed again and compared with the old mapping before the file is written.
 */
#include "common/config/backend_config_file.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>
#include <system_error>

#include <fmt/format.h>

#include "common/config/atomic_file.hpp"
#include "common/exceptions/errors.hpp"
#include "common/types/patterns.hpp"
#include "common/utils/text_encoding.hpp"

namespace kelm::config {

using kelm::exceptions::BackendConfigurationError;
using types::List;
using types::Map;
using types::Value;

namespace {

// Nested lists and mappings deeper than this are refused rather than risking the stack.
constexpr int kMaxDepth = 64;

// Keeps only views of the text and the source name, so both must outlive the parser. The position
// is not reset between calls: one object serves one parse.
class LiteralParser {
 public:
  LiteralParser(std::string_view text, std::string_view source_name) : text_(text), source_name_(source_name) {
    // Steps over a UTF-8 byte order mark; `at_line_start` accepts position 3 for the same reason.
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  // With several assignments the last one wins; without one the result is none, which differs from
  // an empty mapping.
  std::optional<Map> parse_file() {
    std::optional<Map> result;
    // `as_map` can be used unchecked because `parse_assignments(false, ...)` has already refused
    // other kinds of value.
    parse_assignments(false, [&](std::string_view, Value value) { result = std::move(value.as_map()); });
    return result;
  }

  // Also takes `module = "<text>"`, and a `config` that is any literal (the caller judges it).
  BackendSettingsText parse_settings() {
    BackendSettingsText result;
    parse_assignments(true, [&](std::string_view name, Value value) {
      if (name == "module") {
        result.module = std::move(value.as_string());
      } else {
        result.config = std::move(value);
      }
    });
    return result;
  }

  // Reads one literal and ignores whatever follows it. The maximum keeps offset 0 from going back
  // before a byte order mark.
  Value parse_literal_from(std::size_t offset) {
    pos_ = std::max(pos_, offset);
    skip_blank();
    return parse_value(0);
  }

 private:
  // Reads statements up to the end of the text and hands each to `store` in file order, so an
  // error in a later statement is thrown after earlier ones were stored.
  template <class Store>
  void parse_assignments(bool with_module, Store store) {
    while (true) {
      skip_top_level_blank();
      if (at_end()) return;
      if (!at_line_start()) fail("unexpected text");
      std::string_view name = "config";
      if (with_module && take_word("module")) {
        name = "module";
      } else if (!take_word("config")) {
        fail(peek_is_blank() ? "unexpected indentation" : "unexpected text");
      }
      skip_inline_blank();
      if (!take('=')) fail(fmt::format("expected '=' after '{}'", name));
      skip_inline_blank();
      const auto value_pos = pos_;
      Value value = parse_value(0);
      // "module" must be a text in either mode. "config" must be a mapping only when modules are
      // not accepted; otherwise the caller gets any literal.
      if (name == "module" ? !value.is_string() : !with_module && !value.is_map()) {
        // Parsing has moved past the value; going back makes the error point at its start.
        pos_ = value_pos;
        fail(fmt::format("the value of '{}' is not a {}", name, name == "module" ? "text" : "mapping"));
      }
      skip_inline_blank();
      skip_comment();
      // The last line may lack its line break. A carriage return before the break was already
      // skipped as a blank.
      if (!at_end() && !take('\n')) fail(name == "module" ? "unexpected text after the module name" : "unexpected text after the mapping");
      store(name, std::move(value));
    }
  }

  [[noreturn]] void fail(std::string_view what) const {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    throw BackendConfigurationError(
        fmt::format("Failed to read settings file '{}': {} at line {}, column {}", source_name_, what, line, column));
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // The zero character at the end matches no token, so callers can compare without a bounds check;
  // those that must name the end of the file ask `at_end`.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  bool peek_is_blank() const { return peek() == ' ' || peek() == '\t'; }
  bool at_line_start() const { return pos_ == 0 || text_[pos_ - 1] == '\n' || (pos_ == 3 && text_.starts_with("\xEF\xBB\xBF")); }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // Matches whole words only and moves only on a match: "config" is not taken from "configs" or
  // "config_x".
  bool take_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    const std::size_t after = pos_ + word.size();
    if (after < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[after])) || text_[after] == '_')) {
      return false;
    }
    pos_ = after;
    return true;
  }

  void skip_comment() {
    if (peek() != '#') return;
    while (!at_end() && peek() != '\n') ++pos_;
  }
  // Blanks on the current line (outside brackets a line break ends the statement).
  void skip_inline_blank() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\f' || peek() == '\r') ++pos_;
  }
  // Whole blank and comment lines between statements; stops at the first character of a statement.
  void skip_top_level_blank() {
    while (!at_end()) {
      const std::size_t line_start = pos_;
      skip_inline_blank();
      skip_comment();
      if (take('\n')) continue;
      if (at_end()) return;
      // Returning to the start of the line keeps its indentation visible, so that
      // `parse_assignments` can refuse it.
      pos_ = line_start;
      return;
    }
  }
  // Inside brackets line breaks, comments and backslash continuations are blank too.
  void skip_blank() {
    while (!at_end()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '#') {
        skip_comment();
      } else if (c == '\\' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
        pos_ += 2;
      } else {
        return;
      }
    }
  }

  // Expects the position on the first character of the value, which alone decides the kind except
  // for True and False. `depth` counts the enclosing brackets: 65 brackets may be nested if the
  // innermost pair is empty, but a value inside the 65th has depth 65 and is refused.
  Value parse_value(int depth) {
    if (depth > kMaxDepth) fail("nesting too deep");
    const char c = peek();
    if (c == '{') return parse_map(depth);
    if (c == '[') return parse_list(depth);
    if (c == '"' || c == '\'') return Value(parse_string());
    if (c == '-' || c == '+' || c == '.' || std::isdigit(static_cast<unsigned char>(c))) return parse_number();
    if (take_word("True")) return Value(true);
    if (take_word("False")) return Value(false);
    if (at_end()) fail("unexpected end of file");
    fail("unexpected text");
  }

  Value parse_map(int depth) {
    ++pos_;  // '{'
    Map map;
    skip_blank();
    // Testing for the closing brace here accepts both "{}" and a comma before the brace; "{,}"
    // still fails because a key must follow.
    while (!take('}')) {
      if (peek() != '"' && peek() != '\'') fail(at_end() ? "unexpected end of file" : "expected a quoted key");
      std::string key = parse_string();
      skip_blank();
      if (!take(':')) fail("expected ':' after key");
      skip_blank();
      Value value = parse_value(depth + 1);
      map.insert_or_assign(std::move(key), std::move(value));
      skip_blank();
      if (take('}')) break;
      if (!take(',')) fail(at_end() ? "unexpected end of file" : "expected ',' or '}'");
      skip_blank();
    }
    return Value(std::move(map));
  }

  Value parse_list(int depth) {
    ++pos_;  // '['
    List list;
    skip_blank();
    // As with mappings, this accepts an empty list and a comma after the last element.
    while (!take(']')) {
      list.push_back(parse_value(depth + 1));
      skip_blank();
      if (take(']')) break;
      if (!take(',')) fail(at_end() ? "unexpected end of file" : "expected ',' or ']'");
      skip_blank();
    }
    return Value(std::move(list));
  }

  // Takes exactly `count` digits, or fails at the first character that is not one. Callers ask for
  // 8 at most, which fit into 32 bits without overflow.
  unsigned hex_digits(std::size_t count) {
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = peek();
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) fail("invalid escape sequence");
      value = value * 16 + static_cast<unsigned>(digit);
      ++pos_;
    }
    return value;
  }

  // Starts on the opening quote, and only the same kind of quote ends the text, so "it's" needs no
  // escape.
  std::string parse_string() {
    const char quote = text_[pos_++];
    std::string out;
    while (true) {
      // A bare line break is an error; a text goes on to the next line only by a backslash at the
      // line's end.
      if (at_end() || peek() == '\n') fail("unterminated text");
      const char c = text_[pos_++];
      if (c == quote) return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) fail("unterminated text");
      const char e = text_[pos_++];
      switch (e) {
        // The backslash and the line break both vanish, joining the two lines.
        case '\n': break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        // The number is a code point, not a raw byte: \xe9 becomes the two UTF-8 bytes of U+00E9.
        case 'x': utils::append_utf8(out, hex_digits(2)); break;
        case 'u':
        case 'U': {
          const char32_t cp = hex_digits(e == 'u' ? 4 : 8);
          // Surrogates and numbers above 0x10FFFF are not characters and have no valid UTF-8 form.
          if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail("invalid escape sequence");
          utils::append_utf8(out, cp);
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            unsigned value = static_cast<unsigned>(e - '0');
            // At most three octal digits in all: for \101 the value goes 1, 8, 65, which is "A". A
            // following 8 or 9 is ordinary text.
            for (int i = 0; i < 2 && peek() >= '0' && peek() <= '7'; ++i) value = value * 8 + static_cast<unsigned>(text_[pos_++] - '0');
            utils::append_utf8(out, value);
          } else if (e == 'N') {
            fail("named escape sequences are not supported");
          } else {
            // Unknown escapes keep their backslash, as Windows paths in older files rely on.
            out += '\\';
            out += e;
          }
      }
    }
  }

  // Digits with single underscores between them; false when there are none.
  bool take_digits(std::string& out) {
    if (!std::isdigit(static_cast<unsigned char>(peek()))) return false;
    while (true) {
      out += text_[pos_++];
      // An underscore is consumed only with a digit right after it: "1_000" gives "1000". In
      // "1__0" or "1_" the reading stops at the underscore, which `parse_number` then refuses.
      if (peek() == '_' && pos_ + 1 < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_ + 1]))) {
        ++pos_;
        continue;
      }
      if (!std::isdigit(static_cast<unsigned char>(peek()))) return true;
    }
  }

  Value parse_number() {
    const std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-' || peek() == '+') {
      // Blanks may follow the sign, so "- 5" is -5. A plus sign is dropped here because
      // std::from_chars does not accept one.
      negative = text_[pos_++] == '-';
      skip_inline_blank();
    }
    std::string digits;
    const bool has_int = take_digits(digits);
    bool is_float = false;
    if (peek() == '.') {
      ++pos_;
      is_float = true;
      // One side of the point may be empty: "1." and ".5" are numbers, "." alone is not.
      digits += '.';
      const bool has_fraction = take_digits(digits);
      if (!has_int && !has_fraction) {
        pos_ = start;
        fail("invalid number");
      }
    } else if (!has_int) {
      pos_ = start;
      fail("invalid number");
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      digits += text_[pos_++];
      if (peek() == '+' || peek() == '-') digits += text_[pos_++];
      if (!take_digits(digits)) fail("invalid number");
    }
    // Refuses text glued to the number, such as "12ab", and also "0x10", where the digits end
    // after the 0.
    if (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_') fail("invalid number");
    // The minus goes in before the conversion, not after it, so that the smallest 64-bit number
    // can be read although its magnitude alone would overflow.
    if (negative) digits.insert(digits.begin(), '-');
    const char* first = digits.data();
    const char* last = digits.data() + digits.size();
    if (is_float) {
      double d = 0;
      const auto [ptr, ec] = std::from_chars(first, last, d);
      // A number too large for a double, such as 1e999, fails here too.
      if (ec != std::errc() || ptr != last) fail("invalid number");
      return Value(d);
    }
    // Leading zeros are not allowed in whole numbers ("012"), only zeros themselves ("00").
    const std::string_view magnitude = std::string_view(digits).substr(negative ? 1 : 0);
    if (magnitude.size() > 1 && magnitude[0] == '0' && magnitude.find_first_not_of('0') != std::string_view::npos) {
      fail("leading zeros in a number");
    }
    std::int64_t n = 0;
    const auto [ptr, ec] = std::from_chars(first, last, n);
    // Whole numbers outside the signed 64-bit range are refused, not turned into floating-point
    // ones.
    if (ec == std::errc::result_out_of_range) fail("number out of range");
    if (ec != std::errc() || ptr != last) fail("invalid number");
    return Value(n);
  }

  std::string_view text_;
  std::string_view source_name_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<Map> parse_backend_config_text(std::string_view text, std::string_view source_name) {
  return LiteralParser(text, source_name).parse_file();
}

BackendSettingsText parse_backend_settings_text(std::string_view text, std::string_view source_name) {
  return LiteralParser(text, source_name).parse_settings();
}

Value parse_literal_at(std::string_view text, std::size_t offset, std::string_view source_name) {
  return LiteralParser(text, source_name).parse_literal_from(offset);
}

// Gives the text with an `"enabled": True,` line after the line that opens the mapping, or none
// when there is no mapping, the option is already there or the line does not fit. A text that does
// not parse to begin with throws. Working on lines instead of writing the mapping out anew keeps
// comments and layout.
std::optional<std::string> insert_enabled_option(std::string_view text, std::string_view source_name) {
  const auto current = parse_backend_config_text(text, source_name);
  if (!current || current->contains("enabled")) return std::nullopt;

  static const types::Pattern assignment_line(R"(config\s*=)");
  static const types::Pattern key_line(R"((\s*)["']([^"']*)["']\s*:)");
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const auto end = text.find('\n', start);
    // A text ending in a line break gives an empty last line, so that joining the lines again
    // restores that break.
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::optional<std::size_t> insert_at;
  std::string indent = "    ";
  types::MatchGroups groups;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The last matching line counts, as the last assignment does when parsing. The index is that
    // of the line after it.
    if (assignment_line.matches(lines[i])) insert_at = i + 1;
    // The indentation of the last key line is used, even if that key is nested; inside the braces
    // blanks have no meaning, so this affects only the look.
    if (key_line.match(lines[i], groups)) indent = std::string(groups[1]);
  }
  if (!insert_at) return std::nullopt;

  const std::string enabled_line = indent + "\"enabled\": True,";
  std::string result;
  result.reserve(text.size() + enabled_line.size() + 1);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == *insert_at) result.append(enabled_line).append("\n");
    result.append(lines[i]);
    if (i + 1 < lines.size()) result += '\n';
  }
  // The assignment is on the last line, so the loop never reached the index. For the single line
  // "config = {}" the new line lands behind the closing brace, the parse below reports unexpected
  // indentation, and the result is none.
  if (*insert_at == lines.size()) result.append("\n").append(enabled_line);

  // The line goes in only where it lands inside the mapping: never write a file that would no
  // longer read, or read as something else.
  try {
    auto updated = parse_backend_config_text(result, source_name);
    if (!updated) return std::nullopt;
    const Value* enabled = updated->find("enabled");
    if (enabled == nullptr || *enabled != Value(true)) return std::nullopt;
    // Without the new key the mapping must equal the old one, so an insertion that altered another
    // setting is dropped.
    updated->erase("enabled");
    if (!(*updated == *current)) return std::nullopt;
  } catch (const BackendConfigurationError&) {
    // A line that breaks the syntax is no error for the caller, whose own text has already parsed.
    return std::nullopt;
  }
  return result;
}

// A missing file gives an empty mapping, while an existing file without a `config` assignment is
// an error. With `add_enabled_option` reading may also rewrite the file.
Map read_backend_config_file(const std::filesystem::path& path, bool add_enabled_option) {
  std::error_code ec;
  // If the test itself fails, the code goes on to open the file, so that a file that cannot be
  // examined is not taken for a missing one.
  if (!std::filesystem::exists(path, ec) && !ec) return {};
  // Streams do not promise to set errno. Clearing it keeps an older error out of the report, and
  // EIO stands in when nothing was set.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  if (in) buffer << in.rdbuf();
  if (!in || in.bad()) {
    throw std::filesystem::filesystem_error("Failed to read settings file", path,
                                            std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
  }
  std::string text = std::move(buffer).str();
  if (add_enabled_option) {
    if (auto updated = insert_enabled_option(text, path.string())) {
      // A failed write throws, so the caller then gets no settings either. Only after the write
      // does the new text replace the one read.
      write_file_atomically(path, *updated);
      text = std::move(*updated);
    }
  }
  // Parses the text as it now stands in the file, so an added option is part of the result.
  auto result = parse_backend_config_text(text, path.string());
  if (!result) {
    throw BackendConfigurationError(fmt::format("Failed to read settings file '{}': no 'config' assignment", path.string()));
  }
  return std::move(*result);
}

// Puts "_" before each capital and lowers it: "bootImage" becomes "boot_image". A leading capital
// gets one too, so "Name" becomes "_name", and "ID" becomes "_i_d".
std::string backend_setting_name(std::string_view key) {
  std::string name;
  name.reserve(key.size() + 4);
  for (const char c : key) {
    // The cast matters because std::isupper is undefined for negative values, which bytes above
    // 127 can have as plain char.
    if (std::isupper(static_cast<unsigned char>(c)) != 0) {
      name += '_';
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      name += c;
    }
  }
  return name;
}

}  // namespace kelm::config
