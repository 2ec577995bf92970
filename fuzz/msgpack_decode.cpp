// msgpack_decode on arbitrary bytes: it either refuses them with its own error or gives a value
// whose encoding decodes and encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utils/msgpack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kelm::types::Value value;
  try {
    value = kelm::utils::msgpack_decode(bytes);
  } catch (const kelm::utils::MsgpackDecodeError&) {
    return 0;
  }
  const std::string once = kelm::utils::msgpack_encode(value);
  const std::string twice = kelm::utils::msgpack_encode(kelm::utils::msgpack_decode(once));
  if (once != twice) __builtin_trap();
  return 0;
}
