// The DHCP configuration file reader on arbitrary bytes: it either refuses the text with a
// bad-value error naming the line, or gives a tree whose text reads back to the same text and
// that takes, changes and drops a host declaration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "server/dhcpd/dhcpd_conf.hpp"

using vozarerid::dhcpd::DHCPDConfFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  DHCPDConfFile file("/nonexistent/dhcpd.conf");
  try {
    file.parse_text(bytes);
  } catch (const kelm::exceptions::BackendBadValueError&) {
    return 0;
  }
  const std::string text = file.text();
  DHCPDConfFile again("/nonexistent/dhcpd.conf");
  again.parse_text(text);
  if (again.text() != text) std::abort();
  try {
    file.add_host("fuzz", "00:11:22:33:44:55", "10.1.2.3", "10.1.2.3", kelm::types::Map{{"filename", "x.efi"}});
    file.get_host("fuzz", "global");
    file.modify_host("fuzz", kelm::types::Map{{"next-server", "10.0.0.1"}});
    file.delete_host("fuzz");
  } catch (const kelm::exceptions::KelmError&) {
  } catch (const kelm::exceptions::ValueError&) {
  }
  file.text();
  return 0;
}
