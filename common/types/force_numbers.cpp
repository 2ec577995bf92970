// Forcing of numbers: integers, octal integers, floating-point numbers and the integer kinds
// built on them.
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <optional>

#include "common/types/force.hpp"
#include "common/types/force_internal.hpp"

namespace kelm::types {

using force_detail::fail;

namespace {

// Exact as a double, unlike the largest int64 value, 2^63 - 1, which would round up to this
// number.
constexpr double kInt64Bound = 9223372036854775808.0;  // 2^63

[[noreturn]] void bad_int(const Value& value, std::string_view reason) {
  fail("Bad int value '" + forceString(value) + "': " + std::string(reason));
}

// An optionally signed decimal integer with white space around it.
std::int64_t parse_int(const Value& value, std::string_view text) {
  text = force_detail::strip_ascii_space(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches empty text, blanks and a lone sign, which the digit loop below would otherwise read as
  // 0.
  if (text.empty()) bad_int(value, "not a decimal integer");
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') bad_int(value, "not a decimal integer");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because an unsigned overflow would wrap silently and leave a
    // wrong but plausible number.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) bad_int(value, "out of range");
    magnitude = magnitude * 10 + digit;
  }
  constexpr auto kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMaxPositive + 1) bad_int(value, "out of range");
    // The magnitude 2^63 fits only as a negative number. It has no positive int64 form to negate,
    // so the minimum is returned directly.
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) bad_int(value, "out of range");
  return static_cast<std::int64_t>(magnitude);
}

[[noreturn]] void bad_float(const Value& value, std::string_view reason) {
  fail("Bad float value '" + forceString(value) + "': " + std::string(reason));
}

// Folds ASCII letters only and so doesn't depend on the locale; `lower_word` must already be in
// lower case.
bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != lower_word[i]) return false;
  }
  return true;
}

// Decimal numbers with optional exponent, "inf", "infinity" and "nan" in any case, signed,
// white space around allowed. Numbers beyond the double range become infinities or zero.
double parse_float(const Value& value, std::string_view text) {
  text = force_detail::strip_ascii_space(text);
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(body, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  // The sign has been removed, so a second one must be stopped here: from_chars accepts a minus
  // itself and would let "--5" through. It also keeps out other spellings of infinity and nan that
  // from_chars knows.
  if (body.empty() || !((body.front() >= '0' && body.front() <= '9') || body.front() == '.')) {
    bad_float(value, "not a number");
  }
  double result = 0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), result, std::chars_format::general);
  // Checked before the range error, so text with a tail such as "1.5x" is malformed whatever its
  // size. Hex input fails here too: reading "0x10" stops at the 'x'.
  if (ptr != body.data() + body.size()) bad_float(value, "not a number");
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the result unset here; the C parser rounds to infinity or zero instead.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // The C parser needs a terminating null character, which a view into the value's text doesn't
    // promise.
    const std::string terminated(body);
    result = strtod_l(terminated.c_str(), nullptr, c_locale);
  } else if (ec != std::errc{}) {
    bad_float(value, "not a number");
  }
  return sign * result;
}

}  // namespace

// Fractions are cut towards zero, so 2.9 gives 2 and -2.9 gives -2. Text must be a whole decimal
// number: "2.9" as a string is an error.
std::int64_t forceInt(const Value& value) {
  switch (value.kind()) {
    case Kind::Int: return value.as_int();
    case Kind::Bool: return value.as_bool() ? 1 : 0;
    case Kind::UInt: bad_int(value, "out of range");
    case Kind::Double: {
      const double d = value.as_double();
      if (!std::isfinite(d)) bad_int(value, "not a finite number");
      const double truncated = std::trunc(d);
      // The bounds are uneven because -2^63 fits into an int64 and 2^63 doesn't. The test must
      // come before the cast, whose behaviour is undefined for values out of range.
      if (truncated < -kInt64Bound || truncated >= kInt64Bound) bad_int(value, "out of range");
      return static_cast<std::int64_t>(truncated);
    }
    case Kind::String: return parse_int(value, value.as_string());
    case Kind::Bytes: return parse_int(value, value.as_bytes().data);
    default: bad_int(value, "not a number or text");
  }
}

// Negative numbers are not refused but lose their sign: -5 gives 5.
std::int64_t forceUnsignedInt(const Value& value) {
  const std::int64_t n = forceInt(value);
  if (n >= 0) return n;
  // The minimum has no positive counterpart, and negating it would overflow.
  if (n == std::numeric_limits<std::int64_t>::min()) bad_int(value, "out of range");
  return -n;
}

// Only text is read as octal. "755" gives 7*64 + 5*8 + 5 = 493, while the integer 755 is taken as
// a finished number and stays 755.
std::int64_t forceOct(const Value& value) {
  if (value.kind() == Kind::Int || value.is_bool()) return forceInt(value);
  const std::string text = forceString(value);
  // Never returns, but its declared result type lets the failing branches be written as return
  // statements.
  auto bad_oct = [&text](std::string_view reason) -> std::int64_t {
    fail("Bad oct value " + text + ": " + std::string(reason));
  };
  // Decided by kind before the digits are read; otherwise an 8 or 9 in the decimal text would be
  // reported instead of the range.
  if (value.kind() == Kind::UInt) return bad_oct("out of range");
  if (text.empty()) return bad_oct("empty value");
  std::int64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      // The reason is what reading that character as an integer says.
      try {
        forceInt(Value(std::string(1, c)));
      } catch (const exceptions::ValueError& error) {
        return bad_oct(error.what());
      }
    }
    const int digit = c - '0';
    if (digit > 7) return bad_oct(std::string(1, c) + " is too big");
    // The limit is 2^60 - 1. At that value, times 8 plus a digit of 7 gives exactly 2^63 - 1, so
    // the next line can't overflow.
    if (result > (std::numeric_limits<std::int64_t>::max() >> 3)) return bad_oct("out of range");
    result = result * 8 + digit;
  }
  return result;
}

// Large integers may lose their low digits, since a double holds only 53 significant bits.
// Infinities and nan pass through, unlike in forceInt.
double forceFloat(const Value& value) {
  switch (value.kind()) {
    case Kind::Double: return value.as_double();
    case Kind::Int: return static_cast<double>(value.as_int());
    case Kind::UInt: return static_cast<double>(value.as_uint());
    case Kind::Bool: return value.as_bool() ? 1.0 : 0.0;
    case Kind::String: return parse_float(value, value.as_string());
    case Kind::Bytes: return parse_float(value, value.as_bytes().data);
    default: bad_float(value, "not a number or text");
  }
}

// Out-of-range numbers are moved to the nearer limit instead of failing, so 250 gives 100; text
// that isn't a number still fails in forceInt.
std::int64_t forceProductPriority(const Value& value) {
  const std::int64_t n = forceInt(value);
  return n < -100 ? -100 : n > 100 ? 100 : n;
}

// Checked after conversion, so true, "1" and 1.5 all count as 1.
std::int64_t forceAuditState(const Value& value) {
  const std::int64_t n = forceInt(value);
  if (n != 0 && n != 1) fail("Bad audit state value: " + std::to_string(n));
  return n;
}

}  // namespace kelm::types
