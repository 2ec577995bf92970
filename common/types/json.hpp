#pragma once
// JSON text to `Value` and back. Parsing uses Boost.JSON's validating parser (UTF-8 checked,
// nesting depth bounded) and builds `Value`s directly; writing is compact, leaves non-ASCII
// characters unescaped and writes doubles in their shortest round-trip form. The one JSON
// codec of the system.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/types/value.hpp"

namespace kelm::types {

struct JsonLimits {
  std::size_t max_depth = 512;
};

// Fails with exceptions::JsonDecodeError (a ValueError) for text that is no valid JSON or nests
// deeper than the limit; the message says where.
Value json_decode(std::string_view text, const JsonLimits& limits = {});

// Compact JSON. Byte strings have no JSON form and fail with exceptions::JsonEncodeError (a
// TypeError) "Object of type bytes is not JSON serializable".
std::string json_encode(const Value& value);
// Appends the JSON form of `value` to `out`; on failure `out` is left as it was.
void json_encode(const Value& value, std::string& out);
// JSON indented by `indent` spaces per level, one member or element per line, keys in their
// order; with `ascii` every non-ASCII character written as "\uXXXX" (write_json_string_ascii).
// Empty maps and lists are written "{}" and "[]". Fails as json_encode does.
std::string json_encode_indented(const Value& value, int indent = 2, bool ascii = false);
// A JSON string literal for `text`, quotes included.
void write_json_string(std::string_view text, std::string& out);
// The same with every non-ASCII character written as "\uXXXX" (a UTF-16 pair above U+FFFF), for
// readers that expect ASCII; an invalid UTF-8 byte becomes U+FFFD.
void write_json_string_ascii(std::string_view text, std::string& out);

}  // namespace kelm::types
