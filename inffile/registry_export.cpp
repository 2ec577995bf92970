/*
 * Renders what an INF file installs as registry text in the ".reg" format. get_services_reg() and
 * get_driver_database_reg() first select devices, which also parses the file if needed, then
 * collect lines per key in a RegistryMap and hand it to registry_text() last. AddReg directives
 * reach the map through add_reg_lines() and merge_add_reg(), with value_text() picking the
 * encoding by flag type. Naming a key in the map is enough to export it, and the order of
 * assignments decides which lines survive. The text starts with the first key and has no header
 * line.
 */
#include "inffile/registry_export.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/utils/text.hpp"
#include "common/utils/text_encoding.hpp"

namespace kelm::inffile {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
// 100-nanosecond intervals between 1601-01-01 and 1970-01-01, the epochs of Windows file times
// and of the system clock.
constexpr std::int64_t kFileTimeEpochOffset = 116444736000000000;

// A ".reg" string: backslashes and double quotes inside are escaped, as the format reads them.
std::string reg_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A named value, or the key's unnamed value ("@") without a name.
std::string entry_line(const std::optional<std::string>& name, std::string_view value) {
  return fmt::format("{}={}", name ? reg_string(*name) : std::string("@"), value);
}

std::string value_line(std::string_view name, std::string_view value) {
  return fmt::format("{}={}", reg_string(name), value);
}

// Drops exact repeats only: a line that gives the same name another value is kept and follows the
// earlier one.
void add_line(std::vector<std::string>& lines, std::string line) {
  if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
}

// Parsed values still carry their quotes, which have to go before reg_string() adds and escapes
// its own.
std::string without_quotes(std::string_view text) { return std::string(utils::trim(text, "\"")); }

// Accepts decimal or 0x-prefixed text. The number is read into 64 bits so that signed and unsigned
// 32-bit forms both fit: -1 and 0xFFFFFFFF each give dword:ffffffff, while 4294967296 is out of
// range and throws.
std::uint32_t dword_of(const INFAddRegDirective& directive, std::string_view text) {
  std::int64_t value = 0;
  std::string_view digits = utils::trim(text);
  int base = 10;
  // from_chars does not take a 0x prefix, so it is cut off here. A bare "0x" is too short for this
  // branch, is read as decimal, stops at the x and is rejected below.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    base = 16;
  }
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::uint32_t>::max()) {
    throw exceptions::ValueError(fmt::format("Invalid DWORD value '{}': {}", text, directive.repr()));
  }
  return static_cast<std::uint32_t>(value);
}

// Missing flags count as 0. A type without an encoding here throws, so its entry is not left out
// unnoticed.
std::string value_text(const INFAddRegDirective& directive) {
  const std::uint32_t type = directive.flags.value_or(0) & FLG_ADDREG_TYPE_MASK;
  const auto& values = directive.values;
  // Called only by the types that need a value: a plain string without one becomes "", and an
  // empty list is refused by reg_multi_sz().
  const auto first_value = [&]() -> std::string_view {
    if (values.empty()) {
      throw exceptions::ValueError(fmt::format("No value given: {}", directive.repr()));
    }
    return values.front();
  };
  switch (type) {
    case FLG_ADDREG_TYPE_SZ:
      return reg_string(values.empty() ? std::string() : without_quotes(values.front()));
    case FLG_ADDREG_TYPE_MULTI_SZ: {
      std::vector<std::string> entries;
      for (const auto& value : values) entries.push_back(without_quotes(utils::trim(value)));
      return reg_multi_sz(entries);
    }
    case FLG_ADDREG_TYPE_EXPAND_SZ:
      return reg_expand_sz(without_quotes(first_value()));
    case FLG_ADDREG_TYPE_DWORD:
      return reg_dword(dword_of(directive, first_value()));
    case FLG_ADDREG_TYPE_BINARY:
      return fmt::format("hex:{}", fmt::join(values, ","));
    case FLG_ADDREG_TYPE_NONE:
      throw NotImplementedError(fmt::format("Type NONE not implemented: {}", directive.repr()));
    default:
      throw NotImplementedError(fmt::format("Flag not implemented: {}", directive.repr()));
  }
}

