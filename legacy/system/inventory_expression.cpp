/*
 * Evaluates small Python-like expressions: a chain of method calls and subscripts, applied either
 * to a value handed in or to a literal that opens the expression. Parser reads the text once from
 * left to right and carries one current value; call() and index() read their arguments and pass
 * them to call_operation or subscript, whose result becomes the new current value. Arguments are
 * literals and cannot be expressions themselves, and names outside the fixed list of operations
 * are refused. Positions and widths count UTF-8 characters, not bytes. Errors detected here are
 * raised through fail() as ValueError.
 */
#include "legacy/system/inventory_expression.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/types/force.hpp"
#include "common/utils/text.hpp"

namespace kelm::legacy::system {
namespace {

using exceptions::ValueError;
using types::List;
using types::Value;

// Widths of padding operations stay small: a configuration never pads a hardware value further.
constexpr std::int64_t kMaxWidth = 4096;
// Replacements cannot grow a text past this size, so a chain of them cannot exhaust memory.
constexpr std::size_t kMaxText = 1 << 20;

[[noreturn]] void fail(const std::string& message) { throw ValueError(message); }

// The characters of a UTF-8 text, each a view of its bytes; a byte that starts no valid sequence
// is a character of its own.
std::vector<std::string_view> characters_of(std::string_view text) {
  // The views point into text, so the result is valid only while the text's bytes stay where they
  // are.
  std::vector<std::string_view> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: below 0x80 one byte, from 0xC0 two, from 0xE0 three, from
    // 0xF0 four. A continuation byte met here, 0x80 to 0xBF, counts as one.
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text falls back to one byte, which also keeps the loop
    // below inside the text.
    if (i + length > text.size()) length = 1;
    for (std::size_t k = 1; k < length; ++k) {
      // Each following byte must have the form 10xxxxxx. For the bytes C3 41 the test fails, so C3
      // stands alone and 41 is read as the next character.
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        length = 1;
        break;
      }
    }
    out.push_back(text.substr(i, length));
    i += length;
  }
  return out;
}

std::size_t character_count(std::string_view text) { return characters_of(text).size(); }

// The character index of a byte offset.
std::int64_t character_index(std::string_view text, std::size_t byte_offset) {
  // Counts the characters in front of the offset: in "é1" the digit is at byte 2 but at index 1.
  return static_cast<std::int64_t>(character_count(text.substr(0, byte_offset)));
}

bool is_blank(std::string_view character) {
  // A multi-byte character is never blank here, so a Unicode space neither separates words nor
  // gets stripped by default.
  return character.size() == 1 && utils::kBlanks.find(character[0]) != std::string_view::npos;
}

const char* kind_name(const Value& value) {
  switch (value.kind()) {
    case types::Kind::Null: return "NoneType";
    case types::Kind::Bool: return "bool";
    case types::Kind::Int:
    case types::Kind::UInt: return "int";
    case types::Kind::Double: return "float";
    case types::Kind::String: return "str";
    case types::Kind::Bytes: return "bytes";
    case types::Kind::List: return "list";
    case types::Kind::Map: return "dict";
  }
  return "object";
}

// ---- operations ----------------------------------------------------------------------------

struct Call {
  // Views and references to the caller's data: a Call must not outlive the name, value and
  // arguments it was built from.
  std::string_view name;
  const Value& self;
  const List& args;

