/*
 * Reads a txtsetup.oem driver disk description into flat lists of devices, files, disks, options,
 * defaults and configs, answers lookups on them and writes them back. Parsing first gathers lines
 * by section and then interprets each section by its name. The lists refer to one another by text:
 * devices, files and options share a component name and id, and files name a disk. The lookups
 * call requires_parsing before they touch the lists, and the file and option lookups build on
 * getDevice. Changes such as applyWorkarounds stay in memory until generate rewrites the file.
 */
#include "legacy/util/txtsetup_oem_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>

#include "common/types/force.hpp"
#include "common/types/patterns.hpp"
#include "legacy/util/errors.hpp"
#include "legacy/util/text_encoding.hpp"

namespace kelm::legacy::util {
namespace {

using types::Pattern;
using types::PatternMode;
using types::Value;

// Group 1 is the component type and group 2 the component id, which may itself contain dots:
// HardwareIds.scsi.a.b gives "scsi" and "a.b".
const Pattern& hardware_ids_section() {
  static const Pattern pattern(R"((?i)hardwareids\.(computer|display|keyboard|mouse|scsi)\.(.+)$)");
  return pattern;
}

// The groups are those of hardware_ids_section, so files and devices of one component can be
// matched by name and id.
const Pattern& files_section() {
  static const Pattern pattern(R"((?i)files\.(computer|display|keyboard|mouse|scsi)\.(.+)$)");
  return pattern;
}

// A match proves that the line has an equals sign, which parse relies on when it cuts the line
// there.
const Pattern& id_line() {
  static const Pattern pattern(R"((?i)id\s*=)", PatternMode::search);
  return pattern;
}

// Groups 1 and 3 are the vendor and device numbers and group 4 is what follows:
// PCI\VEN_1000&DEV_0054&CC_0100 gives 1000, 0054 and &CC_0100. The device part may be absent.
const Pattern& hardware_id() {
  static const Pattern pattern(R"(VEN_([\da-fA-F]+)(&DEV_([\da-fA-F]+))?(\S*)\s*$)", PatternMode::search);
  return pattern;
}

// The same five names stand in the two section patterns above; a change here must be made there
// too.
constexpr std::array<std::string_view, 5> kComponentTypes = {"computer", "display", "keyboard", "mouse", "scsi"};

std::string unquoted(std::string_view text) {
  text = strip_text(text);
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return std::string(text);
}

// Removes one leading backslash, which generate puts back for tag files and driver directories.
std::string without_backslash(std::string_view text) {
  text = strip_text(text);
  if (!text.empty() && text.front() == '\\') text.remove_prefix(1);
  return std::string(text);
}

// At most `max_parts` parts: the last one keeps the separators that follow.
std::vector<std::string> split_stripped(std::string_view text, char separator, std::size_t max_parts) {
  // "a, b, c" with two parts gives "a" and "b, c". Even empty text gives one empty part, so
  // callers may read the first part unchecked.
  std::vector<std::string> parts;
  while (parts.size() + 1 < max_parts) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    parts.emplace_back(strip_text(text.substr(0, at)));
    text.remove_prefix(at + 1);
  }
  parts.emplace_back(strip_text(text));
  return parts;
}

template <typename T>
void append_unique(std::vector<T>& list, T value) {
  // Keeps the order of first appearance, which later decides the order of the written sections.
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// Component names and ids name sections, whose names Windows compares ignoring case.
bool same_name(std::string_view a, std::string_view b) {
  // The sizes are compared first, since std::equal would otherwise read past a shorter second
  // name. The casts are needed because tolower is undefined for negative values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The name keeps the letter case of the file; parse folds a copy when it chooses how to read the
// section.
struct OemSection {
  std::string name;
  std::vector<std::string> lines;
};

}  // namespace

TxtSetupOemFile::TxtSetupOemFile(const Value& filename, const Value& lockFailTimeout)
    : ConfigFile(filename, lockFailTimeout, {";", "#"}, true) {}

std::vector<std::string> TxtSetupOemFile::read_file_lines() {
  // Disks are made on Windows: bytes that are not UTF-8 are taken in the code page they are
  // written in here.
  const std::string bytes = read_bytes();
  // UTF-8 must be tried first: the code page conversion substitutes what it cannot map, so it
  // would not reject UTF-8 bytes but garble them.
  if (auto text = decode_utf8_strict(bytes)) return split_lines(*text);
  return split_lines(decode_text(bytes, "windows-1250", "replace"));
}

// Called at the start of parse, so a second parse does not add to the results of the first.
void TxtSetupOemFile::clear() {
  devices_.clear();
  files_.clear();
  component_names_.clear();
  component_options_.clear();
  defaults_.clear();
  service_names_.clear();
  disks_.clear();
  configs_.clear();
}

void TxtSetupOemFile::parse(const std::vector<std::string>& lines) {
  clear();
  // An empty argument means that the lines come from the file.
  const std::vector<std::string> content = ConfigFile::parse(lines.empty() ? read_file_lines() : lines);
  // Stays false until the last check has passed, so a throw on the way leaves the object marked as
  // not parsed, even though some lists may already be filled.
  parsed_ = false;

  std::vector<OemSection> sections;
  OemSection* current = nullptr;
  for (const std::string& line : content) {
    if (const auto header = find_section_header(line)) {
      const std::string& name = *header;
      // The comparison is exact: a repeated header discards the earlier lines but keeps the
      // section's place, while [SCSI] and [scsi] remain two sections.
      auto same = std::find_if(sections.begin(), sections.end(), [&](const OemSection& s) { return s.name == name; });
      if (same == sections.end()) {
        sections.push_back({name, {}});
        // push_back may move the sections, so the pointer is taken anew after each one.
        current = &sections.back();
      } else {
        same->lines.clear();
        current = &*same;
      }
    } else if (current != nullptr) {
      current->lines.push_back(line);
    }
  }

  // Builds the error without throwing it, so that the throw stays visible at each check.
  const auto bad_line = [&](const OemSection& section, const std::string& line) {
    return ValueError(fmt::format("Bad line '{}' in section '{}' of txtsetup file '{}'", line, section.name, filename_));
  };
  for (const OemSection& section : sections) {
    const std::string name = types::lower_text(section.name);
    types::MatchGroups g;
    if (std::find(kComponentTypes.begin(), kComponentTypes.end(), name) != kComponentTypes.end()) {
      for (const std::string& line : section.lines) {
        const std::size_t equals = line.find('=');
        // Lines without an equals sign are skipped here, whereas the defaults, disks, files and
        // config sections reject them.
        if (equals == std::string::npos) continue;
        // A line such as a1 = "Some controller", opt gives the id a1, the description without its
        // quotes and the option name opt. With no comma the option name stays unset.
        const auto parts = split_stripped(std::string_view(line).substr(equals + 1), ',', 2);
        component_options_.push_back({section.name, unquoted(parts[0]), std::string(strip_text(line.substr(0, equals))),
                                      parts.size() > 1 ? std::optional<std::string>(parts[1]) : std::nullopt});
      }
      // Outside the loop, so a section without options is recorded and written again as well.
      append_unique(component_names_, section.name);
    } else if (name == "defaults") {
      for (const std::string& line : section.lines) {
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) throw bad_line(section, line);
        defaults_.push_back({std::string(strip_text(line.substr(0, equals))),
                             std::string(strip_text(line.substr(equals + 1)))});
      }
    } else if (hardware_ids_section().match(section.name, g)) {
      const std::string component_name(g[1]);
      const std::string component_id(g[2]);
      for (const std::string& line : section.lines) {
        if (!id_line().matches(line)) continue;
        const auto parts = split_stripped(std::string_view(line).substr(line.find('=') + 1), ',', 2);
        // The service name is demanded before the id is examined, so even an id that would be
        // skipped below needs one.
        if (parts.size() < 2) throw bad_line(section, line);
        const std::string id = unquoted(parts[0]);
        types::MatchGroups ids;
        // Ids without a VEN_ part are left out of the device list.
        if (!hardware_id().match(id, ids)) continue;
        TxtSetupDevice device;
        device.vendor = types::forceHardwareVendorId(ids[1]);
        // An id that names just a vendor leaves the device unset, which the lookups take as a
        // match for any device of that vendor.
        if (ids.matched(3)) device.device = types::forceHardwareDeviceId(ids[3]);
        if (!ids[4].empty()) device.extra = std::string(ids[4]);
        device.serviceName = unquoted(parts[1]);
        device.componentName = component_name;
        device.componentId = component_id;
        // Must come before the move below, which empties the device's strings.
        append_unique(service_names_, device.serviceName);
        devices_.push_back(std::move(device));
      }
    } else if (name == "disks") {
      for (const std::string& line : section.lines) {
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) throw bad_line(section, line);
        // Asking for four parts lets a surplus field show up as a fourth one; with a limit of
        // three it would be merged silently into the directory.
        const auto fields = split_stripped(std::string_view(line).substr(equals + 1), ',', 4);
        if (fields.size() != 3) throw bad_line(section, line);
        disks_.push_back({std::string(strip_text(line.substr(0, equals))), unquoted(fields[0]),
                          without_backslash(fields[1]), without_backslash(fields[2])});
      }
    } else if (files_section().match(section.name, g)) {
      for (const std::string& line : section.lines) {
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) throw bad_line(section, line);
        // A line driver = d1, a.sys, opt gives the file type, disk name, file name and option
        // name, the last being optional. The component comes from the section name.
        const auto fields = split_stripped(std::string_view(line).substr(equals + 1), ',', 3);
        if (fields.size() < 2) throw bad_line(section, line);
        files_.push_back({std::string(strip_text(line.substr(0, equals))), fields[0], fields[1], std::string(g[1]),
                          std::string(g[2]),
                          fields.size() > 2 ? std::optional<std::string>(fields[2]) : std::nullopt});
      }
    } else if (name.starts_with("config.")) {
      // "config." has seven characters; the id is cut from the original name to keep its letter
      // case.
      const std::string component_id = section.name.substr(7);
      for (const std::string& line : section.lines) {
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) throw bad_line(section, line);
        // The fourth part keeps any further commas, so a value that is itself a list, such as
        // 00,01, stays whole. The key before the equals sign is not stored.
        const auto fields = split_stripped(std::string_view(line).substr(equals + 1), ',', 4);
        if (fields.size() < 4) throw bad_line(section, line);
        configs_.push_back({fields[0], fields[1], fields[2], fields[3], component_id});
      }
    }
  }
  // A file without devices or without disks is refused, though each of its lines may have been
  // well formed.
  if (devices_.empty()) throw ValueError(fmt::format("No devices found in txtsetup file '{}'", filename_));
  if (disks_.empty()) throw ValueError(fmt::format("No driver disks found in txtsetup file '{}'", filename_));
  parsed_ = true;
}

