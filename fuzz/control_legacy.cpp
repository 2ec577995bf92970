// The older control-file reader on arbitrary text: it either refuses it with an error or gives a
// product that the writer can write.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "common/package/control_legacy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto file = kelm::package::LegacyControlFile::from_text(text, "control");
    if (!file.data.product) __builtin_trap();
    (void)file.control_text();
  } catch (const std::exception&) {
    return 0;
  }
  return 0;
}
