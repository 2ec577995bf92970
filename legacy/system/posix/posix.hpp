#pragma once
// The POSIX layer: the operations every POSIX-based layer (Linux, macOS) starts from, and the hook
// list those layers share. The layer is never selected alone; a layer built on it takes
// `posix_operations()` and replaces entries.
//
// Outside programs run through `execute` (a wrapper over the launcher, common/system/process.hpp)
// or are located by `which`, so tests put stub programs first on PATH. Fixed files ("/proc/...",
// "/sys/...", the DHCP leases file) are read below the fixed-path root.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "legacy/system/layer.hpp"

namespace kelm::legacy::system {

// The default leases file of getDHCPResult.
inline constexpr std::string_view DHCLIENT_LEASES_FILE = "/var/lib/dhcp/dhclient.leases";
// A library the disk operations preload where the system is not 64-bit.
inline constexpr std::string_view GEO_OVERWRITE_SO = "/usr/local/lib/geo_override.so";

// True when this program runs as a 64-bit program.
constexpr bool x86_64() { return sizeof(void*) == 8; }

// The hook list of the POSIX-based layers, empty at start, living as long as the process.
HookList& posix_hooks();
// Appends the hook to the list unless that same object is in it already.
void addSystemHook(HookPointer hook);
// Removes the hook from the list when it is there.
void removeSystemHook(const SystemSpecificHook* hook);
// The registered hooks, in order.
std::vector<HookPointer> hooks();

// The POSIX table. Each call gives a table of its own, with its own memo of `which`.
Operations posix_operations();

// The POSIX implementations, for layers whose replacements fall back on them.
namespace posix {

// The program's path on the PATH of the running process; a name holding "/" is tested
// directly. Only executable files count. CommandNotFoundException "Command '<cmd>' not found in
// PATH". Not memoised; the table's entry memoises.
std::string find_in_path(const std::string& cmd);

Environment get_subprocess_environment(const System& self, std::optional<Environment> env, bool add_lc_all_C,
                                       bool add_path_sbin);
ExecuteResult execute(const System& self, const Command& cmd, const ExecuteOptions& options);
// The launcher's argument vector for a command: a command line through /bin/sh -c (a vector's
// further elements become the shell's $0, $1, ...), or the vector itself. ValueError for an
// empty vector.
std::vector<std::string> launcher_arguments(const Command& cmd, bool shell);
void terminateProcess(const System& self, std::optional<std::int64_t> processId);

std::string getHostname(const System& self);
std::string getFQDN(const System& self);
std::string getLocalFqdn(const System& self);
TextMap getKernelParams(const System& self);
std::vector<std::string> getEthernetDevices(const System& self);
std::vector<DeviceConfig> getNetworkInterfaces(const System& self);
DeviceConfig getNetworkDeviceConfig(const System& self, const std::string& device);
std::optional<std::string> getDefaultNetworkInterfaceName(const System& self);
TextMap getDHCPResult(const System& self, const std::string& device, const std::optional<std::string>& leasesFile);
void configureInterface(const System& self, const std::string& device, const std::string& address,
                        const std::optional<std::string>& netmask);
void ifconfig(const System& self, const std::string& device, const std::string& address,
              const std::optional<std::string>& netmask);
NetworkConfiguration getNetworkConfiguration(const System& self, const std::optional<std::string>& ipAddress);
std::optional<std::string> getSystemProxySetting(const System& self);
void reboot(const System& self, const types::Value& wait);
void halt(const System& self, const types::Value& wait);

// The kernel command line's parameters: each blank-separated word split at "=", the name trimmed
// and lower-cased, the value the text between the first and the second "=" (so root=UUID=1234
// gives "UUID"), empty for a word without "="; a later word wins.
TextMap parse_kernel_command_line(std::string_view line);

// Adds the DHCP values of `device` in the text of a dhclient leases file to `values`; the last
// lease wins per key. A line without its value raises ValueError; what was gathered before stays.
void parse_dhcp_leases(std::string_view text, const std::string& device, TextMap& values);

}  // namespace posix
}  // namespace kelm::legacy::system