  // Has to run before text(i), integer(i) or width(i), which index args without a bounds check of
  // their own.
  void arity(std::size_t least, std::size_t most) const {
    if (args.size() < least || args.size() > most) {
      fail(fmt::format("{}() takes {} to {} arguments ({} given)", name, least, most, args.size()));
    }
  }
  const std::string& text_self() const {
    if (!self.is_string()) fail(fmt::format("'{}' object has no operation '{}'", kind_name(self), name));
    return self.as_string();
  }
  const std::string& text(std::size_t i) const {
    if (!args[i].is_string())
      fail(fmt::format("{}() argument {} must be str, not {}", name, i + 1, kind_name(args[i])));
    return args[i].as_string();
  }
  std::optional<std::string> optional_text(std::size_t i) const {
    if (i >= args.size() || args[i].is_null()) return std::nullopt;
    return text(i);
  }
  std::int64_t integer(std::size_t i) const {
    // Bool is excluded explicitly because True must not pass as the number 1.
    if (!args[i].is_int() || args[i].is_bool()) {
      fail(fmt::format("{}() argument {} must be int, not {}", name, i + 1, kind_name(args[i])));
    }
    if (args[i].kind() == types::Kind::UInt) fail(fmt::format("{}() argument {} is too large", name, i + 1));
    return args[i].as_int();
  }
  std::int64_t width(std::size_t i) const {
    const std::int64_t value = integer(i);
    // Only the upper side is limited; a negative width passes, and pad then returns the text
    // unchanged.
    if (value > kMaxWidth) fail(fmt::format("{}() width {} is too large", name, value));
    return value;
  }
};

std::string strip(std::string_view text, const std::optional<std::string>& chars, bool left, bool right) {
  // Works on whole characters, so a multi-byte character in chars is removed as a unit and not
  // byte by byte. The order in chars does not matter: stripping "ab" from "abcba" leaves "c".
  const auto characters = characters_of(text);
  const auto set = chars ? characters_of(*chars) : std::vector<std::string_view>{};
  const auto strippable = [&](std::string_view c) {
    return chars ? std::find(set.begin(), set.end(), c) != set.end() : is_blank(c);
  };
  std::size_t begin = 0;
  std::size_t end = characters.size();
  if (left) {
    while (begin < end && strippable(characters[begin])) ++begin;
  }
  if (right) {
    while (end > begin && strippable(characters[end - 1])) --end;
  }
  std::string out;
  for (std::size_t i = begin; i < end; ++i) out += characters[i];
  return out;
}

List split(const std::string& text, const std::optional<std::string>& separator, std::int64_t maxsplit,
           bool from_right) {
  List parts;
  if (separator) {
    if (separator->empty()) fail("empty separator");
    std::vector<std::string> pieces = utils::split(text, *separator);
    // n splits give n + 1 parts, so rejoining is needed only above that; a negative maxsplit means
    // no limit.
    if (maxsplit >= 0 && pieces.size() > static_cast<std::size_t>(maxsplit) + 1) {
      // Rejoin the pieces beyond the allowed splits on the side the split does not start from.
      const std::size_t keep = static_cast<std::size_t>(maxsplit);
      std::vector<std::string> joined;
      if (!from_right) {
        // With maxsplit 1, "a,b,c,d" keeps "a" and rejoins the rest to "b,c,d".
        joined.assign(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(keep));
        std::string rest = pieces[keep];
        for (std::size_t i = keep + 1; i < pieces.size(); ++i) rest += *separator + pieces[i];
        joined.push_back(std::move(rest));
      } else {
        // The same text from the right: 4 pieces less 1 kept makes first_kept 3, so "a,b,c" is
        // rejoined and "d" stays a part.
        const std::size_t first_kept = pieces.size() - keep;
        std::string rest = pieces[0];
        for (std::size_t i = 1; i < first_kept; ++i) rest += *separator + pieces[i];
        joined.push_back(std::move(rest));
        joined.insert(joined.end(), pieces.begin() + static_cast<std::ptrdiff_t>(first_kept), pieces.end());
      }
      pieces = std::move(joined);
    }
    for (auto& piece : pieces) parts.emplace_back(std::move(piece));
    return parts;
  }
  // Runs of blanks separate; blanks at the ends give no empty parts.
  std::vector<std::string> words;
  std::string current;
  bool in_word = false;
  const auto characters = characters_of(text);
  std::size_t splits = 0;
  if (!from_right) {
    for (std::size_t i = 0; i < characters.size(); ++i) {
      if (is_blank(characters[i]) && !(maxsplit >= 0 && splits >= static_cast<std::size_t>(maxsplit))) {
        if (in_word) {
          words.push_back(std::move(current));
          current.clear();
          in_word = false;
          ++splits;
        }
      } else {
        if (!in_word && maxsplit >= 0 && splits >= static_cast<std::size_t>(maxsplit)) {
          // The rest of the text, blanks and all, is the last part.
          std::string rest;
          for (std::size_t k = i; k < characters.size(); ++k) rest += characters[k];
          words.push_back(std::move(rest));
          in_word = false;
          current.clear();
          break;
        }
        current += characters[i];
        in_word = true;
      }
    }
    if (in_word) words.push_back(std::move(current));
  } else {
    // Walks backwards with n one past the current character, since an unsigned index could not go
    // below 0 to end the loop.
    for (std::size_t n = characters.size(); n > 0; --n) {
      const std::string_view c = characters[n - 1];
      if (is_blank(c)) {
        if (in_word) {
          words.push_back(std::move(current));
          current.clear();
          in_word = false;
          ++splits;
        }
      } else {
        if (!in_word && maxsplit >= 0 && splits >= static_cast<std::size_t>(maxsplit)) {
          std::string rest;
          // The split limit is used up, so everything up to and including this character becomes
          // the first part: "a b c" with maxsplit 1 gives "a b" and "c".
          for (std::size_t k = 0; k < n; ++k) rest += characters[k];
          words.push_back(std::move(rest));
          in_word = false;
          current.clear();
          break;
        }
        // Inserts the character whole at the front, which keeps both the order of the word and the
        // order of the bytes within the character.
        current.insert(0, c);
        in_word = true;
      }
    }
    if (in_word) words.push_back(std::move(current));
    std::reverse(words.begin(), words.end());
  }
  for (auto& word : words) parts.emplace_back(std::move(word));
  return parts;
}

