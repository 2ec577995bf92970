// StreamDecompressor on arbitrary bytes fed in pieces, bounded to 1 MiB of output: the first byte
// picks the compression and the piece size, the rest is the data. It fails exactly where
// decompress_data fails on the whole, and otherwise gives the same output.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/utils/compression.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  constexpr const char* kNames[] = {"lz4", "deflate", "gzip"};
  const char* name = kNames[data[0] % 3];
  const std::size_t piece = std::size_t{1} << (data[0] / 3 % 17);
  const std::string_view packed(reinterpret_cast<const char*>(data + 1), size - 1);

  std::optional<std::string> whole;
  try {
    whole = kelm::utils::decompress_data(packed, name, kLimit);
  } catch (const kelm::utils::CompressionError&) {
  }
  std::optional<std::string> streamed;
  try {
    kelm::utils::StreamDecompressor decompressor(name, kLimit);
    std::string out;
    for (std::size_t at = 0; at < packed.size(); at += piece) decompressor.update(packed.substr(at, piece), out);
    decompressor.finish();
    streamed = std::move(out);
  } catch (const kelm::utils::CompressionError&) {
  }
  if (streamed && streamed->size() > kLimit) __builtin_trap();
  if (whole != streamed) __builtin_trap();
  return 0;
}
