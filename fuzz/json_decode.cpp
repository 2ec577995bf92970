// json_decode on arbitrary bytes: it either refuses them with its own error or gives a value whose
// JSON text reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "common/types/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kelm::types::Value value;
  try {
    value = kelm::types::json_decode(text);
  } catch (const kelm::exceptions::JsonDecodeError&) {
    return 0;
  }
  const std::string once = kelm::types::json_encode(value);
  const std::string twice = kelm::types::json_encode(kelm::types::json_decode(once));
  if (once != twice) __builtin_trap();
  return 0;
}
