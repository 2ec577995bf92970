// The reader of `wimlib-imagex info` output on arbitrary text: it either refuses it with an error
// or gives records whose images are those the text lists.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "common/package/wim.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const kelm::package::WIMInfo info = kelm::package::parse_wim_info(text);
    for (const auto& image : info.images) {
      if (image.windows_info && image.windows_info->system_root.data() == nullptr) __builtin_trap();
    }
  } catch (const std::exception&) {
    return 0;
  }
  return 0;
}
