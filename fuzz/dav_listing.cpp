// get_file_infos_from_dav_xml on arbitrary bytes: it either refuses them with a value error or
// gives entries with clean paths (no trailing "/", never "." or "..").
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/client/dav_listing.hpp"
#include "common/exceptions/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    for (const auto& info : kelm::client::get_file_infos_from_dav_xml(text)) {
      if (!info.path.empty() && info.path.back() == '/') __builtin_trap();
      if (info.name() == "." || info.name() == "..") __builtin_trap();
      if (info.type != "file" && info.type != "dir") __builtin_trap();
    }
  } catch (const kelm::exceptions::ValueError&) {
  }
  return 0;
}
