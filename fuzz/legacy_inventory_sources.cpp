// The readers of the Linux inventory's sources on arbitrary text (lshw XML, lspci, a codec file,
// lsusb and dmidecode outputs), and the mapping of a read lshw document and DMI table onto a fixed
// configuration. Only the documented failures may leave them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/backend_config_file.hpp"
#include "common/exceptions/errors.hpp"
#include "common/system/errors.hpp"
#include "common/utils/text.hpp"
#include "legacy/system/posix/inventory.hpp"
#include "legacy/system/posix/inventory_sources.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace posix = kelm::legacy::system::posix;
  static const kelm::types::List kConfig = kelm::config::parse_literal_at(R"j([
      {"Class": {"Kelm": "ANY", "Linux": "[lshw].:.*:id.lower().startswith('a')|.:n"},
       "Values": [{"Kelm": "a", "Linux": "product||configuration/driver.upper()"}, {"Kelm": "b", "Linux": "id"}]},
      {"Class": {"Kelm": "SYS", "Linux": "[lshw]system;[dmidecode]System Information|Memory Device:Size.isdigit()"},
       "Values": [{"Kelm": "s", "Linux": "Serial Number||serial"}]},
      {"Class": {"Kelm": "USB", "Linux": "[lsusb]"}, "Values": [{"Kelm": "v", "Linux": "device/idVendor.split()[0]"}]}])j",
                                                                          0, "fuzz")
                                               .as_list();
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (const auto line : kelm::utils::split_lines(text)) lines.emplace_back(line);

  posix::InventorySources sources;
  bool document = true;
  try {
    posix::parse_lshw_output(lines, sources.lshw);
  } catch (const kelm::system::SystemError&) {
    document = false;
  }
  try {
    sources.pci = posix::parse_lspci_output(lines);
  } catch (const kelm::exceptions::ValueError&) {
  }
  try {
    posix::parse_codec_file(text);
  } catch (const kelm::exceptions::ValueError&) {
  }
  sources.usb = posix::parse_lsusb_output(lines);
  sources.dmi = posix::parse_dmidecode_output(lines);
  if (document) {
    try {
      posix::inventory_from_sources(kConfig, sources);
    } catch (const kelm::exceptions::ValueError&) {
    }
  }
  return 0;
}
