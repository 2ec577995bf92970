// Request and answer bodies through the body codec: the first byte picks the encoding (bit 0:
// JSON or MessagePack) and the compression (bits 1-2: none, lz4, deflate, gzip), the rest is the
// body, decompressed to at most 1 MiB. Any body is refused with a value error or gives a value
// that encodes, compresses and decodes back to itself; JSON numbers beyond the double range read
// as infinity, which JSON writes as null; a NaN compares equal to itself.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "common/utils/body_codec.hpp"

namespace {

// `value` with every infinite double replaced by null, as the JSON writer writes it.
void null_infinities(kelm::types::Value& value) {
  if (const double* d = value.get_if<double>(); d != nullptr && !std::isfinite(*d)) {
    value = kelm::types::Value(nullptr);
  } else if (auto* list = value.get_if<kelm::types::List>()) {
    for (auto& element : *list) null_infinities(element);
  } else if (auto* map = value.get_if<kelm::types::Map>()) {
    for (auto& entry : *map) null_infinities(entry.second);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  if (size == 0) return 0;
  const std::string_view serialization = (data[0] & 1) == 0 ? "json" : "msgpack";
  const std::string_view compressions[] = {"", "lz4", "deflate", "gzip"};
  const std::string_view compression = compressions[(data[0] >> 1) & 3];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  kelm::types::Value value;
  try {
    value = kelm::utils::decode_body(body, serialization, compression, kLimit);
  } catch (const kelm::exceptions::ValueError&) {
    return 0;
  }
  std::string again = kelm::utils::encode_body(value, serialization);
  if (serialization == "json") null_infinities(value);
  const bool compressed = kelm::utils::compress_body(again, compression, 0);
  // Compared by their MessagePack bytes, so that a NaN equals itself.
  const kelm::types::Value back = kelm::utils::decode_body(again, serialization, compressed ? compression : "");
  if (kelm::utils::encode_body(back, "msgpack") != kelm::utils::encode_body(value, "msgpack")) __builtin_trap();
  return 0;
}
