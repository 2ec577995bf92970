/*
 * Checks message field values against their declared kind and rewrites them in place where another
 * representation means the same. `convert_field_value` switches on the kind and leaves the work to
 * small converters, which return false and keep the value as it was when it does not fit. The
 * caller then adds a readable reason to `errors` instead of throwing, so one pass can gather
 * several faults. Error records are rebuilt as a new map by `error_record`.
 */
#include "common/messagebus/field_values.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include "common/utils/uuid4.hpp"

namespace kelm::messagebus::detail {

using types::Bytes;
using types::Kind;
using types::List;
using types::Map;
using types::Value;
using FieldError = MessageValidationError::FieldError;

namespace {

// Decodes each sequence fully, since the lead byte alone proves little. For E2 82 AC the lead
// gives n = 2 and cp = 0x2, then cp grows to 0x82 and 0x20AC, which is above kMin[2] = 0x800 and
// accepted. C0 80 gives cp = 0, below kMin[1] = 0x80, and is refused as overlong. A sequence cut
// off by the end of the text is refused; an empty text is valid.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF are no UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::string kind_of(const Value& value) { return std::string(types::kind_name(value.kind())); }

// A text, or a byte string holding UTF-8, becomes text.
bool to_text(Value& value) {
  if (value.is_string()) return true;
  if (value.is_bytes() && is_valid_utf8(value.as_bytes().data)) {
    std::string text = std::move(value.as_bytes().data);
    value = Value(std::move(text));
    return true;
  }
  return false;
}

// The sign is taken off by hand because from_chars into an unsigned type accepts none; a second
// sign, as in "+-5", is refused, and so is trailing text. For "-5" the magnitude 5 is negated by
// unsigned wrap-around and the cast gives -5. This also reaches the lowest value: magnitude
// 9223372036854775808 passes the limit check and becomes INT64_MIN without signed overflow.
std::optional<Value> integer_of_text(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || negative)) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!negative) return Value(magnitude);
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
  return Value(static_cast<std::int64_t>(0 - magnitude));
}

// An integer, a decimal text or an integral floating-point number becomes an integer. Integer
// fields are signed 64-bit: a larger unsigned one would read back as 0 (an `expires` of 0 never
// expires), so it is refused like any other value that is no such integer.
bool to_integer(Value& value) {
  if (value.kind() == Kind::UInt) return false;
  if (value.is_int()) return true;
  if (value.is_double()) {
    const double d = value.as_double();
    // The upper bound is exclusive because 2^63 is a double but no int64, and casting it would be
    // undefined; -2^63 fits. So 3.0 becomes 3, while 3.5, NaN and infinity are refused.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return false;
    }
    value = Value(static_cast<std::int64_t>(d));
    return true;
  }
  if (value.is_string() || value.is_bytes()) {
    const std::string& text = value.is_string() ? value.as_string() : value.as_bytes().data;
    std::optional<Value> number = integer_of_text(text);
    if (!number || number->kind() == Kind::UInt) return false;
    value = std::move(*number);
    return true;
  }
  return false;
}

// An integer, or a decimal text of one, above the signed 64-bit range.
bool above_integer_range(const Value& value) {
  if (value.kind() == Kind::UInt) return true;
  if (!value.is_string() && !value.is_bytes()) return false;
  const std::optional<Value> number = integer_of_text(value.is_string() ? value.as_string() : value.as_bytes().data);
  return number && number->kind() == Kind::UInt;
}

}  // namespace

