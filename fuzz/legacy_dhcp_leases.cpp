// The system layer's readers of host files on arbitrary text: the DHCP client's leases file (which
// either refuses a line without its value or gives values of the known keys only) and the kernel
// command line.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "legacy/system/posix/posix.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace posix = kelm::legacy::system::posix;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::set<std::string> kKeys = {
      "bootfile", "filename", "domain", "domain-name", "nameservers", "domain-name-servers", "ip", "fixed-address",
      "hostname", "host-name", "netmask", "subnet-mask", "gateways", "routers", "netbios-name-servers", "bootserver",
      "dhcp-server-identifier", "renew", "rebind", "expire"};
  kelm::legacy::system::TextMap values;
  try {
    posix::parse_dhcp_leases(text, "eth0", values);
  } catch (const kelm::exceptions::ValueError&) {
  }
  for (const auto& [key, value] : values) {
    if (!kKeys.contains(key)) __builtin_trap();
  }
  for (const auto& [name, value] : posix::parse_kernel_command_line(text)) {
    if (name.find_first_of(" \t\n") != std::string::npos) __builtin_trap();
  }
  return 0;
}
