/*
 * Renders records from a %-style pattern. The constructor parses the pattern once into segments,
 * each a piece of literal text followed by at most one field, so a malformed pattern fails at
 * construction and not while logging. For each record, format walks the segments, fetches the
 * field's value and hands it to the routine for d, f or s, which share one padding function. Names
 * that are no built-in field are looked up in the record's extra values; the colored variant
 * relies on this by storing its color sequences there before it calls the base class.
 */
#include "common/logging/formatter.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <ctime>

#include "common/exceptions/errors.hpp"

namespace kelm::logging {
namespace {

using exceptions::TypeError;
using exceptions::ValueError;

// The order must match kFieldNames, because field_id returns a position in that array as the id.
// kFieldCount stays last, as it sizes the array.
enum FieldId : int {
  kName,
  kLevelno,
  kLevelname,
  kKelmlevel,
  kPathname,
  kFilename,
  kModule,
  kFuncName,
  kLineno,
  kCreated,
  kMsecs,
  kRelativeCreated,
  kThread,
  kThreadName,
  kProcess,
  kProcessName,
  kTaskName,
  kMessage,
  kExcText,
  kAsctime,
  kContext,
  kContextstring,
  kFieldCount
};

constexpr std::array<std::string_view, kFieldCount> kFieldNames{
    "name",   "levelno",         "levelname", "kelmlevel",  "pathname", "filename",    "module",   "funcName",
    "lineno", "created",         "msecs",     "relativeCreated", "thread", "threadName", "process", "processName",
    "taskName", "message",       "exc_text",  "asctime",    "context",  "contextstring"};

// Returns -1 for a name that is no built-in field, which later sends field_value to the record's
// extra values. The linear search costs little, as it runs while parsing and not per record.
int field_id(std::string_view name) {
  for (int i = 0; i < kFieldCount; ++i) {
    if (kFieldNames[static_cast<std::size_t>(i)] == name) return i;
  }
  return -1;
}

// A field's value before conversion.
struct FieldValue {
  // Tells which of the members below is in use. Text and Dynamic values only point at their data,
  // so a FieldValue must not outlive the record or the scratch value.
  enum class Kind { Text, Int, Float, Dynamic } kind;
  std::string_view text;
  std::int64_t integer = 0;
  double number = 0;
  const types::Value* value = nullptr;
};

FieldValue text_value(std::string_view t) { return {FieldValue::Kind::Text, t}; }
FieldValue int_value(std::int64_t i) { return {FieldValue::Kind::Int, {}, i}; }
FieldValue float_value(double d) { return {FieldValue::Kind::Float, {}, 0, d}; }

FieldValue field_value(const Formatter::Segment& s, const LogRecord& r, types::Value& scratch) {
  switch (s.field_id) {
    case kName: return text_value(r.name);
    case kLevelno: return int_value(r.levelno);
    case kLevelname: return text_value(r.levelname);
    case kKelmlevel: return int_value(r.kelmlevel);
    case kPathname: return text_value(r.pathname);
    case kFilename: return text_value(r.filename);
    case kModule: return text_value(r.module);
    case kFuncName: return text_value(r.funcName);
    case kLineno: return int_value(r.lineno);
    case kCreated: return float_value(r.created);
    case kMsecs: return int_value(r.msecs);
    case kRelativeCreated: return float_value(r.relativeCreated);
    case kThread: return int_value(r.thread);
    case kThreadName: return text_value(r.threadName);
    case kProcess: return int_value(r.process);
    case kProcessName: return text_value(r.processName);
    case kTaskName: return text_value(r.taskName);
    case kMessage: return text_value(r.message);
    case kExcText: return text_value(r.exc_text);
    case kAsctime: return text_value(r.asctime);
    case kContext:
      // The result carries a pointer, so the copied context needs an owner that lives longer than
      // this call: the caller's scratch.
      scratch = r.context;
      return {FieldValue::Kind::Dynamic, {}, 0, 0, &scratch};
    case kContextstring: return text_value(r.contextstring);
    default: break;
  }
  const types::Value* extra = r.extra.find(s.field);
  // A name that is in neither place can only be noticed here, when a record is formatted, since
  // the extra values differ from record to record.
  if (!extra) throw ValueError(fmt::format("Formatting field not found in record: {}", types::quote(s.field)));
  return {FieldValue::Kind::Dynamic, {}, 0, 0, extra};
}

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "äö" counts as 2 although
  // it is 4 bytes long.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The first `count` code points of a UTF-8 text.
std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Stops where the next character would begin, so a multi-byte character is never cut: two
      // code points of "äöü" are its first 4 bytes.
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

// Pads sign and body to the width, counted in code points; longer text is never cut. For -42 in
// width 5, left alignment gives "-42  ", zero fill "-0042" with the zeros after the sign, and the
// default "  -42". Left alignment wins over zero fill.
void append_padded(std::string& out, const Formatter::Segment& s, std::string_view sign, std::string_view body,
                   bool zero_allowed) {
  const std::size_t length = code_points(sign) + code_points(body);
  const std::size_t fill = s.width > 0 && static_cast<std::size_t>(s.width) > length
                               ? static_cast<std::size_t>(s.width) - length
                               : 0;
  if (s.left) {
    out += sign;
    out += body;
    out.append(fill, ' ');
  } else if (s.zero && zero_allowed) {
    out += sign;
    out.append(fill, '0');
    out += body;
  } else {
    out.append(fill, ' ');
    out += sign;
    out += body;
  }
}

std::string_view value_kind_name(const FieldValue& v) {
  if (v.kind == FieldValue::Kind::Text) return "str";
  if (v.value) return types::kind_name(v.value->kind());
  return "int";
}

void append_string(std::string& out, const Formatter::Segment& s, const FieldValue& v) {
  std::string owned;
  std::string_view body;
  switch (v.kind) {
    case FieldValue::Kind::Text: body = v.text; break;
    case FieldValue::Kind::Int: owned = fmt::format("{}", v.integer); break;
    case FieldValue::Kind::Float: owned = types::format_double(v.number); break;
    case FieldValue::Kind::Dynamic: owned = types::to_text(*v.value); break;
  }
  // Set only after the switch, when the owned string has its final content, because the view would
  // not follow a later assignment.
  if (v.kind != FieldValue::Kind::Text) body = owned;
  // The precision cuts first and the width pads what is left: "%(name)5.2s" with "abc" gives three
  // blanks and "ab".
  if (s.precision >= 0) body = first_code_points(body, static_cast<std::size_t>(s.precision));
  if (s.width == 0) {
    out += body;
    return;
  }
  append_padded(out, s, {}, body, false);
}

void append_integer(std::string& out, const Formatter::Segment& s, const FieldValue& v) {
  std::uint64_t magnitude = 0;
  bool negative = false;
  auto from_int = [&](std::int64_t i) {
    negative = i < 0;
    // Negated as unsigned, since the smallest 64-bit integer has no positive counterpart and
    // negating it as signed would overflow.
    magnitude = negative ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
  };
  auto from_double = [&](double d) {
    if (!std::isfinite(d)) throw ValueError(fmt::format("cannot convert float {} to integer", types::format_double(d)));
    // Cuts toward zero: -2.7 gives "-2". For -0.5 the result is a negative zero, which is not
    // below 0, so it prints as "0" without a sign.
    d = std::trunc(d);
    negative = d < 0;
    magnitude = static_cast<std::uint64_t>(std::fabs(d));
  };
  auto refuse = [&] {
    return TypeError(fmt::format("%d format: a real number is required, not {}", value_kind_name(v)));
  };
  switch (v.kind) {
    case FieldValue::Kind::Int: from_int(v.integer); break;
    case FieldValue::Kind::Float: from_double(v.number); break;
    case FieldValue::Kind::Text: throw refuse();
    case FieldValue::Kind::Dynamic:
      // Tried first, so that unsigned values above the signed 64-bit range keep their full
      // magnitude.
      if (const auto* u = v.value->get_if<std::uint64_t>()) {
        magnitude = *u;
      } else if (v.value->is_int()) {
        from_int(v.value->as_int());
      } else if (v.value->is_bool()) {
        magnitude = v.value->as_bool() ? 1 : 0;
      } else if (v.value->is_double()) {
        from_double(v.value->as_double());
      } else {
        throw refuse();
      }
      break;
  }
  std::string body = fmt::format("{}", magnitude);
  // For integers the precision is a minimum number of digits, not counting the sign:
  // "%(lineno).3d" with 7 gives "007".
  if (s.precision > 0 && body.size() < static_cast<std::size_t>(s.precision)) {
    body.insert(0, static_cast<std::size_t>(s.precision) - body.size(), '0');
  }
  const std::string_view sign = negative ? "-" : (s.sign == '+' ? "+" : (s.sign == ' ' ? " " : ""));
  if (s.width == 0 && sign.empty()) {
    out += body;
    return;
  }
  append_padded(out, s, sign, body, true);
}

void append_float(std::string& out, const Formatter::Segment& s, const FieldValue& v) {
  double d = 0;
  switch (v.kind) {
    case FieldValue::Kind::Int: d = static_cast<double>(v.integer); break;
    case FieldValue::Kind::Float: d = v.number; break;
    case FieldValue::Kind::Text: throw TypeError(fmt::format("must be real number, not {}", value_kind_name(v)));
    case FieldValue::Kind::Dynamic:
      if (v.value->is_number()) {
        d = v.value->as_double();
      } else if (v.value->is_bool()) {
        d = v.value->as_bool() ? 1 : 0;
      } else {
        throw TypeError(fmt::format("must be real number, not {}", value_kind_name(v)));
      }
      break;
  }
  // A negative precision means that none was given; an explicit 0 is kept and prints no decimals.
  const int precision = s.precision >= 0 ? s.precision : 6;
  // Formatted without its sign, so that zero fill can go between the sign and the digits.
  std::string body = fmt::format("{:.{}f}", std::fabs(d), precision);
  // signbit also catches negative zero, which prints as "-0.000000"; a NaN never gets a minus.
  const bool negative = std::signbit(d) && !std::isnan(d);
  const std::string_view sign = negative ? "-" : (s.sign == '+' ? "+" : (s.sign == ' ' ? " " : ""));
  // Infinity and NaN are filled with blanks even when zero fill is asked for.
  append_padded(out, s, sign, body, std::isfinite(d));
}

// Splits a pattern into segments and throws ValueError for anything malformed. "%(levelname)-8s
// %(message)s" gives two: levelname, left aligned in width 8, and message with the literal " " in
// front of it.
std::vector<Formatter::Segment> parse_format(std::string_view format) {
  auto invalid = [&] { return ValueError(fmt::format("Invalid format {} for '%' style", types::quote(format))); };
  std::vector<Formatter::Segment> segments;
  Formatter::Segment current;
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c != '%') {
      current.literal += c;
      ++i;
      continue;
    }
    if (i + 1 >= format.size()) throw invalid();
    if (format[i + 1] == '%') {
      current.literal += '%';
      i += 2;
      continue;
    }
    if (format[i + 1] != '(') throw invalid();
    const std::size_t close = format.find(')', i + 2);
    // An empty name is refused because an empty field marks a segment that holds literal text
    // only.
    if (close == std::string_view::npos || close == i + 2) throw invalid();
    current.field = std::string(format.substr(i + 2, close - i - 2));
    current.field_id = field_id(current.field);
    i = close + 1;
    for (; i < format.size(); ++i) {
      const char f = format[i];
      if (f == '-') {
        current.left = true;
      } else if (f == '0') {
        current.zero = true;
      } else if (f == '+') {
        current.sign = '+';
      } else if (f == ' ') {
        // A "+" wins over a blank in whichever order the two are written.
        if (current.sign != '+') current.sign = ' ';
      } else if (f != '#') {
        // The first character that is no flag ends the loop and is left for the width; "#" is
        // accepted without effect.
        break;
      }
    }
    auto read_number = [&] {
      int n = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        n = n * 10 + (format[i] - '0');
        // Checked after each digit, so n cannot overflow and no pattern can ask for huge padding.
        if (n > 10000) throw invalid();
        ++i;
      }
      return n;
    };
    current.width = read_number();
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A "." without digits gives precision 0, which for s prints nothing of the value.
      current.precision = read_number();
    }
    if (i >= format.size() || (format[i] != 'd' && format[i] != 's' && format[i] != 'f')) throw invalid();
    current.conversion = format[i++];
    segments.push_back(std::move(current));
    // Resets the moved-from segment, so that flags and literal text do not carry over to the next
    // field.
    current = {};
  }
  // Keeps text after the last field, and gives even an empty pattern one segment.
  if (!current.literal.empty() || segments.empty()) segments.push_back(std::move(current));
  return segments;
}

}  // namespace