std::string replace(const std::string& text, const std::string& old_text, const std::string& new_text,
                    std::int64_t count) {
  std::string out;
  if (old_text.empty()) {
    // An empty pattern matches before every character and at the end.
    const auto characters = characters_of(text);
    std::int64_t done = 0;
    for (const auto c : characters) {
      // "ab" with "-" becomes "-a-b-"; with a count of 2 the end gets none and the result is
      // "-a-b".
      if (count < 0 || done < count) {
        out += new_text;
        ++done;
      }
      out += c;
      if (out.size() > kMaxText) fail("replace() result is too long");
    }
    if (count < 0 || done < count) out += new_text;
    return out;
  }
  std::size_t start = 0;
  std::int64_t done = 0;
  for (std::size_t at; (count < 0 || done < count) && (at = text.find(old_text, start)) != std::string::npos;) {
    out.append(text, start, at - start);
    out += new_text;
    // Continues behind the match in the old text, so inserted text is not searched again and
    // replacing "a" by "aa" comes to an end.
    start = at + old_text.size();
    ++done;
    if (out.size() > kMaxText) fail("replace() result is too long");
  }
  out.append(text, start);
  return out;
}

std::int64_t parse_integer(std::string_view text, std::int64_t base, std::string_view shown) {
  const std::string_view trimmed = utils::trim(text);
  std::string_view digits = trimmed;
  bool negative = false;
  // The sign is taken off by hand because the magnitude is read as unsigned, for which from_chars
  // accepts no sign; a second sign therefore fails.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const auto has_prefix = [&](char letter) {
    // letter is lower case, and 32 less is its ASCII capital. More than two characters are
    // required, so with base 0 or 16 a bare "0x" has no prefix and fails as a number.
    return digits.size() > 2 && digits[0] == '0' && (digits[1] == letter || digits[1] == letter - 32);
  };
  if (base == 0) {
    // Base 0 lets the prefix decide: "0x1F" gives 31, "0b101" gives 5, and a text without prefix
    // is read in base 10.
    base = has_prefix('x') ? 16 : has_prefix('o') ? 8 : has_prefix('b') ? 2 : 10;
    if (base != 10) digits.remove_prefix(2);
  } else if ((base == 16 && has_prefix('x')) || (base == 8 && has_prefix('o')) || (base == 2 && has_prefix('b'))) {
    digits.remove_prefix(2);
  }
  std::uint64_t magnitude = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, static_cast<int>(base));
  // The end pointer must reach the end of the text, or "12ab" in base 10 would pass as 12.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    fail(fmt::format("invalid literal for int() with base {}: {}", base, types::quote(shown)));
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Negative numbers reach one further than positive ones: 9223372036854775808 is accepted only
  // with a minus sign.
  if (magnitude > kMax + (negative ? 1 : 0)) fail(fmt::format("int() value {} is too large", types::quote(shown)));
  // The lowest value is returned as a constant, since its magnitude does not fit the signed type
  // and could not be cast and then negated.
  if (negative)
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

