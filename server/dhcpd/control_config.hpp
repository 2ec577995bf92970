#pragma once
// Where the DHCP server's configuration file and service are, and the DHCP control settings read
// from "dhcpd.conf" of the backend configuration directory.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/types/value.hpp"

namespace vozarerid::dhcpd {

inline constexpr std::string_view kDefaultBootFilenameUefi = "kelm/kelm-linux-bootimage/loader/shimx64.efi.signed";
inline constexpr std::string_view kDefaultBootFilenameBios = "kelm/kelm-linux-bootimage/loader/kelm-netboot.bios";

struct DHCPDControlConfig {
  bool enabled = false;
  // The DHCP server runs on the depot servers, each serving its own clients.
  bool dhcpd_on_depot = false;
  // Path of the DHCP server's configuration file; every use parses it anew.
  std::string dhcpd_config_file;
  std::vector<std::string> reload_config_command;
  // "IP" or "FQDN": what a host declaration's fixed-address holds.
  std::string fixed_address_format = "IP";
  // Text or boolean values written into every host declaration.
  kelm::types::Map default_client_parameters;
  std::string boot_filename_uefi{kDefaultBootFilenameUefi};
  std::string boot_filename_bios{kDefaultBootFilenameBios};

  // The record as the log line shows it.
  std::string to_string() const;
};

// The first of "/etc/dhcpd.conf", "/etc/dhcp/dhcpd.conf", "/etc/dhcp3/dhcpd.conf" (below the
// fixed-path root) that exists; "/etc/dhcp/dhcpd.conf" when none does.
std::string get_dhcpd_conf_location();

// The DHCP server's systemd unit from "systemctl list-unit-files": the first of "dhcpd",
// "isc-dhcp-server", "dhcp3-server" and "univention-dhcp" that is neither masked nor disabled;
// "dhcpd" when none is, or when systemctl fails. Runs the program on every call.
std::string find_dhcpd_service_name();
// find_dhcpd_service_name() worked out once per process.
std::string get_dhcpd_service_name();
// "sudo", "systemctl", "restart" and the service name.
std::vector<std::string> get_dhcpd_restart_command();

// The address that a host's default next-server is (the primary IPv4 interface's in production).
using PrimaryAddress = std::function<std::string()>;

// Reads the settings file "dhcpd.conf" of `backend_config_dir`. A file without "enabled" gets the
// line `"enabled": True,` first, so a settings file switches control on. The default next-server
// comes from `primary_address` only when control is enabled and the file sets no
// "defaultClientParameters", so a server without an IPv4 address makes its backend as long as it
// does not control the DHCP server.
DHCPDControlConfig read_dhcpd_control_config(const std::filesystem::path& backend_config_dir,
                                             const PrimaryAddress& primary_address);

}  // namespace vozarerid::dhcpd
