/*
 * Implements the insertion-ordered map, the checked access to a dynamic value, its equality and
 * its printed form. Map operations go through a linear find over one vector of entries. The
 * accessors either return the stored alternative or end in kind_error, which prints the offending
 * value through the same repr code that callers use. Equality and printing both recurse through
 * lists and maps, so nested values follow the same rules as top-level ones.
 */
#include "common/types/value.hpp"

#include "common/exceptions/errors.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace kelm::types {

Map::Map(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  // Going through insert_or_assign keeps keys unique: a=1, b=2, a=3 becomes a=3, b=2, with a still
  // in first place.
  for (const auto& e : entries) insert_or_assign(e.first, e.second);
}

// The pointer leads into the entry vector, so adding or erasing entries can invalidate it.
Value* Map::find(std::string_view key) {
  for (auto& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

const Value* Map::find(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

const Value& Map::at(std::string_view key) const {
  if (const Value* v = find(key)) return *v;
  throw std::out_of_range("Missing key " + quote(key));
}

Value& Map::at(std::string_view key) {
  if (Value* v = find(key)) return *v;
  throw std::out_of_range("Missing key " + quote(key));
}

Value& Map::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  // Growing the vector may move the entries, so a reference obtained earlier must not be used
  // after a new key is added.
  entries_.emplace_back(std::string(key), Value());
  return entries_.back().second;
}

void Map::insert_or_assign(std::string key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
  } else {
    entries_.emplace_back(std::move(key), std::move(value));
  }
}

bool Map::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      // Later entries shift down, which preserves their order. The iterator is invalid afterwards,
      // hence the immediate return; keys are unique, so there is nothing more to look for.
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

void Map::append_unique(std::string key, Value value) {
  entries_.emplace_back(std::move(key), std::move(value));
}

// Maps are equal when they hold the same keys with equal values, whatever the order.
bool Map::operator==(const Map& other) const {
  // With unique keys, equal sizes plus each key here being found there rule out an extra key in
  // the other map.
  if (size() != other.size()) return false;
  for (const auto& [key, value] : entries_) {
    const Value* o = other.find(key);
    if (o == nullptr || !(*o == value)) return false;
  }
  return true;
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Null: return "NoneType";
    case Kind::Bool: return "bool";
    // Both integer kinds share one name, so messages do not show whether a number is stored signed
    // or unsigned.
    case Kind::Int:
    case Kind::UInt: return "int";
    case Kind::Double: return "float";
    case Kind::String: return "str";
    case Kind::Bytes: return "bytes";
    case Kind::List: return "list";
    case Kind::Map: return "dict";
  }
  return "unknown";
}

void Value::kind_error(Kind wanted) const {
  // The whole value is printed into the message, so a large list or map makes a long one.
  throw exceptions::ValueKindError("Expected a value of type '" + std::string(kind_name(wanted)) + "', got '" +
                       std::string(kind_name(kind())) + "': " + repr(*this));
}

bool Value::as_bool() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  // kind_error never returns, which is why no return statement follows here or in the other
  // accessors.
  kind_error(Kind::Bool);
}

std::int64_t Value::as_int() const {
  // Only the signed alternative is accepted. The integer constructor stores whatever fits in int64
  // as signed, so an unsigned value built by it is too large for this result.
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  kind_error(Kind::Int);
}

std::uint64_t Value::as_uint() const {
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  // Small non-negative numbers are stored signed, so they have to be accepted here; a negative one
  // falls through to the error.
  if (const auto* i = std::get_if<std::int64_t>(&v_); i != nullptr && *i >= 0) {
    return static_cast<std::uint64_t>(*i);
  }
  kind_error(Kind::UInt);
}

double Value::as_double() const {
  switch (kind()) {
    case Kind::Double: return std::get<double>(v_);
    // Integers beyond 2^53 in magnitude may be rounded by this conversion.
    case Kind::Int: return static_cast<double>(std::get<std::int64_t>(v_));
    case Kind::UInt: return static_cast<double>(std::get<std::uint64_t>(v_));
    default: kind_error(Kind::Double);
  }
}

// Each use defines the const and the mutable accessor for one alternative. Both return a reference
// into this value, valid only while it keeps holding that alternative.
#define KELM_VALUE_ACCESSOR(Type, name, K)                          \
  const Type& Value::name() const {                                 \
    if (const auto* p = std::get_if<Type>(&v_)) return *p;          \
    kind_error(K);                                                  \
  }                                                                 \
  Type& Value::name() {                                             \
    if (auto* p = std::get_if<Type>(&v_)) return *p;                \
    kind_error(K);                                                  \
  }
KELM_VALUE_ACCESSOR(std::string, as_string, Kind::String)
KELM_VALUE_ACCESSOR(Bytes, as_bytes, Kind::Bytes)
KELM_VALUE_ACCESSOR(List, as_list, Kind::List)
KELM_VALUE_ACCESSOR(Map, as_map, Kind::Map)
#undef KELM_VALUE_ACCESSOR

bool Value::truthy() const noexcept {
  switch (kind()) {
    case Kind::Null: return false;
    case Kind::Bool: return std::get<bool>(v_);
    case Kind::Int: return std::get<std::int64_t>(v_) != 0;
    case Kind::UInt: return std::get<std::uint64_t>(v_) != 0;
    // NaN differs from zero and so counts as true, while negative zero counts as false.
    case Kind::Double: return std::get<double>(v_) != 0.0;
    case Kind::String: return !std::get<std::string>(v_).empty();
    case Kind::Bytes: return !std::get<Bytes>(v_).data.empty();
    case Kind::List: return !std::get<List>(v_).empty();
    case Kind::Map: return !std::get<Map>(v_).empty();
  }
  return false;
}