// The reference is to the object's own list, which the next parse empties.
const std::vector<TxtSetupDevice>& TxtSetupOemFile::getDevices() {
  requires_parsing();
  return devices_;
}

// The arguments are normalised by the same functions that parse uses for the ids, so plain string
// comparison is enough. A null deviceType matches devices of any type.
bool TxtSetupOemFile::isDeviceKnown(const Value& vendorId, const Value& deviceId, const Value& deviceType) {
  const std::string vendor = types::forceHardwareVendorId(vendorId);
  const std::string device = types::forceHardwareDeviceId(deviceId);
  const std::string type = deviceType.is_null() ? std::string() : types::forceStringUpper(deviceType);
  requires_parsing();
  return std::any_of(devices_.begin(), devices_.end(), [&](const TxtSetupDevice& known) {
    return (type.empty() || known.type == type) && known.vendor == vendor && (!known.device || *known.device == device);
  });
}

// Returns the first match in file order, as a reference into the device list that holds until that
// list changes.
const TxtSetupDevice& TxtSetupOemFile::getDevice(const Value& vendorId, const Value& deviceId,
                                                 const Value& deviceType, const Value& architecture_) {
  const std::string vendor = types::forceHardwareVendorId(vendorId);
  const std::string device = types::forceHardwareDeviceId(deviceId);
  const std::string type = deviceType.is_null() ? std::string() : types::forceStringUpper(deviceType);
  const std::string architecture = types::forceArchitecture(architecture_);
  requires_parsing();
  for (const TxtSetupDevice& known : devices_) {
    if (!type.empty() && known.type != type) continue;
    if (known.vendor != vendor || (known.device && *known.device != device)) continue;
    const std::string id = types::lower_text(known.componentId);
    // The architecture is judged by the wording of the component id alone: "ahci_amd64" is passed
    // over for x86 and "ahci_i386" for x64. An id that names neither is accepted for both.
    const bool other_architecture =
        (architecture == "x86" && (id.find("amd64") != std::string::npos || id.find("x64") != std::string::npos)) ||
        (architecture == "x64" && (id.find("i386") != std::string::npos || id.find("x86") != std::string::npos));
    if (other_architecture) {
      general_logger().debug("Skipping device with component id '{}' which does not seem to match architecture '{}'",
                             known.componentId, architecture);
      continue;
    }
    return known;
  }
  throw ValueError(fmt::format("Device '{}:{}' not found in txtsetup.oem file '{}'", vendor, device, filename_));
}