Value to_int(const Call& call) {
  call.arity(0, 1);
  const Value& self = call.self;
  if (call.args.size() == 1) {
    const std::int64_t base = call.integer(0);
    if (base != 0 && (base < 2 || base > 36)) fail("int() base must be >= 2 and <= 36, or 0");
    return parse_integer(call.text_self(), base, call.self.as_string());
  }
  if (self.is_bool()) return static_cast<std::int64_t>(self.as_bool() ? 1 : 0);
  if (self.is_int()) return self;
  if (self.is_double()) {
    const double d = self.as_double();
    // The bounds are plus and minus 2 to the power 63. Casting a double outside that range is
    // undefined in C++, so the test must come first; the lower bound itself fits and passes. The
    // cast drops the fraction: -2.7 gives -2.
    if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) {
      fail(fmt::format("cannot convert float {} to integer", types::format_double(d)));
    }
    return static_cast<std::int64_t>(d);
  }
  if (self.is_string()) return parse_integer(self.as_string(), 10, self.as_string());
  fail(fmt::format("int() argument must be a string or a number, not '{}'", kind_name(self)));
}

Value to_float(const Call& call) {
  call.arity(0, 0);
  const Value& self = call.self;
  if (self.is_bool()) return self.as_bool() ? 1.0 : 0.0;
  if (self.is_int())
    return self.kind() == types::Kind::UInt ? static_cast<double>(self.as_uint()) : static_cast<double>(self.as_int());
  if (self.is_double()) return self;
  if (self.is_string()) {
    std::string_view text = utils::trim(self.as_string());
    // std::from_chars takes a minus sign but no plus sign.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    double d = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
      fail(fmt::format("could not convert string to float: {}", types::quote(self.as_string())));
    }
    return d;
  }
  fail(fmt::format("float() argument must be a string or a number, not '{}'", kind_name(self)));
}

std::string pad(std::string_view text, std::int64_t width, std::string_view fill, char where) {
  // Width counts characters and not bytes, so "é" padded to 3 gets two fill characters.
  const auto length = static_cast<std::int64_t>(character_count(text));
  if (width <= length) return std::string(text);
  const std::int64_t missing = width - length;
  // Left share by mode: none for 'l', the whole gap for 'r', half for centring. An odd gap gives
  // its extra character to the left only when the width is odd too: "ab" in width 5 has a gap of
  // 3, split 2 and 1; "abc" in width 6 is split 1 and 2.
  const std::int64_t left = where == 'l' ? 0 : where == 'r' ? missing : missing / 2 + (missing & width & 1);
  std::string out;
  for (std::int64_t i = 0; i < left; ++i) out += fill;
  out += text;
  for (std::int64_t i = left; i < missing; ++i) out += fill;
  return out;
}

std::string fill_character(const Call& call, std::size_t i) {
  if (i >= call.args.size()) return " ";
  const std::string& fill = call.text(i);
  if (character_count(fill) != 1) fail("The fill character must be exactly one character long");
  return fill;
}

bool all_characters(const std::string& text, int (*test)(int)) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c >= 0x80 || test(c) == 0) return false;
  }
  return true;
}

