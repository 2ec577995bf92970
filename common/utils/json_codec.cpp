/*
 * Runs the JSON writer and parser of common/types and rethrows their errors as TypeError and
 * JsonDecodeError with the message kept. The string-returning encoder goes through the appending
 * one, so both fail the same way.
 */
#include "common/utils/json_codec.hpp"

namespace kelm::utils {

void json_encode(const types::Value& value, std::string& out) {
  const std::size_t start = out.size();
  try {
    types::write_json(value, out);
  } catch (const types::JsonEncodeError& e) {
    out.resize(start);  // leave no half-written document behind
    throw exceptions::TypeError(e.what());
  }
}

std::string json_encode(const types::Value& value) {
  std::string out;
  json_encode(value, out);
  return out;
}

types::Value json_decode(std::string_view data, const types::JsonLimits& limits) {
  try {
    return types::parse_json(data, limits);
  } catch (const types::JsonDecodeError& e) {
    throw JsonDecodeError(e.what());
  }
}

}  // namespace kelm::utils
