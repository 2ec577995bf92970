/*
 * Reads a Windows driver INF file and extracts the devices it supports and the names of its source
 * disks. parse goes over the sections several times: first for the strings that later passes look
 * up, then for the disk names, then for the class and the model names, and last for the device
 * lines in the sections those models name. The getters and isDeviceKnown make sure this has
 * happened before they use the results.
 */
#include "legacy/util/inf_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "common/types/force.hpp"
#include "common/types/patterns.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::util {
namespace {

using types::Map;
using types::Pattern;
using types::PatternMode;
using types::Value;

// Blanks may stand before the equals sign but nothing else, so a ClassGuid entry does not match.
const Pattern& class_line() {
  static const Pattern pattern(R"((?i)class\s*=)", PatternMode::search);
  return pattern;
}

// Group 0 is the reference with its percent signs, group 1 the bare name.
const Pattern& string_reference() {
  static const Pattern pattern(R"(%([^%]+)%)", PatternMode::search);
  return pattern;
}

// The reference points to a static object in id_patterns, so it stays valid between calls.
struct IdPattern {
  const char* type;
  const Pattern& pattern;
};

// Tried in this order: an HD audio id also holds the VEN_/DEV_ parts of a PCI id.
const std::array<IdPattern, 4>& id_patterns() {
  // Each expression has the vendor in group 1 and the device in group 2, which parse relies on.
  static const Pattern hdaudio(R"((?i)HDAUDIO\\.*VEN_([\da-fA-F]+)&DEV_([\da-fA-F]+))", PatternMode::search);
  static const Pattern pci(R"((?i)VEN_([\da-fA-F]+)&DEV_([\da-fA-F]+))", PatternMode::search);
  static const Pattern usb(R"((?i)USB.*VID_([\da-fA-F]+)&PID_([\da-fA-F]+))", PatternMode::search);
  static const Pattern acpi(R"((?i)ACPI\\(\S+)_-_(\S+))", PatternMode::search);
  static const std::array<IdPattern, 4> patterns = {
      IdPattern{"HDAUDIO", hdaudio}, IdPattern{"PCI", pci}, IdPattern{"USB", usb}, IdPattern{"ACPI", acpi}};
  return patterns;
}

// The text between the first and the second equals sign, or up to the end when there is one: "a =
// b, c = d" gives " b, c ". The result is a view and must not outlive the line.
std::string_view between_equals(std::string_view line) {
  const std::size_t first = line.find('=');
  if (first == std::string_view::npos) return {};
  const std::string_view rest = line.substr(first + 1);
  return rest.substr(0, rest.find('='));
}

// Empty parts are kept, so "a,,b" gives three parts and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

struct InfSection {
  std::string name;
  std::vector<std::string> lines;
};

std::vector<InfSection> sections_of(const std::vector<std::string>& content) {
  // Continuation lines first: a trailing backslash joins the next line.
  std::vector<std::string> lines;
  for (const std::string& line : content) {
    // Looks at the joined line, not the last input line, so a chain collapses into one: "a\", "b\"
    // and "c" become "abc".
    if (!lines.empty() && !lines.back().empty() && lines.back().back() == '\\') {
      lines.back().pop_back();
      lines.back() += line;
    } else {
      lines.push_back(line);
    }
  }
  std::vector<InfSection> sections;
  for (std::string& line : lines) {
    if (auto name = find_section_header(line)) {
      sections.push_back({std::move(*name), {}});
    } else if (!sections.empty()) {
      // Lines ahead of the first section header belong to no section and are dropped.
      sections.back().lines.push_back(std::move(line));
    }
  }
  return sections;
}

}  // namespace

Map InfDevice::asMap() const {
  return Map{{"path", path}, {"class", class_}, {"vendor", vendor}, {"device", device}, {"type", type}};
}

InfFile::InfFile(const Value& filename, const Value& lockFailTimeout)
    : ConfigFile(filename, lockFailTimeout, {";", "#"}, true) {}

