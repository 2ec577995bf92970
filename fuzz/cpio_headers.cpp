// The cpio header walk on arbitrary bytes, fed whole and in pieces: the first byte picks the piece
// size, the rest is the archive. Faults are errors, never crashes, and the pieces change nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/package/cpio_headers.hpp"

namespace {

// The walk's error, or none.
std::optional<std::string> walk(std::string_view archive, std::size_t piece) {
  try {
    kelm::package::CpioHeaderWalker walker;
    for (std::size_t at = 0; at < archive.size() && !walker.done(); at += piece) walker.feed(archive.substr(at, piece));
    walker.finish();
  } catch (const std::runtime_error& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{1} << (data[0] % 12);
  const std::string_view archive(reinterpret_cast<const char*>(data + 1), size - 1);
  if (walk(archive, archive.size() + 1) != walk(archive, piece)) __builtin_trap();
  return 0;
}
