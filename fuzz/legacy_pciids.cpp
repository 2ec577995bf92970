// The pci.ids/usb.ids reader on arbitrary bytes: bad lines are logged and skipped, never raised.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "legacy/util/pciids_file.hpp"
#include "legacy/util/text_encoding.hpp"

using kelm::legacy::util::PciidsFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto lines = kelm::legacy::util::split_lines(kelm::legacy::util::decode_with_fallbacks(bytes));
  if (lines.empty()) return 0;
  PciidsFile file(std::string("/nonexistent/pci.ids"));
  file.parse(lines);
  file.getVendor("8086");
  file.getDevice("8086", "1234");
  file.getSubDevice("8086", "1234", "8086", "0001");
  return 0;
}