Formatter::Formatter(std::string_view format, std::string_view datefmt)
    : pattern_(format), datefmt_(datefmt), segments_(parse_format(format)) {
  // Remembered so that format can skip the time conversion when no field shows asctime.
  for (const auto& s : segments_) uses_time_ = uses_time_ || s.field_id == kAsctime;
}

std::string Formatter::format_time(const LogRecord& record) const {
  // Rounded down and not toward zero, so times before 1970 land in the right second as well.
  const auto seconds = static_cast<std::time_t>(std::floor(record.created));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  const std::string pattern = datefmt_.empty() ? std::string(DATETIME_FORMAT) : datefmt_;
  std::string out;
  // strftime returns 0 both for a buffer that is too small and for an empty result. The sizes 64,
  // 256, 1024 and 4096 are tried, after which the text stays empty.
  for (std::size_t size = 64; size <= 4096; size *= 4) {
    out.resize(size);
    const std::size_t n = std::strftime(out.data(), out.size(), pattern.c_str(), &local);
    if (n > 0 || pattern.empty()) {
      out.resize(n);
      break;
    }
    out.clear();  // too small, or a format whose result is empty
  }
  // Only the default format gets milliseconds, padded to three digits: 7 becomes ",007".
  if (datefmt_.empty()) out += fmt::format(",{:03d}", record.msecs);
  return out;
}