int is_ascii_digit(int c) { return c >= '0' && c <= '9' ? 1 : 0; }
int is_ascii_alpha(int c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z' ? 1 : 0; }
int is_ascii_alnum(int c) { return is_ascii_digit(c) != 0 || is_ascii_alpha(c) != 0 ? 1 : 0; }
int is_ascii_space(int c) { return utils::kBlanks.find(static_cast<char>(c)) != std::string_view::npos ? 1 : 0; }

// Case tests of Python: at least one cased character and none of the other case.
bool case_test(const std::string& text, bool lower) {
  bool cased = false;
  for (const auto c : characters_of(text)) {
    const std::string down = types::lower_text(c);
    const std::string up = types::upper_text(c);
    // Digits, punctuation and the like are the same in both cases and decide nothing: "abc1" is
    // lower case, "123" is neither.
    if (down == up) continue;
    if ((lower ? down : up) != c) return false;
    cased = true;
  }
  return cased;
}

std::string title_case(const std::string& text, bool only_first) {
  std::string out;
  bool previous_cased = false;
  bool first = true;
  for (const auto c : characters_of(text)) {
    const std::string down = types::lower_text(c);
    const std::string up = types::upper_text(c);
    const bool cased = down != up;
    if (only_first) {
      out += first ? up : down;
    } else {
      // A letter becomes a capital only when the character before it has no case: "ab1cd e" gives
      // "Ab1Cd E".
      out += cased ? (previous_cased ? down : up) : std::string(c);
    }
    previous_cased = cased;
    first = false;
  }
  return out;
}

// The first (or last) start of `needle` in `text` as a character index, or -1.
std::int64_t find_text(const std::string& text, const std::string& needle, bool last) {
  const std::size_t at = last ? text.rfind(needle) : text.find(needle);
  return at == std::string::npos ? -1 : character_index(text, at);
}

std::int64_t count_text(const std::string& text, const std::string& needle) {
  // An empty needle lies before each character and at the end, hence one more than the characters.
  if (needle.empty()) return static_cast<std::int64_t>(character_count(text)) + 1;
  std::int64_t n = 0;
  // Steps over the whole match, so matches do not overlap: "aa" is found once in "aaa".
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

Value call_list_operation(const Call& call) {
  const List& list = call.self.as_list();
  if (call.name == "count") {
    call.arity(1, 1);
    return static_cast<std::int64_t>(std::count(list.begin(), list.end(), call.args[0]));
  }
  if (call.name == "index") {
    call.arity(1, 1);
    const auto it = std::find(list.begin(), list.end(), call.args[0]);
    if (it == list.end()) fail(fmt::format("{} is not in list", types::repr(call.args[0])));
    return static_cast<std::int64_t>(it - list.begin());
  }
  if (call.name == "str") {
    call.arity(0, 0);
    return types::to_text(call.self);
  }
  fail(fmt::format("'list' object has no operation '{}'", call.name));
}

Value call_operation(std::string_view name, const Value& self, const List& args) {
  const Call call{name, self, args};
  // int and float come first because they accept several kinds and report the wrong ones
  // themselves.
  if (name == "int") return to_int(call);
  if (name == "float") return to_float(call);
  // Lists branch off ahead of the text operations because count and index exist for both, and for
  // a list they compare whole elements.
  if (self.is_list()) return call_list_operation(call);
  if (name == "str") {
    call.arity(0, 0);
    return types::to_text(self);
  }
  // From here on the value must be a text; a number with lower(), say, fails in this line with its
  // kind named.
  const std::string& text = call.text_self();
  if (name == "lower" || name == "upper" || name == "title" || name == "capitalize") {
    call.arity(0, 0);
    if (name == "lower") return types::lower_text(text);
    if (name == "upper") return types::upper_text(text);
    return title_case(text, name == "capitalize");
  }
  if (name == "strip" || name == "lstrip" || name == "rstrip") {
    call.arity(0, 1);
    return strip(text, call.optional_text(0), name != "rstrip", name != "lstrip");
  }
  if (name == "split" || name == "rsplit") {
    call.arity(0, 2);
    return split(text, call.optional_text(0), args.size() > 1 ? call.integer(1) : -1, name == "rsplit");
  }
  if (name == "splitlines") {
    call.arity(0, 0);
    List lines;
    for (const auto line : utils::split_unicode_lines(text)) lines.emplace_back(std::string(line));
    return lines;
  }
  if (name == "replace") {
    call.arity(2, 3);
    return replace(text, call.text(0), call.text(1), args.size() > 2 ? call.integer(2) : -1);
  }
  if (name == "startswith" || name == "endswith") {
    call.arity(1, 1);
    const std::string& affix = call.text(0);
    // Keeps the subtraction below from wrapping when the affix is longer than the text.
    if (affix.size() > text.size()) return false;
    return name == "startswith" ? text.compare(0, affix.size(), affix) == 0
                                : text.compare(text.size() - affix.size(), affix.size(), affix) == 0;
  }
  if (name == "find" || name == "rfind" || name == "index") {
    call.arity(1, 1);
    const std::int64_t at = find_text(text, call.text(0), name == "rfind");
    if (at < 0 && name == "index") fail("substring not found");
    return at;
  }
  if (name == "count") {
    call.arity(1, 1);
    return count_text(text, call.text(0));
  }
  // An unknown name that starts with "is" matches nothing in this block and runs on to the failure
  // at the end.
  if (name.substr(0, 2) == "is") {
    call.arity(0, 0);
    if (name == "isdigit") return all_characters(text, is_ascii_digit);
    if (name == "isalpha") return all_characters(text, is_ascii_alpha);
    if (name == "isalnum") return all_characters(text, is_ascii_alnum);
    if (name == "isspace") return all_characters(text, is_ascii_space);
    if (name == "islower") return case_test(text, true);
    if (name == "isupper") return case_test(text, false);
  }
  if (name == "zfill") {
    call.arity(1, 1);
    const std::int64_t width = call.width(0);
    // The zeros go between sign and digits: "-5" with width 4 pads "5" to 3 and gives "-005".
    const bool signed_text = !text.empty() && (text[0] == '+' || text[0] == '-');
    const std::string body = pad(std::string_view(text).substr(signed_text ? 1 : 0),
                                 width - (signed_text ? 1 : 0), "0", 'r');
    return signed_text ? text.substr(0, 1) + body : body;
  }
  if (name == "center" || name == "ljust" || name == "rjust") {
    call.arity(1, 2);
    return pad(text, call.width(0), fill_character(call, 1), name == "center" ? 'c' : name == "ljust" ? 'l' : 'r');
  }
  fail(fmt::format("'str' object has no operation '{}'", name));
}

// Python's index normalisation: a negative index counts from the end.
std::int64_t normalise(std::int64_t index, std::int64_t length) { return index < 0 ? index + length : index; }

// Handles single indices and slices for texts and lists. Without slice, start must be set; index()
// makes sure of that by refusing empty brackets.
Value subscript(const Value& self, std::optional<std::int64_t> start, std::optional<std::int64_t> stop,
                std::optional<std::int64_t> step, bool slice) {
  std::vector<std::string_view> characters;
  const List* list = nullptr;
  std::int64_t length = 0;
  if (self.is_string()) {
    characters = characters_of(self.as_string());
    length = static_cast<std::int64_t>(characters.size());
  } else if (self.is_list()) {
    list = &self.as_list();
    length = static_cast<std::int64_t>(list->size());
  } else {
    fail(fmt::format("'{}' object is not subscriptable", kind_name(self)));
  }
  if (!slice) {
    // With length 5, -1 becomes 4; -6 becomes -1, which is still out of range and is refused.
    const std::int64_t at = normalise(*start, length);
    if (at < 0 || at >= length) fail(fmt::format("{} index out of range", list != nullptr ? "list" : "string"));
    if (list != nullptr) return (*list)[static_cast<std::size_t>(at)];
    return std::string(characters[static_cast<std::size_t>(at)]);
  }
  const std::int64_t by = step.value_or(1);
  if (by == 0) fail("slice step cannot be zero");
  const auto clamp = [&](std::optional<std::int64_t> bound, std::int64_t fallback) {
    // A missing bound is returned before normalising, since the backward fallback for stop is -1,
    // meaning in front of the first element; normalised it would become the last one.
    if (!bound) return fallback;
    // Bounds outside the value are pulled in and not refused: "hello"[-3:9] runs from 2 to 5 and
    // gives "llo".
    std::int64_t at = normalise(*bound, length);
    if (by > 0) return std::clamp<std::int64_t>(at, 0, length);
    // Going backwards, the range is shifted by one, so that a start past the end begins at the
    // last element and a stop can lie before the first.
    return std::clamp<std::int64_t>(at, -1, length - 1);
  };
  const std::int64_t from = clamp(start, by > 0 ? 0 : length - 1);
  const std::int64_t to = clamp(stop, by > 0 ? length : -1);
  std::string text_out;
  List list_out;
  for (std::int64_t i = from; by > 0 ? i < to : i > to; i += by) {
    if (list != nullptr) {
      list_out.push_back((*list)[static_cast<std::size_t>(i)]);
    } else {
      text_out += characters[static_cast<std::size_t>(i)];
    }
  }
  if (list != nullptr) return list_out;
  return text_out;
}

// ---- parsing ---------------------------------------------------------------------------------

class Parser {
 public:
  // Holds a view, so the expression text must stay alive as long as the parser.
  explicit Parser(std::string_view text) : text_(text) {}

  Value leading_literal() {
    skip_blanks();
    if (at_end()) fail("empty expression");
    return literal();
  }

  // Applies the chain to `value`; `first_call` reads the first call without its dot.
  Value chain(Value value, bool first_call) {
    skip_blanks();
    // A chain without an opening value must begin with a name, so "lower()[0]" is read but a
    // leading dot or bracket is refused. A blank chain returns the value unchanged.
    if (first_call && !at_end()) value = call(std::move(value));
    for (skip_blanks(); !at_end(); skip_blanks()) {
      if (peek() == '.') {
        ++pos_;
        value = call(std::move(value));
      } else if (peek() == '[') {
        value = index(std::move(value));
      } else {
        unexpected();
      }
    }
    return value;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skip_blanks() {
    while (!at_end() && utils::kBlanks.find(peek()) != std::string_view::npos) ++pos_;
  }
  [[noreturn]] void unexpected() const {
    if (at_end()) fail(fmt::format("unexpected end of expression {}", types::quote(text_)));
    fail(fmt::format("unexpected {} at position {} of expression {}", types::quote(text_.substr(pos_, 1)), pos_,
                     types::quote(text_)));
  }
  void expect(char c) {
    skip_blanks();
    if (at_end() || peek() != c) unexpected();
    ++pos_;
  }

  Value call(Value value) {
    skip_blanks();
    const std::size_t start = pos_;
    while (!at_end() && (is_ascii_alnum(static_cast<unsigned char>(peek())) != 0 || peek() == '_')) ++pos_;
    if (start == pos_) unexpected();
    const std::string_view name = text_.substr(start, pos_ - start);
    expect('(');
    List args;
    skip_blanks();
    // A comma after the last argument is accepted, as the loop then meets the closing bracket and
    // ends.
    while (!at_end() && peek() != ')') {
      args.push_back(literal());
      skip_blanks();
      if (!at_end() && peek() == ',') {
        ++pos_;
        skip_blanks();
      } else if (at_end() || peek() != ')') {
        unexpected();
      }
    }
    expect(')');
    return call_operation(name, value, args);
  }

  Value index(Value value) {
    expect('[');
    // One slot each for start, stop and step; colons says which slot the next number fills, so
    // [::-1] sets only the third.
    std::optional<std::int64_t> bounds[3];
    int colons = 0;
    for (;;) {
      skip_blanks();
      if (at_end()) unexpected();
      if (peek() == ']') break;
      if (peek() == ':') {
        if (++colons > 2) unexpected();
        ++pos_;
        continue;
      }
      if (bounds[colons]) unexpected();
      const Value bound = literal();
      if (!bound.is_int() || bound.is_bool() || bound.kind() == types::Kind::UInt) {
        fail(fmt::format("indices must be integers, not {}", kind_name(bound)));
      }
      bounds[colons] = bound.as_int();
    }
    ++pos_;
    if (colons == 0 && !bounds[0]) unexpected();
    return subscript(value, bounds[0], bounds[1], bounds[2], colons > 0);
  }

  Value literal() {
    skip_blanks();
    if (at_end()) unexpected();
    const char c = peek();
    if (c == '\'' || c == '"') return quoted(c);
    if (c == '-' || c == '+' || (c >= '0' && c <= '9') || c == '.') return number();
    for (const auto& [word, value] :
         {std::pair<std::string_view, Value>{"True", true}, {"False", false}, {"None", nullptr}}) {
      // Matches by prefix, so "Truex" is taken as True here; the x left over is then refused by
      // whichever method reads on.
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return value;
      }
    }
    unexpected();
  }

  Value quoted(char quote) {
    ++pos_;
    std::string out;
    while (!at_end() && peek() != quote) {
      char c = peek();
      ++pos_;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) unexpected();
      c = peek();
      ++pos_;
      switch (c) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        case '\\':
        case '\'':
        case '"': out += c; break;
        case 'x': {
          unsigned byte = 0;
          // Both digits are required; the end of the range is cut to the text, and the pointer
          // test finds a short or non-hexadecimal pair.
          const auto [end, error] =
              std::from_chars(text_.data() + pos_, text_.data() + std::min(pos_ + 2, text_.size()), byte, 16);
          if (error != std::errc() || end != text_.data() + pos_ + 2) fail("truncated \\xXX escape");
          out += static_cast<char>(byte);
          pos_ += 2;
          break;
        }
        default:
          // An unknown escape keeps its backslash, so a backslash before d stays two characters.
          out += '\\';
          out += c;
      }
    }
    if (at_end()) fail(fmt::format("unterminated text in expression {}", types::quote(text_)));
    ++pos_;
    return out;
  }

  Value number() {
    const std::size_t start = pos_;
    if (peek() == '-' || peek() == '+') ++pos_;
    bool decimal = false;
    // A dot right after digits belongs to the number, so a call on one needs a blank, as in 5
    // .str(). A sign inside is taken only after e or E; looking one character back is valid, as at
    // least one character of the number has been read by then.
    while (!at_end() && ((peek() >= '0' && peek() <= '9') || peek() == '.' || peek() == 'e' || peek() == 'E' ||
                         ((peek() == '-' || peek() == '+') && (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E')))) {
      // A dot or an exponent makes it a double, so 1e3 is 1000.0 and not an integer.
      decimal = decimal || !(peek() >= '0' && peek() <= '9');
      ++pos_;
    }
    std::string_view digits = text_.substr(start, pos_ - start);
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (decimal) {
      double d = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
      if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        fail(fmt::format("bad number {}", types::quote(digits)));
      }
      return d;
    }
    std::int64_t n = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Also refuses integers beyond the signed 64-bit range, for which from_chars reports an error.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
      fail(fmt::format("bad number {}", types::quote(digits)));
    }
    return n;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Value apply_value_operation(const Value& value, std::string_view operations) {
  return Parser(operations).chain(value, true);
}

Value evaluate_value_expression(std::string_view expression) {
  Parser parser(expression);
  // The same parser goes on with the chain, so that starts where the literal ended:
  // 'ABC'.lower()[0] gives "a".
  Value value = parser.leading_literal();
  return parser.chain(std::move(value), false);
}

}  // namespace kelm::legacy::system
