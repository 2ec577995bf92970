// parse_zsync_file on arbitrary bytes: it either refuses them with its own error or gives block
// checksums whose written form reads back to the same control data.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rangepatch/zsync_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kelm::rangepatch::ZsyncFileInfo info;
  try {
    info = kelm::rangepatch::parse_zsync_file(text);
  } catch (const kelm::rangepatch::ZsyncFileError&) {
    return 0;
  }
  if (info.block_info.size() != info.block_count()) __builtin_trap();
  std::string written;
  try {
    written = kelm::rangepatch::format_zsync_header(info);
  } catch (const kelm::rangepatch::ZsyncFileError&) {
    return 0;
  }
  for (const auto& block : info.block_info) {
    kelm::rangepatch::append_block_sums(written, block.rsum, block.checksum, info.rsum_bytes, info.checksum_bytes);
  }
  kelm::rangepatch::ZsyncFileInfo again = kelm::rangepatch::parse_zsync_file(written);
  // Only the first URL is kept; anything else must survive.
  if (!(again == info)) __builtin_trap();
  return 0;
}
