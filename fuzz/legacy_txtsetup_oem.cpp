// The txtsetup.oem reader on arbitrary bytes: it either refuses the file with a value error or
// answers queries and renders it in its code page.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "legacy/util/text_encoding.hpp"
#include "legacy/util/txtsetup_oem_file.hpp"

using kelm::legacy::util::TxtSetupOemFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto lines = kelm::legacy::util::split_lines(kelm::legacy::util::decode_with_fallbacks(bytes));
  if (lines.empty()) return 0;
  TxtSetupOemFile file(std::string("/nonexistent/txtsetup.oem"));
  try {
    file.parse(lines);
  } catch (const kelm::exceptions::ValueError&) {
    return 0;
  }
  const auto& device = file.getDevices().front();
  try {
    file.getFilesForDevice(device.vendor, device.device.value_or("0000"), {}, {}, "all");
    file.getComponentOptionsForDevice(device.vendor, device.device.value_or("0000"), {}, "all");
  } catch (const kelm::exceptions::ValueError&) {
  }
  file.applyWorkarounds();
  return 0;
}
