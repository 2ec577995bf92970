#pragma once
// JSON text to `Value` and back. Parsing uses Boost.JSON's validating parser (UTF-8 checked,
// nesting depth bounded) and builds `Value`s directly; writing is compact, leaves non-ASCII
// characters unescaped and writes doubles in their shortest round-trip form.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/types/value.hpp"

namespace kelm::types {

// Raised for text that is no valid JSON or exceeds the limits; the message says where and why.
class JsonDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised for values that JSON cannot carry (byte strings).
class JsonEncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct JsonLimits {
  std::size_t max_depth = 512;
};

Value parse_json(std::string_view text, const JsonLimits& limits = {});

std::string to_json(const Value& value);
void write_json(const Value& value, std::string& out);
// A JSON string literal for `text`, quotes included.
void write_json_string(std::string_view text, std::string& out);
// The same with every non-ASCII character written as "\uXXXX" (a UTF-16 pair above U+FFFF), for
// readers that expect ASCII; an invalid UTF-8 byte becomes U+FFFD.
void write_json_string_ascii(std::string_view text, std::string& out);

}  // namespace kelm::types
