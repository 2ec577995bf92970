/*
 * Reads a vendor, device and subsystem id list into nested maps and answers name lookups from
 * them. parse() walks the lines once and remembers the current vendor and device, since a line's
 * place in the tree follows from its tabs and the lines above it. The getters bring the ids into
 * the same form as the map keys, have the file parsed if needed, and then descend level by level,
 * giving no value at the first id that is missing.
 */
#include "legacy/util/pciids_file.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "common/types/force.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::util {
namespace {

using types::Value;

// The first white-space-separated field and the rest, stripped.
std::pair<std::string_view, std::string_view> first_field(std::string_view text) {
  // Text that starts with white space gives an empty first field, so callers strip it first.
  std::size_t end = 0;
  while (end < text.size() && !is_ascii_space(text[end])) ++end;
  return {text.substr(0, end), strip_text(text.substr(end))};
}

}  // namespace

PciidsFile::PciidsFile(const Value& filename, const Value& lockFailTimeout)
    : ConfigFile(filename, lockFailTimeout, {"#"}, false) {}

void PciidsFile::parse(const std::vector<std::string>& lines) {
  // Parsing again starts from nothing; names from an earlier run do not linger.
  vendors_.clear();
  parsed_ = false;
  // Elements of an unordered_map stay in place when it grows, so these pointers remain valid while
  // more entries are added.
  Vendor* vendor = nullptr;
  Device* device = nullptr;
  for (const std::string& raw : source_lines(lines)) {
    // Only a line that begins with "#" is a comment: names hold "#" and ";" ("USB Controller #1").
    const std::string_view stripped = strip_text(raw);
    if (stripped.empty() || stripped.front() == '#') continue;
    // Just the right side is stripped, because the leading tabs decide the level.
    const std::string line(rstrip_text(raw));
    if (line.starts_with("C ")) break;
    try {
      if (line.starts_with("\t\t")) {
        if (vendor == nullptr || device == nullptr) {
          throw ValueError(fmt::format("Parse error in file '{}': {}", filename_, line));
        }
        const auto [subvendor, rest] = first_field(strip_text(line));
        const auto [subdevice, name] = first_field(rest);
        if (subdevice.empty() || name.empty()) throw ValueError(fmt::format("Too few fields in line '{}'", line));
        device->subdevices.insert_or_assign(
            types::forceHardwareVendorId(subvendor) + ":" + types::forceHardwareDeviceId(subdevice), std::string(name));
      } else if (line.starts_with("\t")) {
        // Cleared before a check can throw, so that subsystem lines below a rejected device are
        // refused instead of joining the previous one.
        device = nullptr;
        if (vendor == nullptr) throw ValueError(fmt::format("Parse error in file '{}': {}", filename_, line));
        const auto [id, name] = first_field(strip_text(line));
        if (name.empty()) throw ValueError(fmt::format("Too few fields in line '{}'", line));
        // A repeated id reuses its entry: the later name wins and the subsystems already read
        // stay.
        device = &vendor->devices[types::forceHardwareDeviceId(id)];
        device->name = name;
      } else {
        vendor = nullptr;
        device = nullptr;
        const auto [id, name] = first_field(line);
        if (name.empty()) throw ValueError(fmt::format("Too few fields in line '{}'", line));
        vendor = &vendors_[types::forceHardwareVendorId(id)];
        vendor->name = name;
      }
    } catch (const ValueError& error) {
      general_logger().error("{}", error.what());
    }
  }
  parsed_ = true;
}

std::optional<std::string> PciidsFile::getVendor(const Value& vendorId) {
  // The ids are checked before the file is touched, so a bad id throws ValueError without a parse.
  const std::string vendor = types::forceHardwareVendorId(vendorId);
  requires_parsing();
  const auto found = vendors_.find(vendor);
  if (found == vendors_.end()) return std::nullopt;
  return found->second.name;
}

std::optional<std::string> PciidsFile::getDevice(const Value& vendorId, const Value& deviceId) {
  const std::string vendor = types::forceHardwareVendorId(vendorId);
  const std::string device = types::forceHardwareDeviceId(deviceId);
  requires_parsing();
  const auto found = vendors_.find(vendor);
  if (found == vendors_.end()) return std::nullopt;
  const auto known = found->second.devices.find(device);
  if (known == found->second.devices.end()) return std::nullopt;
  return known->second.name;
}

std::optional<std::string> PciidsFile::getSubDevice(const Value& vendorId, const Value& deviceId,
                                                    const Value& subVendorId, const Value& subDeviceId) {
  const std::string vendor = types::forceHardwareVendorId(vendorId);
  const std::string device = types::forceHardwareDeviceId(deviceId);
  // Built exactly as in parse(): ids "1028" and "00ab" look up "1028:00AB".
  const std::string key = types::forceHardwareVendorId(subVendorId) + ":" + types::forceHardwareDeviceId(subDeviceId);
  requires_parsing();
  const auto found = vendors_.find(vendor);
  if (found == vendors_.end()) return std::nullopt;
  const auto known = found->second.devices.find(device);
  if (known == found->second.devices.end()) return std::nullopt;
  const auto sub = known->second.subdevices.find(key);
  if (sub == known->second.subdevices.end()) return std::nullopt;
  return sub->second;
}

}  // namespace kelm::legacy::util