std::string Formatter::format(LogRecord& record) const {
  // Stored in the record before the segments are walked, since field_value reads asctime from
  // there.
  if (uses_time_) record.asctime = format_time(record);
  std::string out;
  out.reserve(96 + record.message.size() + record.contextstring.size());
  types::Value scratch;
  for (const auto& s : segments_) {
    out += s.literal;
    if (s.field.empty()) continue;
    const FieldValue value = field_value(s, record, scratch);
    switch (s.conversion) {
      case 'd': append_integer(out, s, value); break;
      case 'f': append_float(out, s, value); break;
      default: append_string(out, s, value); break;
    }
  }
  // Exception text is appended whether or not the pattern names it, with a line feed in between
  // only if the text does not end in one.
  if (!record.exc_text.empty()) {
    if (out.empty() || out.back() != '\n') out += '\n';
    out += record.exc_text;
  }
  // The stack a caller asked for follows on lines of its own, after any exception text.
  if (!record.stack_info.empty()) {
    if (out.empty() || out.back() != '\n') out += '\n';
    std::string_view stack = record.stack_info;
    while (!stack.empty() && stack.back() == '\n') stack.remove_suffix(1);
    out += stack;
  }
  return out;
}

ColoredFormatter::ColoredFormatter(std::string_view format, std::string_view datefmt, const Colors& colors)
    : Formatter(format, datefmt) {
  sequences_.reserve(colors.size());
  // The sequences are built once here, so that formatting a record only compares level names.
  for (const auto& [name, color] : colors) sequences_.emplace_back(name, color.sgr_sequence());
}