// Picks the files of the device's component and joins each to its disk's directory: a disk with
// directory \drv and a file a.sys give "drv/a.sys". An empty fileTypes list selects files of any
// type.
std::vector<std::string> TxtSetupOemFile::getFilesForDevice(const Value& vendorId, const Value& deviceId,
                                                            const Value& deviceType,
                                                            const std::vector<std::string>& fileTypes,
                                                            const Value& architecture) {
  const TxtSetupDevice& device = getDevice(vendorId, deviceId, deviceType, architecture);
  std::vector<std::string> types_wanted;
  for (const std::string& type : fileTypes) types_wanted.push_back(types::lower_text(type));
  std::vector<std::string> paths;
  for (const TxtSetupFile& file : files_) {
    if (file.componentName != device.componentName || file.componentId != device.componentId) continue;
    if (!types_wanted.empty() &&
        std::find(types_wanted.begin(), types_wanted.end(), file.fileType) == types_wanted.end()) {
      continue;
    }
    const auto disk = std::find_if(disks_.begin(), disks_.end(),
                                   [&](const TxtSetupDisk& d) { return d.diskName == file.diskName; });
    // Tested after the filters, so an unknown disk matters just for files that were asked for.
    if (disk == disks_.end()) {
      throw ValueError(fmt::format("Driver disk for file {{'fileType': '{}', 'diskName': '{}', 'filename': '{}', "
                                   "'componentName': '{}', 'componentId': '{}'}} not found in txtsetup.oem file '{}'",
                                   file.fileType, file.diskName, file.filename, file.componentName, file.componentId,
                                   filename_));
    }
    paths.push_back(disk->driverDir + "/" + file.filename);
  }
  return paths;
}