// Null means the key is missing from a map; a value that is no map throws from as_map instead.
const Value* Value::find(std::string_view key) const { return as_map().find(key); }
Value* Value::find(std::string_view key) { return as_map().find(key); }

namespace {

// Numbers of any kind compare by value; bool stays apart from numbers so that `True` never
// equals a stored `1` by accident in object comparisons.
bool numbers_equal(const Value& a, const Value& b) {
  const Kind ka = a.kind();
  const Kind kb = b.kind();
  if (ka == Kind::Double || kb == Kind::Double) {
    if (ka == Kind::Double && kb == Kind::Double) return a.as_double() == b.as_double();
    // The double is converted to an integer, not the reverse, because the reverse can round:
    // 9007199254740993 would become 9007199254740992.0 and wrongly equal it.
    const Value& d = ka == Kind::Double ? a : b;
    const Value& i = ka == Kind::Double ? b : a;
    const double dv = d.as_double();
    // A fraction can equal no integer. NaN leaves here too, as it differs even from itself;
    // infinities pass and are stopped by the range checks below.
    if (std::trunc(dv) != dv) return false;
    if (i.kind() == Kind::Int) {
      // The range is tested before the cast, since casting an out-of-range double is undefined.
      // The upper bound, 2^63, is excluded because int64 ends one below it.
      return dv >= -9223372036854775808.0 && dv < 9223372036854775808.0 &&
             static_cast<std::int64_t>(dv) == i.as_int();
    }
    return dv >= 0 && dv < 18446744073709551616.0 && static_cast<std::uint64_t>(dv) == i.as_uint();
  }
  // Both integers: signed values are stored signed whenever they fit, so differing kinds differ.
  if (ka != kb) return false;
  return ka == Kind::Int ? a.as_int() == b.as_int() : a.as_uint() == b.as_uint();
}

}  // namespace

bool Value::operator==(const Value& other) const noexcept {
  if (is_number() && other.is_number()) return numbers_equal(*this, other);
  // Different alternatives are unequal, so true differs from 1. Lists and maps compare their
  // elements through this operator again, which makes [1] equal [1.0].
  return v_ == other.v_;
}

void append_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits, laid out as the printed form does: positional notation for
  // exponents from -4 to 15, scientific notation with a signed two-digit exponent otherwise.
  char sci[32];
  // 32 characters suffice: the shortest form has at most 17 digits, plus a sign, a point and an
  // exponent such as e-308.
  auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  const auto epos = s.find('e');
  std::string digits;
  digits += s[0];
  // A single digit has no point, as in 1e+02, so the e is at index 1 and there is nothing more to
  // collect.
  if (epos > 1) digits.append(s.substr(2, epos - 2));
  int exponent = 0;
  // from_chars accepts a minus but not a plus, so the plus is skipped.
  std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);
  if (negative) out += '-';
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      // For 0.00015 the digits are 15 and the exponent is -4: three zeros follow the point, then
      // the digits.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
      out += digits;
      // All digits lie before the point. For 100.0 the digit is 1 and the exponent 2, so two zeros
      // are added, and the .0 keeps it recognisable as a float.
      out.append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
      out += ".0";
    } else {
      // The point falls inside the digits: 1234.5 gives digits 12345 and exponent 3, so four
      // digits precede it.
      out.append(digits, 0, static_cast<std::size_t>(exponent) + 1);
      out += '.';
      out.append(digits, static_cast<std::size_t>(exponent) + 1);
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  char exp[8];
  // The exponent is padded to two digits, as in 1e-05, and may take three; the longest result,
  // such as e-308, fits the buffer with its terminator.
  const int n = std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  out.append(exp, static_cast<std::size_t>(n));
}

std::string format_double(double d) {
  std::string out;
  append_double(out, d);
  return out;
}

namespace {

void append_quoted(std::string& out, std::string_view text, bool bytes) {
  // Double quotes are chosen only for text with a single quote and no double one, so it's needs no
  // escape. With both present, single quotes are used and the inner ones are escaped.
  const char q = (text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos) ? '"' : '\'';
  if (bytes) out += 'b';
  out += q;
  // As a signed char, bytes from 0x80 up would be negative and be taken for control characters
  // below.
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == static_cast<unsigned char>(q)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f || (bytes && c >= 0x80)) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          // In text, bytes from 0x80 up pass through unchanged, so UTF-8 characters stay whole; in
          // byte strings they were escaped above.
          out += static_cast<char>(c);
        }
    }
  }
  out += q;
}

// Appends to one shared string instead of joining partial results; the recursion goes as deep as
// the value is nested.
void append_repr(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out += "None"; break;
    case Kind::Bool: out += v.as_bool() ? "True" : "False"; break;
    case Kind::Int: out += std::to_string(v.as_int()); break;
    case Kind::UInt: out += std::to_string(v.as_uint()); break;
    case Kind::Double: append_double(out, v.as_double()); break;
    case Kind::String: append_quoted(out, v.as_string(), false); break;
    case Kind::Bytes: append_quoted(out, v.as_bytes().data, true); break;
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, e);
      }
      out += ']';
      break;
    }
    case Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        append_quoted(out, key, false);
        out += ": ";
        append_repr(out, value);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string repr(const Value& value) {
  std::string out;
  append_repr(out, value);
  return out;
}

std::string to_text(const Value& value) {
  // Only a top-level text is left unquoted; a text inside a list or map is still printed with
  // quotes and escapes.
  if (value.is_string()) return value.as_string();
  return repr(value);
}

std::string quote(std::string_view text) {
  std::string out;
  append_quoted(out, text, false);
  return out;
}

}  // namespace kelm::types