ColoredFormatter::Colors ColoredFormatter::default_colors() {
  Colors colors;
  for (const auto& [name, color] : LOG_COLORS) colors.emplace_back(name, color);
  return colors;
}

std::string ColoredFormatter::format(LogRecord& record) const {
  std::string_view sequence;
  for (const auto& [name, sgr] : sequences_) {
    // The loop has no early exit, so the last entry wins when a level name is listed twice.
    if (name == record.levelname) sequence = sgr;
  }
  // Set even when the level has no color: the empty text keeps "%(log_color)s" from failing as an
  // unknown field. Overwriting also replaces what another colored formatter left on the same
  // record.
  record.extra.insert_or_assign("log_color", std::string(sequence));
  record.extra.insert_or_assign("reset", std::string(kColorReset));
  return Formatter::format(record);
}

// Makes a colored pattern usable with a plain Formatter, which does not set these two fields and
// would throw on them.
std::string strip_color_placeholders(std::string_view format) {
  std::string out(format);
  for (const std::string_view placeholder : {std::string_view("%(log_color)s"), std::string_view("%(reset)s")}) {
    // The search resumes at the same position, because erasing moves the following text there;
    // this also catches placeholders that stand side by side.
    for (auto pos = out.find(placeholder); pos != std::string::npos; pos = out.find(placeholder, pos)) {
      out.erase(pos, placeholder.size());
    }
  }
  return out;
}

}  // namespace kelm::logging