// The AddReg keys for `reference_key` join `registry`: lines of the reference key itself after
// those it has, other keys replacing an earlier entry.
void merge_add_reg(RegistryMap& registry, const std::string& reference_key,
                   const std::vector<INFAddRegDirective>& directives) {
  // Lines the caller wants first must be in `registry` before this call. With HKR as root and no
  // subkey the key is `reference_key`, and its lines are added without repeats; a subkey such as
  // Ndi makes a different key, where a later call replaces the lines of an earlier one.
  for (auto& [key, lines] : add_reg_lines(reference_key, directives)) {
    if (key == reference_key) {
      auto& existing = registry[key];
      for (auto& line : lines) add_line(existing, std::move(line));
    } else {
      registry[key] = std::move(lines);
    }
  }
}

// An empty selection throws, so the exports do not return a text without devices. Once this
// returns, the file is parsed and version() and strings() can be used.
std::vector<INFDevice> selected_devices(INFFile& file, const INFTargetOSVersion& target,
                                        const std::optional<INFHardwareID>& hardware_id) {
  auto devices = file.get_devices(target, std::nullopt, hardware_id);
  if (devices.empty()) {
    throw std::runtime_error(fmt::format("No devices found for {} and {}", target.repr(),
                                         hardware_id ? hardware_id->repr() : std::string("None")));
  }
  return devices;
}

template <typename Directive>
std::vector<const Directive*> directives_of(const INFDevice& device) {
  std::vector<const Directive*> found;
  for (const auto& directive : device.install_directives()) {
    if (const auto* d = std::get_if<Directive>(&directive)) found.push_back(d);
  }
  return found;
}

std::int64_t file_time(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(time.time_since_epoch())
             .count() +
         kFileTimeEpochOffset;
}

// The same for a day: counted in days first, since years after 2262 overflow the system clock's
// nanoseconds.
std::int64_t file_time(std::chrono::sys_days day) {
  // 864000000000 is 86400 seconds of 10^7 ticks. 2020-01-02 is day 18263, so it gives
  // 15779232000000000 plus the offset, 132223968000000000.
  return static_cast<std::int64_t>(day.time_since_epoch().count()) * 864000000000 + kFileTimeEpochOffset;
}

// Writes the low `size` bytes and drops the rest: 0x4A61 with size 2 becomes 61 4a. `size` may be
// 8 at most, as shifting a 64-bit value further is undefined.
void append_little_endian(std::string& bytes, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A GUID "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in the byte layout Windows stores: the first three
// groups little-endian, the rest as written.
std::string guid_bytes(std::string_view guid) {
  std::string digits;
  for (char c : guid) {
    if (c != '-') digits += c;
  }
  std::array<unsigned char, 16> raw{};
  bool valid = digits.size() == 32 && std::count(guid.begin(), guid.end(), '-') == 4;
  for (std::size_t i = 0; valid && i < 16; ++i) {
    const auto [end, error] = std::from_chars(digits.data() + 2 * i, digits.data() + 2 * i + 2, raw[i], 16);
    // A pair like 4G parses as 4 without an error; comparing `end` is what rejects it.
    valid = error == std::errc() && end == digits.data() + 2 * i + 2;
  }
  if (!valid) throw exceptions::ValueError(fmt::format("Invalid ClassGUID: '{}'", guid));
  std::string out;
  // 4D36E972-E325-11CE becomes 72 e9 36 4d, 25 e3, ce 11; the last eight bytes follow unchanged.
  for (int i : {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15}) out += static_cast<char>(raw[i]);
  return out;
}

// Builds 48 bytes: an 8-byte prefix, the GUID (16), the driver date (8), the version (8) and 8
// zero bytes.
std::string version_value(const INFVersion& version) {
  std::string bytes("\x00\xff\x09\x00\x00\x00\x00\x00", 8);
  bytes += guid_bytes(version.ClassGUID);
  append_little_endian(bytes, static_cast<std::uint64_t>(file_time(version.DriverVer.date)), 8);
  // Last number first, two bytes each: 10.0.19041.1 becomes 01 00 61 4a 00 00 0a 00. Read as one
  // little-endian number, that puts the major version in the top 16 bits.
  for (int i = 3; i >= 0; --i) append_little_endian(bytes, version.DriverVer.version[i] & 0xFFFF, 2);
  bytes.append(8, '\0');
  return "hex:" + reg_hex_bytes(bytes, false);
}

}  // namespace

