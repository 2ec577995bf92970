// The INF reader on arbitrary bytes: content is never refused, and every device it records has
// one of the four types.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "legacy/util/inf_file.hpp"
#include "legacy/util/text_encoding.hpp"

using kelm::legacy::util::InfFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto lines = kelm::legacy::util::split_lines(kelm::legacy::util::decode_with_fallbacks(bytes));
  if (lines.empty()) return 0;
  InfFile file(std::string("/nonexistent/driver.inf"));
  file.parse(lines);
  for (const auto& device : file.getDevices()) {
    if (device.type != "PCI" && device.type != "HDAUDIO" && device.type != "USB" && device.type != "ACPI") {
      __builtin_trap();
    }
  }
  file.getSourceDisksNames();
  file.isDeviceKnown("8086", "1234");
  return 0;
}
