// The dhcpd.conf reader on arbitrary bytes: it either refuses the text with a bad-value error
// naming the line or gives a tree that renders, takes a host entry and renders again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "legacy/util/dhcpd_conf.hpp"
#include "legacy/util/text_encoding.hpp"

using kelm::legacy::util::DHCPDConfFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto lines = kelm::legacy::util::split_lines(kelm::legacy::util::decode_with_fallbacks(bytes));
  if (lines.empty()) return 0;
  DHCPDConfFile file(std::string("/nonexistent/dhcpd.conf"));
  try {
    file.parse(lines);
  } catch (const kelm::exceptions::BackendBadValueError&) {
    return 0;
  }
  const std::string text = file.getGlobalBlock()->asText();
  try {
    file.addHost("fuzz", "00:11:22:33:44:55", "10.1.2.3", "10.1.2.3", kelm::types::Map{{"filename", "x.efi"}});
    file.getHost("fuzz");
    file.modifyHost("fuzz", kelm::types::Map{{"next-server", "10.0.0.1"}});
    file.deleteHost("fuzz");
  } catch (const kelm::exceptions::KelmError&) {
  } catch (const kelm::exceptions::ValueError&) {
  }
  file.getGlobalBlock()->asText();
  (void)text;
  return 0;
}