std::string reg_dword(std::uint32_t value) { return fmt::format("dword:{:08x}", value); }

// The terminator is two zero bytes, one UTF-16 unit, whatever `bytes` holds: the single byte 41
// with it gives 41,00,00. The extra 6 in the reserve is their room.
std::string reg_hex_bytes(std::string_view bytes, bool null_terminated) {
  std::string out;
  out.reserve(bytes.size() * 3 + 6);
  auto put = [&](unsigned char b) {
    if (!out.empty()) out += ',';
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  };
  for (char c : bytes) put(static_cast<unsigned char>(c));
  if (null_terminated) {
    put(0);
    put(0);
  }
  return out;
}

std::string reg_hex(std::string_view text, bool null_terminated) {
  return reg_hex_bytes(utils::encode_text(text, "UTF-16LE", "strict"), null_terminated);
}

// A comma follows each string, so the 00,00 that ends the list can be appended without a case for
// the last one. An empty list throws.
std::string reg_multi_sz(const std::vector<std::string>& values) {
  if (values.empty()) throw exceptions::ValueError("No values given");
  std::string out = "hex(7):";
  for (const auto& value : values) {
    out += reg_hex(value);
    out += ',';
  }
  return out + "00,00";
}

std::string reg_multi_sz(std::string_view value) { return reg_multi_sz(std::vector<std::string>{std::string(value)}); }

std::string reg_expand_sz(std::string_view value) { return "hex(2):" + reg_hex(value); }

double current_timestamp() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Groups the directives by full key name. HKR is relative and becomes `reference_key`; the four
// roots in the table get their long names, and another root throws. Directives that share a key
// add their lines in directive order.
RegistryMap add_reg_lines(std::string_view reference_key, const std::vector<INFAddRegDirective>& directives) {
  static constexpr std::pair<std::string_view, std::string_view> kRoots[] = {
      {"HKCR", "HKEY_CLASSES_ROOT"}, {"HKCU", "HKEY_CURRENT_USER"}, {"HKLM", "HKEY_LOCAL_MACHINE"}, {"HKU", "HKEY_USERS"}};
  RegistryMap registry;
  for (const auto& directive : directives) {
    std::string key;
    if (directive.reg_root == "HKR") {
      key = reference_key;
    } else {
      for (const auto& [root, name] : kRoots) {
        if (directive.reg_root == root) key = name;
      }
      if (key.empty()) throw NotImplementedError(fmt::format("Root not implemented: {}", directive.repr()));
    }
    if (!directive.subkey.empty()) key += "\\" + directive.subkey;
    // Looked up before the flag test, so a key-only directive still creates its key while adding
    // no value.
    auto& lines = registry[key];
    if (directive.flags == FLG_ADDREG_KEYONLY) continue;
    add_line(lines, entry_line(directive.value_entry_name, value_text(directive)));
  }
  return registry;
}

// A key without lines is still written, as a bare [key] line that creates it on import. Lines end
// in CRLF, and a blank line closes each key.
std::string registry_text(const RegistryMap& registry) {
  std::string out;
  for (const auto& [key, lines] : registry) {
    out += '[';
    out += key;
    out += "]\r\n";
    for (const auto& line : lines) {
      out += line;
      out += "\r\n";
    }
    out += "\r\n";
  }
  return out;
}