void InfFile::parse(const std::vector<std::string>& lines) {
  devices_.clear();
  source_disks_names_.clear();
  const std::vector<InfSection> sections = sections_of(ConfigFile::parse(lines));
  // Stays false until the last pass is done, so an exception on the way leaves the object marked
  // as not parsed.
  parsed_ = false;

  std::map<std::string, std::string> strings;
  for (const InfSection& section : sections) {
    if (types::lower_text(section.name) != "strings") continue;
    for (const std::string& line : section.lines) {
      const std::size_t equals = line.find('=');
      if (equals == std::string::npos) continue;
      std::string_view value = strip_text(std::string_view(line).substr(equals + 1));
      // Removes one pair of surrounding quotes; the size check keeps a lone quote from counting as
      // both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // Keys are stored in lower case because the lookups below use lower case. emplace keeps the
      // first value when a key repeats.
      strings.emplace(types::lower_text(strip_text(std::string_view(line).substr(0, equals))), std::string(value));
    }
    // Only the first strings section is read.
    break;
  }

  for (const InfSection& section : sections) {
    // A prefix test, so names with a suffix such as SourceDisksNames.x86 count as well.
    if (!types::lower_text(section.name).starts_with("sourcedisksnames")) continue;
    for (const std::string& line : section.lines) {
      if (line.find('=') == std::string::npos) continue;
      const std::string_view field = between_equals(line);
      std::string name(strip_text(field.substr(0, field.find(','))));
      std::string key = name;
      std::erase(key, '%');
      // For "1 = %Disk%,,," the name is "%Disk%" and the lookup key "disk". A name without an
      // entry is kept as written, percent signs included.
      if (const auto found = strings.find(types::lower_text(key)); found != strings.end()) name = found->second;
      if (std::find(source_disks_names_.begin(), source_disks_names_.end(), name) == source_disks_names_.end()) {
        source_disks_names_.push_back(std::move(name));
      }
    }
  }

  std::string device_class = "???";
  std::set<std::string> models;
  bool after_manufacturer = false;
  for (const InfSection& section : sections) {
    // Sections after the first manufacturer section are not examined here, so the class must be
    // given before it.
    if (after_manufacturer) break;
    const std::string name = types::lower_text(section.name);
    if (name == "version") {
      for (const std::string& line : section.lines) {
        // The line itself must begin with "class"; the words further along a line do not count.
        if (!types::lower_text(line.substr(0, 5)).starts_with("class") || !class_line().matches(line)) continue;
        const std::string written = types::lower_text(strip_text(between_equals(line)));
        // %name% references take the strings' value as written there.
        std::string resolved;
        std::string_view rest = written;
        types::MatchGroups g;
        // Each round copies the text before a reference, then its value, and cuts both from the
        // rest. "%cls%" becomes "Net" when the strings hold cls = Net. Unknown references stay as
        // they are, and inserted values are not scanned again.
        while (string_reference().match(rest, g)) {
          // The match is a view into the rest, so the pointer difference is its offset.
          const std::size_t at = static_cast<std::size_t>(g[0].data() - rest.data());
          resolved += rest.substr(0, at);
          const auto found = strings.find(std::string(g[1]));
          resolved += found != strings.end() ? found->second : std::string(g[0]);
          rest.remove_prefix(at + g[0].size());
        }
        device_class = resolved + std::string(rest);
      }
    } else if (name == "manufacturer") {
      for (const std::string& line : section.lines) {
        if (line.find('=') == std::string::npos) continue;
        for (std::string_view field : split(between_equals(line), ',')) {
          // "%Mfg% = Acme, NTamd64.6.1" adds acme, ntamd64, 6 and 1 as separate entries.
          for (std::string_view part : split(strip_text(field), '.')) models.insert(types::lower_text(part));
        }
      }
      after_manufacturer = true;
    }
  }

  const std::string path = std::filesystem::path(filename_).parent_path().string();
  std::set<std::string> read_sections;
  for (const InfSection& section : sections) {
    const std::string name = types::lower_text(section.name);
    const auto parts = split(name, '.');
    // With those four entries, a section named Acme.NTamd64.6.1 qualifies because each of its
    // dotted parts is in the set.
    const bool device_section =
        models.contains(name) ||
        std::all_of(parts.begin(), parts.end(), [&](std::string_view part) { return models.contains(std::string(part)); });
    // A section name that occurs again is skipped, so the first one counts.
    if (!device_section || !read_sections.insert(name).second) continue;
    for (const std::string& line : section.lines) {
      if (line.find('=') == std::string::npos || line.find(',') == std::string::npos) continue;
      const auto fields = split(between_equals(line), ',');
      // The comma found above may lie after a second equals sign, outside the text just split, so
      // the count needs its own check.
      if (fields.size() < 2) {
        general_logger().warning("Skipping bad line '{}' in file {}", line, filename_);
        continue;
      }
      const std::string_view id = strip_text(fields[1]);
      for (const IdPattern& candidate : id_patterns()) {
        types::MatchGroups g;
        if (!candidate.pattern.match(id, g)) continue;
        InfDevice device{path, device_class, std::string(g[1]), std::string(g[2]), candidate.type};
        // ACPI ids skip the hardware id conversions and are stored as written.
        if (device.type != "ACPI") {
          try {
            device.vendor = types::forceHardwareVendorId(device.vendor);
            device.device = types::forceHardwareDeviceId(device.device);
          } catch (const ValueError& error) {
            general_logger().error("Parse error in inf file '{}' line '{}': {}", filename_, line, error.what());
            // Gives up on the line; going on would try an HDAUDIO id again as a PCI id.
            break;
          }
        }
        // Path and class need no comparison, since they are the same for each device of one parse.
        const bool known = std::any_of(devices_.begin(), devices_.end(), [&](const InfDevice& other) {
          return other.type == device.type && other.vendor == device.vendor && other.device == device.device;
        });
        if (!known) devices_.push_back(std::move(device));
        break;
      }
    }
  }
  parsed_ = true;
}

const std::vector<InfDevice>& InfFile::getDevices() {
  requires_parsing();
  return devices_;
}

const std::vector<std::string>& InfFile::getSourceDisksNames() {
  requires_parsing();
  return source_disks_names_;
}

bool InfFile::isDeviceKnown(const Value& vendorId, const Value& deviceId, const Value& deviceType) {
  std::string vendor;
  std::string device;
  // Malformed ids are logged and answered with false before the file is parsed.
  try {
    vendor = types::forceHardwareVendorId(vendorId);
    device = types::forceHardwareDeviceId(deviceId);
  } catch (const ValueError& error) {
    general_logger().error("{}", error.what());
    return false;
  }
  requires_parsing();
  // A null type matches devices of every type; any other is put in upper case like the names in
  // the id table.
  const std::string type = deviceType.is_null() ? std::string() : types::forceStringUpper(deviceType);
  // A stored device with an empty device id matches every device of its vendor.
  return std::any_of(devices_.begin(), devices_.end(), [&](const InfDevice& known) {
    return (type.empty() || known.type == type) && known.vendor == vendor &&
           (known.device.empty() || known.device == device);
  });
}

}  // namespace kelm::legacy::util
