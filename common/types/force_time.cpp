// Forcing of times, timestamps and UUIDs.
#include <cmath>
#include <limits>

#include "common/types/force.hpp"
#include "common/types/force_internal.hpp"

namespace kelm::types {

using force_detail::fail;

namespace {

// Date-times travel as ISO 8601 texts ("2024-01-02T03:04:05.123+01:00") or as the object
// timestamp text ("2024-01-02 03:04:05"); a zone is ignored, the fields are local time.
const Pattern& date_time_pattern() {
  // Built once on first use and then shared; C++ makes this initialization thread-safe. Only
  // groups 1 to 6 are read later, but a fraction or zone must still be well formed: "+02:00" and
  // "+0200" match, "+2" does not.
  static const Pattern pattern(
      R"(^([0-9]{4})-([0-9]{2})-([0-9]{2})[T ]([0-9]{2}):([0-9]{2}):([0-9]{2})(\.[0-9]+)?(Z|[+-][0-9]{2}:?[0-9]{2})?$)");
  return pattern;
}

// Needs ASCII digits, few enough to fit an int; the pattern guarantees at most four.
int to_int(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

std::optional<std::tm> local_time(double seconds) {
  // Range checks come before the cast, because converting NaN, infinity or a too large double to
  // an integer is undefined.
  if (!std::isfinite(seconds)) return std::nullopt;
  // Rounds down also before 1970: -0.5 becomes -1, where a plain cast would give 0.
  const double floored = std::floor(seconds);
  // A 64-bit maximum is not exact as a double and rounds up to 2^63, already out of range, hence
  // >= at the upper end.
  if (floored < static_cast<double>(std::numeric_limits<std::time_t>::min()) ||
      floored >= static_cast<double>(std::numeric_limits<std::time_t>::max())) {
    return std::nullopt;
  }
  const auto t = static_cast<std::time_t>(floored);
  std::tm result{};
  if (localtime_r(&t, &result) == nullptr) return std::nullopt;
  return result;
}

std::optional<std::tm> local_time_of_text(std::string_view text) {
  MatchGroups groups;
  if (!date_time_pattern().match(text, groups)) return std::nullopt;
  std::tm fields{};
  fields.tm_year = to_int(groups[1]) - 1900;
  fields.tm_mon = to_int(groups[2]) - 1;
  fields.tm_mday = to_int(groups[3]);
  fields.tm_hour = to_int(groups[4]);
  fields.tm_min = to_int(groups[5]);
  fields.tm_sec = to_int(groups[6]);
  // Lets mktime work out whether daylight saving time applies.
  fields.tm_isdst = -1;
  // mktime would carry an excess over, turning month 13 into January of the next year, so such
  // fields are refused first.
  if (fields.tm_mon > 11 || fields.tm_mday < 1 || fields.tm_mday > 31 || fields.tm_hour > 23 ||
      fields.tm_min > 59 || fields.tm_sec > 61) {
    return std::nullopt;
  }
  const std::time_t t = mktime(&fields);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  // Going through local_time gives texts and numbers the same final conversion.
  return local_time(static_cast<double>(t));
}

// "YYYY-MM-DD HH:MM:SS" with ASCII digits.
bool is_canonical_kelm_timestamp(std::string_view text) {
  // A '0' in the shape stands for any digit; other characters must match exactly. The caller must
  // ensure at least 19 characters, since text[i] is not bounds-checked.
  static constexpr std::string_view kShape = "0000-00-00 00:00:00";
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = text[i];
    if (kShape[i] == '0' ? (c < '0' || c > '9') : c != kShape[i]) return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// 32 hex digits in either case, hyphens anywhere, optionally in braces or behind "urn:uuid:".
std::optional<Uuid> parse_uuid(std::string_view text) {
  // The two prefixes are removed independently, so "uuid:" alone is accepted too.
  if (starts_with(text, "urn:")) text.remove_prefix(4);
  if (starts_with(text, "uuid:")) text.remove_prefix(5);
  while (!text.empty() && (text.front() == '{' || text.front() == '}')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '{' || text.back() == '}')) text.remove_suffix(1);
  Uuid uuid;
  std::size_t count = 0;
  for (char c : text) {
    if (c == '-') continue;
    const int digit = hex_digit(c);
    // Checking the count before the write keeps a 33rd digit from reaching past the 16 bytes.
    if (digit < 0 || count >= 32) return std::nullopt;
    // The even digit fills the high half and the odd one the low half: '1' then '2' gives 0x10,
    // then 0x12.
    uuid.bytes[count / 2] = static_cast<std::uint8_t>(uuid.bytes[count / 2] | (digit << (count % 2 == 0 ? 4 : 0)));
    ++count;
  }
  if (count != 32) return std::nullopt;
  return uuid;
}

}  // namespace

std::string Uuid::text() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

std::tm forceTime(const Value& value) {
  std::optional<std::tm> result;
  // Booleans count as 0 or 1 second. Types that neither branch takes leave the result empty and
  // fail below.
  if (value.is_number() || value.is_bool()) {
    result = local_time(value.is_bool() ? (value.as_bool() ? 1.0 : 0.0) : value.as_double());
  } else if (value.is_string()) {
    result = local_time_of_text(value.as_string());
  }
  if (!result) fail("Not a time " + forceString(value));
  return *result;
}

Uuid forceUUID(const Value& value) {
  const std::string text = forceString(value);
  auto uuid = parse_uuid(text);
  if (!uuid) fail("Badly formed hexadecimal UUID string: '" + text + "'");
  return *uuid;
}

std::string forceUUIDString(const Value& value) { return forceUUID(value).text(); }

// Reads the text in one pass without the patterns. An empty result means it could not be read
// here; forceKelmTimestamp then tries the patterns before failing.
std::optional<std::string> parse_kelm_timestamp(std::string_view text) {
  // Texts beyond ASCII go to the patterns: there "\\d" and "\\s" take Unicode digits and spaces.
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  // Starting from the zero timestamp, digits overwrite positions 0, 5, 8, 11, 14 and 17 onward, so
  // the separators are already in place and a date alone keeps 00:00:00.
  std::string out(kZeroKelmTimestamp);
  std::size_t i = 0;
  const auto is_digit = [&] { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  const auto digits = [&](std::size_t at, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      if (!is_digit()) return false;
      out[at + k] = text[i++];
    }
    return true;
  };
  const auto skip = [&](char c) {
    if (i < text.size() && text[i] == c) ++i;
  };
  if (!digits(0, 4)) return std::nullopt;
  skip('-');
  if (!digits(5, 2)) return std::nullopt;
  skip('-');
  if (!digits(8, 2)) return std::nullopt;
  if (i == text.size()) return out;
  // At most one white-space character is passed over; a second makes the hour fail.
  if (const char c = text[i]; c == ' ' || (c >= '\t' && c <= '\r')) ++i;
  if (!digits(11, 2)) return std::nullopt;
  skip(':');
  if (!digits(14, 2)) return std::nullopt;
  skip(':');
  if (!digits(17, 2)) return std::nullopt;
  // The point and further digits are each optional and are dropped: "05.", "05.12" and "0512" all
  // give second 05.
  skip('.');
  while (is_digit()) ++i;
  if (i != text.size()) return std::nullopt;
  return out;
}

std::string forceKelmTimestamp(const Value& value) {
  if (!value.truthy()) return std::string(kZeroKelmTimestamp);
  // Stored timestamps come back in this form already: no parse for them.
  if (value.is_string()) {
    const std::string& stored = value.as_string();
    // The size test must come first, as the shape check reads 19 characters.
    if (stored.size() == 19 && is_canonical_kelm_timestamp(stored)) return stored;
  }
  std::string text = value.is_string() ? value.as_string() : forceString(value);
  if (auto parsed = parse_kelm_timestamp(text)) return std::move(*parsed);
  const IdentifierPatterns& patterns = identifier_patterns();
  MatchGroups g;
  std::string out;
  // Reached by texts beyond ASCII and by those the reader refused. Digits are copied as matched,
  // so non-ASCII digits stay in the result.
  if (patterns.kelm_timestamp.match(text, g)) {
    out.reserve(19);
    out.append(g[1]).append("-").append(g[2]).append("-").append(g[3]);
    out.append(" ").append(g[4]).append(":").append(g[5]).append(":").append(g[6]);
    return out;
  }
  if (patterns.kelm_date.match(text, g)) {
    out.reserve(19);
    out.append(g[1]).append("-").append(g[2]).append("-").append(g[3]).append(" 00:00:00");
    return out;
  }
  fail("Bad KELM timestamp: " + text);
}

}  // namespace kelm::types