std::string get_services_reg(INFFile& file, const INFTargetOSVersion& target_os_version,
                             const std::optional<INFHardwareID>& hardware_id, std::string_view oem_inf_name,
                             std::string_view services_root) {
  const auto devices = selected_devices(file, target_os_version, hardware_id);
  RegistryMap registry;
  for (const auto& device : devices) {
    for (const auto* service : directives_of<INFServiceInstallDirective>(device)) {
      const std::string key = fmt::format("{}\\{}", services_root, service->ServiceName);
      const std::string display_name = service->DisplayName.value_or("");
      std::string placeholder;
      // The parsed DisplayName already has its placeholder replaced, so the name is found again by
      // value; the first equal string wins. With a string Svc=My Service and oem1.inf the line
      // reads @oem1.inf,%Svc%;My Service.
      for (const auto& [name, value] : file.strings()) {
        if (value == display_name) {
          placeholder = fmt::format("%{}%", name);
          break;
        }
      }
      std::vector<std::string> lines{
          value_line("ImagePath", reg_expand_sz(service->ServiceBinary.value_or(""))),
          value_line("DisplayName", reg_string(fmt::format("@{},{};{}", oem_inf_name, placeholder, display_name))),
          value_line("Type", reg_dword(static_cast<std::uint32_t>(service->ServiceType.value_or(0)))),
          value_line("Start", reg_dword(static_cast<std::uint32_t>(service->StartType.value_or(0)))),
          value_line("ErrorControl", reg_dword(static_cast<std::uint32_t>(service->ErrorControl.value_or(0)))),
          value_line("Owners", reg_multi_sz(oem_inf_name)),
      };
      if (service->LoadOrderGroup) lines.push_back(value_line("Group", reg_string(*service->LoadOrderGroup)));
      // Assigned before the merge: the other way round, this would wipe the lines from the
      // service's AddReg sections. A service met again under another device starts over here, so
      // its values appear once.
      registry[key] = std::move(lines);
      merge_add_reg(registry, key, service->AddReg);
    }
  }
  return registry_text(registry);
}