const TxtSetupComponentOption& TxtSetupOemFile::getComponentOptionsForDevice(const Value& vendorId,
                                                                             const Value& deviceId,
                                                                             const Value& deviceType,
                                                                             const Value& architecture) {
  const TxtSetupDevice& device = getDevice(vendorId, deviceId, deviceType, architecture);
  // Exact spelling is tried over the whole list first, so that an option differing merely in
  // letter case cannot win by standing earlier.
  for (const TxtSetupComponentOption& option : component_options_) {
    if (option.componentName == device.componentName && option.componentId == device.componentId) return option;
  }
  for (const TxtSetupComponentOption& option : component_options_) {
    if (types::lower_text(option.componentName) == types::lower_text(device.componentName) &&
        types::lower_text(option.componentId) == types::lower_text(device.componentId)) {
      return option;
    }
  }
  throw ValueError(fmt::format("Component options for device {}:{} ({}.{}) not found in txtsetup.oem file '{}'",
                               device.vendor, device.device.value_or(""), device.componentName, device.componentId,
                               filename_));
}

// Makes the first component option the default when the file names none, and drops the files of
// type "dll". Both changes are made to the lists alone.
void TxtSetupOemFile::applyWorkarounds() {
  requires_parsing();
  if (defaults_.empty() && !component_options_.empty()) {
    const TxtSetupComponentOption& first = component_options_.front();
    general_logger().info("No default component ids found, using '{}' as default component id", first.componentId);
    defaults_.push_back({first.componentName, first.componentId});
  }
  std::erase_if(files_, [](const TxtSetupFile& file) { return file.fileType == "dll"; });
}