// A map yields a map with exactly three keys even when faults were added, so the caller must look
// at `errors` before using it. Other keys are dropped, a missing code or details stays a default
// Value, and an integer code is left out without a fault.
Value error_record(const Value& value, std::string_view prefix, std::vector<FieldError>& errors) {
  const std::string at = std::string(prefix) + ".";
  if (!value.is_map()) {
    errors.push_back({std::string(prefix), "must be an error record (a dict), not " + kind_of(value)});
    return Value();
  }
  const Map& map = value.as_map();
  Value message;
  Value code;
  Value details;
  if (const Value* given = map.find("message"); given == nullptr || given->is_null()) {
    errors.push_back({at + "message", "field required"});
  } else {
    message = *given;
    if (!to_text(message)) errors.push_back({at + "message", "must be a text, not " + kind_of(*given)});
  }
  if (const Value* given = map.find("code"); given != nullptr && !given->is_null() && !given->is_int()) {
    Value text = *given;
    if (!to_text(text) || !error_code_from_text(text.as_string())) {
      errors.push_back({at + "code", "unknown error code " + types::repr(*given)});
    } else {
      code = std::move(text);
    }
  }
  if (const Value* given = map.find("details")) details = *given;
  return Value(Map{{"message", std::move(message)}, {"code", std::move(code)}, {"details", std::move(details)}});
}

void convert_field_value(const FieldSpec& field, Value& value, std::vector<FieldError>& errors) {
  auto fail = [&](std::string reason) { errors.push_back({std::string(field.name), std::move(reason)}); };
  switch (field.kind) {
    case FieldKind::Any:
      return;
    case FieldKind::Text:
      if (!to_text(value)) fail("must be a text, not " + kind_of(value));
      return;
    case FieldKind::NonEmptyText:
      if (!to_text(value)) {
        fail("must be a text, not " + kind_of(value));
      } else if (value.as_string().empty()) {
        fail("must hold at least one character");
      }
      return;
    case FieldKind::Uuid4:
      // No conversion here: bytes that hold a valid UUID text are refused too.
      if (!value.is_string() || !utils::is_uuid4(value.as_string())) {
        fail("must be a UUID version 4 in lower-case canonical form, not " + types::repr(value));
      }
      return;
    case FieldKind::Integer:
      if (!to_integer(value)) {
        // A failed to_integer leaves the value as it was, so its range can still be tested: the
        // text "9223372036854775808" gets the range message, "abc" the plain one.
        fail((above_integer_range(value) ? "must be an integer from -9223372036854775808 to 9223372036854775807, not "
                                         : "must be an integer, not ") +
             types::repr(value));
      }
      return;
    case FieldKind::TextOrInteger:
      // Only a double goes through to_integer; the text "5" stays a text, because either form is
      // allowed.
      if (value.is_double()) {
        if (!to_integer(value)) fail("must be a text or an integer, not " + types::repr(value));
      } else if (!value.is_int() && !to_text(value)) {
        fail("must be a text or an integer, not " + kind_of(value));
      }
      return;
    case FieldKind::Boolean:
      if (!value.is_bool()) fail("must be a boolean, not " + kind_of(value));
      return;
    case FieldKind::Bytes:
      if (value.is_string()) {
        std::string data = std::move(value.as_string());
        value = Value(Bytes(std::move(data)));
      } else if (!value.is_bytes()) {
        fail("must be bytes, not " + kind_of(value));
      }
      return;
    case FieldKind::List:
      if (!value.is_list()) fail("must be a list, not " + kind_of(value));
      return;
    case FieldKind::TextList:
      if (!value.is_list()) {
        fail("must be a list of texts, not " + kind_of(value));
        return;
      }
      // Items are converted one by one and a fault does not end the loop, so each bad item gets
      // its own entry with its zero-based index.
      for (std::size_t i = 0; i < value.as_list().size(); ++i) {
        Value& item = value.as_list()[i];
        if (!to_text(item)) fail("item " + std::to_string(i) + " must be a text, not " + kind_of(item));
      }
      return;
    case FieldKind::Map:
      if (!value.is_map()) fail("must be a dict, not " + kind_of(value));
      return;
    case FieldKind::TextMap:
      if (!value.is_map()) {
        fail("must be a dict of texts, not " + kind_of(value));
        return;
      }
      for (auto& [key, item] : value.as_map()) {
        if (!to_text(item)) fail("value of " + types::quote(key) + " must be a text, not " + kind_of(item));
      }
      return;
    case FieldKind::ErrorRecord:
      // For a value that is no map this stores a default Value, with the fault already in
      // `errors`.
      value = error_record(value, field.name, errors);
      return;
  }
}

}  // namespace kelm::messagebus::detail
