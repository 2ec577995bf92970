// decompress_data("lz4") on arbitrary bytes, bounded to 1 MiB of output: it either refuses them
// with its own error or gives data that compresses and decompresses back to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utils/compression.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  const std::string_view packed(reinterpret_cast<const char*>(data), size);
  std::string plain;
  try {
    plain = kelm::utils::decompress_data(packed, "lz4", kLimit);
  } catch (const kelm::utils::CompressionError&) {
    return 0;
  }
  if (plain.size() > kLimit) __builtin_trap();
  if (kelm::utils::decompress_data(kelm::utils::compress_data(plain, "lz4"), "lz4", kLimit) != plain) {
    __builtin_trap();
  }
  return 0;
}
