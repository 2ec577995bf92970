#pragma once
// The registry content of a driver in ".reg" text form: the keys of its services and those of the
// Windows driver database (device ids, INF file, driver package with its configurations and
// descriptors). Value texts follow ".reg" notation; keys come out sorted, lines end in CR LF.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inffile/inf_file.hpp"

namespace kelm::inffile {

// AddReg flags of the INF format.
inline constexpr std::uint32_t FLG_ADDREG_BINVALUETYPE = 0x1;
inline constexpr std::uint32_t FLG_ADDREG_NOCLOBBER = 0x2;
inline constexpr std::uint32_t FLG_ADDREG_DELVAL = 0x4;
inline constexpr std::uint32_t FLG_ADDREG_APPEND = 0x8;
inline constexpr std::uint32_t FLG_ADDREG_KEYONLY = 0x10;
inline constexpr std::uint32_t FLG_ADDREG_OVERWRITEONLY = 0x20;
inline constexpr std::uint32_t FLG_ADDREG_64BITKEY = 0x1000;
inline constexpr std::uint32_t FLG_ADDREG_KEYONLY_COMMON = 0x2000;
inline constexpr std::uint32_t FLG_ADDREG_32BITKEY = 0x4000;
inline constexpr std::uint32_t FLG_ADDREG_TYPE_MASK = 0xFFFF0001;
inline constexpr std::uint32_t FLG_ADDREG_TYPE_SZ = 0x0;
inline constexpr std::uint32_t FLG_ADDREG_TYPE_BINARY = 0x1;
inline constexpr std::uint32_t FLG_ADDREG_TYPE_MULTI_SZ = 0x10000;
inline constexpr std::uint32_t FLG_ADDREG_TYPE_EXPAND_SZ = 0x20000;
inline constexpr std::uint32_t FLG_ADDREG_TYPE_DWORD = 0x10001;
inline constexpr std::uint32_t FLG_ADDREG_TYPE_NONE = 0x20001;

inline constexpr std::string_view kDefaultOemInfName = "oem0.inf";
inline constexpr std::string_view kDefaultServicesRoot = "HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services";
inline constexpr std::string_view kDefaultDatabaseRoot = "HKEY_LOCAL_MACHINE\\SYSTEM\\DriverDatabase";
inline constexpr std::string_view kDefaultDeviceHardwareRoot = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum";
inline constexpr std::string_view kDefaultDeviceSoftwareRoot =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class";

// The present time; the exports take it as an argument so that their output can be compared.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// "dword:" and eight lower-case hexadecimal digits.
std::string reg_dword(std::uint32_t value);
// The text as UTF-16LE bytes, each as two lower-case hexadecimal digits separated by ",", with the
// terminator 00 00 when `null_terminated`: "A" gives "41,00,00,00".
std::string reg_hex(std::string_view text, bool null_terminated = true);
// The same for bytes taken as they are.
std::string reg_hex_bytes(std::string_view bytes, bool null_terminated = true);
// "hex(7):" and each value with its terminator, then the list's terminator; ValueError "No values
// given" for an empty list.
std::string reg_multi_sz(const std::vector<std::string>& values);
std::string reg_multi_sz(std::string_view value);
// "hex(2):" and the terminated text.
std::string reg_expand_sz(std::string_view value);
// Seconds since the epoch, with fraction.
double current_timestamp();

// Key path to value lines; a key without lines is written without values.
using RegistryMap = std::map<std::string, std::vector<std::string>>;

// The keys and value lines that AddReg directives give, HKR standing for `reference_key`.
RegistryMap add_reg_lines(std::string_view reference_key, const std::vector<INFAddRegDirective>& directives);
// The ".reg" text of the map: "[<key>]", its value lines, an empty line; keys in ascending order.
std::string registry_text(const RegistryMap& registry);

// The service keys of the devices that `get_devices` selects; RuntimeError "No devices found for
// <target> and <hardware id>" when there is none.
std::string get_services_reg(INFFile& file, const INFTargetOSVersion& target_os_version,
                             const std::optional<INFHardwareID>& hardware_id = std::nullopt,
                             std::string_view oem_inf_name = kDefaultOemInfName,
                             std::string_view services_root = kDefaultServicesRoot);
// The driver database keys of the selected devices; "ImportDate" is the time `clock` tells.
std::string get_driver_database_reg(INFFile& file, const INFTargetOSVersion& target_os_version,
                                    const std::optional<INFHardwareID>& hardware_id = std::nullopt,
                                    std::string_view oem_inf_name = kDefaultOemInfName,
                                    std::string_view database_root = kDefaultDatabaseRoot,
                                    const Clock& clock = std::chrono::system_clock::now);
// Not carried out: NotImplementedError "Not implemented".
std::string get_device_hardware_reg(INFFile& file, const INFTargetOSVersion& target_os_version,
                                    const std::optional<INFHardwareID>& hardware_id = std::nullopt,
                                    std::string_view oem_inf_name = kDefaultOemInfName,
                                    std::string_view root = kDefaultDeviceHardwareRoot);
std::string get_device_software_reg(INFFile& file, const INFTargetOSVersion& target_os_version,
                                    const std::optional<INFHardwareID>& hardware_id = std::nullopt,
                                    std::string_view oem_inf_name = kDefaultOemInfName,
                                    std::string_view root = kDefaultDeviceSoftwareRoot);

}  // namespace kelm::inffile
