#pragma once
// The setup step "dhcpd": prepares the DHCP server's configuration file for network boot.

#include <functional>
#include <string>

#include "server/dhcpd/dhcpd_control.hpp"
#include "server/utils/ip_interfaces.hpp"

namespace vozarerid::dhcpd {

using PrimaryInterface = std::function<utils::NamedIPInterface()>;

// With DHCP control enabled: switches on "use-host-decl-names", adds a subnet of the primary
// interface when the file has none, a group to every subnet without one, and to every group a
// next-server and the boot-file selection for BIOS and UEFI clients (or corrects its file names).
// A changed file is written and the reload command run once. In every case the file gets the
// group `admin_group` and the mode 0664.
void setup_dhcpd(DhcpdControl& control, const std::string& admin_group,
                 const PrimaryInterface& primary_interface = [] {
                   return utils::get_primary_ip_interface({utils::IpFamily::V4});
                 });

}  // namespace vozarerid::dhcpd
