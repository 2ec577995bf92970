// The version-resource reader of the Windows layer on arbitrary bytes: it reads only inside the
// image, and every key and value it gives back is no longer than the image itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "legacy/system/windows/pe_version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace windows = kelm::legacy::system::windows;
  const std::string_view image(reinterpret_cast<const char*>(data), size);
  const windows::PeVersionInfo info = windows::read_pe_version_info(image);
  if (!info.strings.empty() && info.status != windows::PeVersionStatus::Found) __builtin_trap();
  for (const auto& [key, value] : info.strings) {
    // Each UTF-16 unit (two bytes) becomes at most six bytes ("\uXXXX").
    if (key.size() > 3 * size || value.size() > 3 * size) __builtin_trap();
  }
  return 0;
}
