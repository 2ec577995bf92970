#pragma once
// JSON codec of the shared library: `Value` to compact UTF-8 JSON bytes and back. A thin layer over
// common/types/json.hpp that turns its errors into the system's error kinds, so decoding
// failures travel as "ValueError" and values JSON cannot carry as "TypeError".

#include <string>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "common/types/json.hpp"
#include "common/types/value.hpp"

namespace kelm::utils {

// Bytes that are no valid JSON text or nest deeper than the limit; the message says where.
class JsonDecodeError : public exceptions::ValueError {
 public:
  using exceptions::ValueError::ValueError;
};

// Compact JSON (no blanks, non-ASCII characters written as UTF-8). Byte strings have no JSON form
// and fail with TypeError "Object of type bytes is not JSON serializable".
std::string json_encode(const types::Value& value);
// Appends the JSON form of `value` to `out`; on failure `out` is left as it was.
void json_encode(const types::Value& value, std::string& out);

types::Value json_decode(std::string_view data, const types::JsonLimits& limits = {});

}  // namespace kelm::utils