// Rebuilds the whole file from the lists, so whatever parse does not store, such as sections of
// other names, is gone afterwards.
void TxtSetupOemFile::generate() {
  std::vector<std::string> lines = {"[Disks]"};
  for (const TxtSetupDisk& disk : disks_) {
    // The leading backslashes that parse removed are put back here.
    lines.push_back(
        fmt::format("{} = \"{}\", \\{}, \\{}", disk.diskName, disk.description, disk.tagfile, disk.driverDir));
  }
  lines.emplace_back();
  lines.emplace_back("[Defaults]");
  for (const TxtSetupDefault& entry : defaults_) lines.push_back(entry.componentName + " = " + entry.componentId);
  // Hands out pointers into component_options_, which must therefore not change while the sections
  // are built.
  const auto options_of = [&](const std::string& name) {
    std::vector<const TxtSetupComponentOption*> out;
    for (const auto& option : component_options_) {
      if (option.componentName == name) out.push_back(&option);
    }
    return out;
  };
  // The option whose sections take a device or file: the first that names its component exactly,
  // else the first that names it in another letter case, so that each is written once.
  std::vector<const TxtSetupComponentOption*> written_options;
  for (const std::string& name : component_names_) {
    for (const auto* option : options_of(name)) written_options.push_back(option);
  }
  // A file or device of component SCSI thus finds its option under [scsi] if no exact one exists.
  // A null result equals no option, so such an entry is written nowhere.
  const auto owner = [&](const std::string& name, const std::string& id) -> const TxtSetupComponentOption* {
    for (const auto* option : written_options) {
      if (option->componentName == name && option->componentId == id) return option;
    }
    for (const auto* option : written_options) {
      if (same_name(option->componentName, name) && same_name(option->componentId, id)) return option;
    }
    return nullptr;
  };
  for (const std::string& name : component_names_) {
    lines.emplace_back();
    lines.push_back("[" + name + "]");
    for (const auto* option : options_of(name)) {
      std::string line = fmt::format("{} = \"{}\"", option->componentId, option->description);
      if (option->optionName) line += ", " + *option->optionName;
      lines.push_back(std::move(line));
    }
  }
  for (const std::string& name : component_names_) {
    for (const auto* option : options_of(name)) {
      lines.emplace_back();
      lines.push_back(fmt::format("[Files.{}.{}]", name, option->componentId));
      for (const TxtSetupFile& file : files_) {
        // Compares addresses, not names: if two options have the same name and id, the first takes
        // the entries and the second gets an empty section.
        if (owner(file.componentName, file.componentId) != option) continue;
        std::string line = fmt::format("{} = {}, {}", file.fileType, file.diskName, file.filename);
        if (file.optionName) line += ", " + *file.optionName;
        lines.push_back(std::move(line));
      }
    }
  }
  for (const std::string& name : component_names_) {
    for (const auto* option : options_of(name)) {
      lines.emplace_back();
      lines.push_back(fmt::format("[HardwareIds.{}.{}]", name, option->componentId));
      for (const TxtSetupDevice& device : devices_) {
        if (owner(device.componentName, device.componentId) != option) continue;
        // Puts the id together from the parts that parse took from it; an unset device leaves out
        // the &DEV_ part.
        std::string id = device.type + "\\VEN_" + device.vendor;
        if (device.device) id += "&DEV_" + *device.device;
        if (device.extra) id += *device.extra;
        lines.push_back(fmt::format("id = \"{}\", \"{}\"", id, device.serviceName));
      }
    }
  }
  // Collects the distinct ids first, so configs that share an id end up under one header even if
  // they are not adjacent in the list.
  std::vector<std::string> config_ids;
  for (const TxtSetupConfig& config : configs_) append_unique(config_ids, config.componentId);
  for (const std::string& id : config_ids) {
    lines.emplace_back();
    lines.push_back("[Config." + id + "]");
    for (const TxtSetupConfig& config : configs_) {
      if (config.componentId != id) continue;
      lines.push_back(fmt::format("value = {}, {}, {}, {}", config.keyName, config.valueName, config.valueType,
                                  config.value));
    }
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  // Encoding comes before the file is opened: a character that the code page lacks throws here,
  // while the old contents are still in place.
  const std::string bytes = encode_text(text, "windows-1250", "strict");
  std::ofstream out(filename_, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing flushes the buffer, so a write that fails late, as on a full disk, is caught by the
  // check that follows.
  out.close();
  if (!out) throw IOError(fmt::format("Failed to write '{}'", filename_));
}

}  // namespace kelm::legacy::util