// Builds the entries for one package: device ids, the INF name, the package with its
// configurations, and the descriptors. `dir_name` ties DriverInfFiles to DriverPackages, so both
// must use the same string.
std::string get_driver_database_reg(INFFile& file, const INFTargetOSVersion& target_os_version,
                                    const std::optional<INFHardwareID>& hardware_id, std::string_view oem_inf_name,
                                    std::string_view database_root, const Clock& clock) {
  const auto devices = selected_devices(file, target_os_version, hardware_id);
  const std::string root(database_root);
  const std::string oem(oem_inf_name);
  std::vector<std::string> configurations;
  for (const auto& device : devices) {
    if (std::find(configurations.begin(), configurations.end(), device.configuration) == configurations.end()) {
      configurations.push_back(device.configuration);
    }
  }

  RegistryMap registry;
  for (const auto& device : devices) {
    if (device.hardware_id) {
      registry[fmt::format("{}\\DeviceIds\\{}", root, device.hardware_id->to_string())] = {
          value_line(oem, "hex:01,ff,00,00")};
    }
    for (const auto& id : device.compatible_ids) {
      // An assignment replaces the key's lines, so an id met both as hardware id and as compatible
      // id ends up with the later entry.
      registry[fmt::format("{}\\DeviceIds\\{}", root, id.to_string())] = {value_line(oem, "hex:02,ff,00,00")};
    }
  }

  const std::string dir_name = file.get_driver_database_dir_name(target_os_version.architecture);
  registry[fmt::format("{}\\DriverInfFiles\\{}", root, oem)] = {
      entry_line(std::nullopt, reg_multi_sz(dir_name)),
      value_line("Active", reg_string(dir_name)),
      value_line("Configurations", reg_multi_sz(configurations)),
  };

  const INFVersion& version = *file.version();
  const std::string package = fmt::format("{}\\DriverPackages\\{}", root, dir_name);
  std::string import_date;
  append_little_endian(import_date, static_cast<std::uint64_t>(file_time(clock())), 8);
  registry[package] = {
      value_line("Version", version_value(version)),
      value_line("Provider", reg_string(version.Provider)),
      value_line("InfName", reg_string(file.inf_name())),
      value_line("OemPath", reg_string("kelm")),
      value_line("ImportDate", "hex:" + reg_hex_bytes(import_date, false)),
      value_line("SignerName", reg_string("Microsoft Windows Hardware Compatibility Publisher")),
      value_line("SignerScore", "dword:0d000005"),
      value_line("StatusFlags", "dword:00000012"),
      entry_line(std::nullopt, reg_string(oem)),
  };

  // Indexing alone adds the key, so it is exported even though it has no values.
  registry[package + "\\Configurations"];
  for (const auto& configuration : configurations) {
    std::vector<const INFServiceInstallDirective*> services;
    std::vector<INFAddRegDirective> device_registry;
    for (const auto& device : devices) {
      if (device.configuration != configuration) continue;
      for (const auto* service : directives_of<INFServiceInstallDirective>(device)) services.push_back(service);
      for (const auto* add_reg : directives_of<INFAddRegDirective>(device)) {
        const INFSection* section = file.section(add_reg->section);
        const INFSection* referrer = section && section->ref_section ? file.section(*section->ref_section) : nullptr;
        // Keeps entries whose section was last named by an install section or its .hw companion,
        // as hw.reg is by inst.ntamd64.hw. The AddReg entries of services live inside the service
        // directive and are written under Services below.
        if (referrer && (referrer->type == INFSectionType::DD_INSTALL || referrer->type == INFSectionType::DD_INSTALL_HW)) {
          device_registry.push_back(*add_reg);
        }
      }
    }
    const std::string key = fmt::format("{}\\Configurations\\{}", package, configuration);
    auto& lines = registry[key];
    // The value holds one name, so the first service stands for the configuration; the others
    // still get keys under Services.
    if (!services.empty()) lines.push_back(value_line("Service", reg_string(services.front()->ServiceName)));
    lines.push_back(value_line("ConfigScope", "dword:00000007"));
    lines.push_back(value_line("ConfigFlags", "dword:00000000"));

    registry[key + "\\Device"];
    merge_add_reg(registry, key + "\\Device", device_registry);
    registry[key + "\\Services"];
    for (const auto* service : services) {
      const std::string service_key = fmt::format("{}\\Services\\{}", key, service->ServiceName);
      registry[service_key];
      merge_add_reg(registry, service_key, service->AddReg);
    }
  }

  const std::string descriptors = package + "\\Descriptors";
  registry[descriptors];
  for (const auto& device : devices) {
    for (const auto& id : device.hardware_ids()) {
      const std::string key = fmt::format("{}\\{}", descriptors, id.to_string());
      registry[key] = {
          value_line("Configuration", reg_string(device.configuration)),
          value_line("Manufacturer", reg_string(device.manufacturer)),
          value_line("Description", reg_string(device.description)),
      };
      // An id holds a backslash of its own, so PCI\VEN_8086 sits two levels below Descriptors;
      // cutting at the last backslash also exports the parent key, Descriptors\PCI.
      registry[key.substr(0, key.rfind('\\'))];
    }
  }
  return registry_text(registry);
}

std::string get_device_hardware_reg(INFFile&, const INFTargetOSVersion&, const std::optional<INFHardwareID>&,
                                    std::string_view, std::string_view) {
  throw NotImplementedError("Not implemented");
}

std::string get_device_software_reg(INFFile&, const INFTargetOSVersion&, const std::optional<INFHardwareID>&,
                                    std::string_view, std::string_view) {
  throw NotImplementedError("Not implemented");
}

}  // namespace kelm::inffile
