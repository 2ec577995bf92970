/*
 * Turns the text of a hardware id into the fields of INFHardwareID and back. from_string cuts off
 * the bus prefix and, for the prefixes it splits, gathers the parts between "&" signs in a map
 * from which the fields are filled. to_string writes the set fields in a fixed order, so the part
 * order and unknown keys of the input are not kept. Empty values become unset fields on the way
 * in, which keeps "not named" apart from a real value.
 */
#include "inffile/hardware_id.hpp"

#include <array>
#include <functional>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kelm::inffile {
namespace {

constexpr std::array<std::string_view, 6> kSplitPrefixes{device_type::ROOT,       device_type::PCI,
                                                          device_type::USB,        device_type::HDAUDIO,
                                                          device_type::INTELAUDIO, device_type::ACPI};

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// An empty value counts as absent: "PCI\VEN_8086&REV_" leaves the revision unset, just as if the
// part were missing.
std::optional<std::string> non_empty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// substr throws for a position past the end, so a short field gives an empty piece here instead:
// "03" asked for position 4 yields nothing.
std::string_view part_of(std::string_view text, std::size_t pos, std::size_t count) {
  return pos >= text.size() ? std::string_view() : text.substr(pos, count);
}

}  // namespace

INFHardwareID INFHardwareID::from_string(std::string_view text) {
  INFHardwareID id;
  std::string_view id_text;
  if (!text.empty() && text[0] == '*') {
    id.device_type = "*";
    id_text = text.substr(1);
    // The written form "*\VEN_PNP&DEV_0303" reads back as the id it came from.
    if (!id_text.empty() && id_text[0] == '\\') id_text.remove_prefix(1);
  } else if (const std::size_t slash = text.find('\\'); slash != std::string_view::npos) {
    id.device_type = std::string(text.substr(0, slash));
    id_text = text.substr(slash + 1);
  } else {
    id.device_type = std::string(text);
  }
  bool split = id.device_type == device_type::MULTI;
  // The comparison is case-sensitive, so "pci\..." is not split and keeps its text as the custom
  // id.
  for (std::string_view prefix : kSplitPrefixes) split = split || id.device_type == prefix;
  if (!split) {
    id.custom_id = non_empty(id_text);
    return id;
  }

  const bool usb = id.device_type == device_type::USB;
  const std::string vendor_key = usb ? "VID" : "VEN";
  const std::string device_key = usb ? "PID" : "DEV";
  std::map<std::string, std::string, std::less<>> parts;
  std::size_t start = 0;
  // After the last part start becomes size + 1, which ends the loop; an empty id text takes one
  // round and stores nothing.
  while (start <= id_text.size()) {
    std::size_t end = id_text.find('&', start);
    if (end == std::string_view::npos) end = id_text.size();
    const std::string part = upper(id_text.substr(start, end - start));
    start = end + 1;
    if (part.empty()) continue;
    if (const std::size_t underscore = part.find('_'); underscore != std::string::npos) {
      parts[part.substr(0, underscore)] = part.substr(underscore + 1);
    } else {
      // A compact id such as "INT33A0" or "MSFT0101": a three- or four-letter vendor, then the device.
      const std::size_t vendor_length = part.size() >= 8 ? 4 : 3;
      parts[vendor_key] = part.substr(0, vendor_length);
      // A part no longer than its vendor, such as "PNP", stores an empty device, which ends as an
      // unset field.
      parts[device_key] = part.size() > vendor_length ? part.substr(vendor_length) : std::string();
    }
  }
  // The views point into the map's own strings, so the map must stay unchanged from here on;
  // non_empty makes the copies.
  auto take = [&](std::string_view key) -> std::string_view {
    const auto it = parts.find(key);
    return it == parts.end() ? std::string_view() : std::string_view(it->second);
  };
  id.vendor_id = non_empty(take(vendor_key));
  id.device_id = non_empty(take(device_key));
  const std::string_view subsys = take("SUBSYS");
  // "10280857" gives subsystem device 1028 and subsystem vendor 0857.
  id.subsystem_device_id = non_empty(part_of(subsys, 0, 4));
  id.subsystem_vendor_id = non_empty(part_of(subsys, 4, std::string_view::npos));
  id.revision = non_empty(take("REV"));
  const std::string_view class_code = take("CC");
  // "030001" gives class 03, subclass 00 and interface 01; "0300" leaves the interface unset.
  id.base_class_code = non_empty(part_of(class_code, 0, 2));
  id.subclass_code = non_empty(part_of(class_code, 2, 2));
  id.programming_interface_code = non_empty(part_of(class_code, 4, 2));
  id.hdaudio_function_group_type = non_empty(take("FUNC"));
  return id;
}

std::optional<std::string> INFHardwareID::subsystem_id() const {
  if (!subsystem_device_id && !subsystem_vendor_id) return std::nullopt;
  return subsystem_device_id.value_or("0000") + subsystem_vendor_id.value_or("0000");
}

std::string INFHardwareID::to_string() const {
  if (custom_id) return fmt::format("{}\\{}", device_type, *custom_id);
  // Before "::" the name resolves to the namespace, although the member of the same name stands on
  // the left.
  const bool usb = device_type == device_type::USB;
  const auto subsystem = subsystem_id();
  std::vector<std::string> parts;
  if (hdaudio_function_group_type) parts.push_back("FUNC_" + *hdaudio_function_group_type);
  // The compact form has no place for further keys, so a subsystem or revision switches ACPI ids
  // to the VEN_/DEV_ form.
  if (device_type == device_type::ACPI && !subsystem && !revision) {
    if (vendor_id || device_id) parts.push_back(vendor_id.value_or("") + device_id.value_or(""));
  } else {
    if (vendor_id) parts.push_back((usb ? "VID_" : "VEN_") + *vendor_id);
    if (device_id) parts.push_back((usb ? "PID_" : "DEV_") + *device_id);
  }
  if (subsystem) parts.push_back("SUBSYS_" + *subsystem);
  if (revision) parts.push_back("REV_" + *revision);
  if (base_class_code) {
    // The class digits are read by position, so an interface is written only behind a subclass:
    // class 03 with interface 01 alone would otherwise read back as subclass 01.
    parts.push_back("CC_" + *base_class_code + subclass_code.value_or("") +
                    (subclass_code ? programming_interface_code.value_or("") : std::string()));
  }
  if (parts.empty()) return device_type;
  return fmt::format("{}\\{}", device_type, fmt::join(parts, "&"));
}

std::string INFHardwareID::repr() const { return fmt::format("INFHardwareID({})", to_string()); }

}  // namespace kelm::inffile
