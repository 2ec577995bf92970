#pragma once
// Hardware and compatible ids of device lines ("PCI\VEN_8086&DEV_15BB&SUBSYS_00008086&REV_10"),
// split into the fields that device selection compares.

#include <optional>
#include <string>
#include <string_view>

namespace kelm::inffile {

// Bus prefixes whose ids are split into keyed parts; any other prefix (and "Monitor") keeps its
// id text whole as the custom id.
namespace device_type {
inline constexpr std::string_view ROOT = "ROOT";
inline constexpr std::string_view PCI = "PCI";
inline constexpr std::string_view USB = "USB";
inline constexpr std::string_view HDAUDIO = "HDAUDIO";
inline constexpr std::string_view INTELAUDIO = "INTELAUDIO";
inline constexpr std::string_view ACPI = "ACPI";
inline constexpr std::string_view MONITOR = "Monitor";
inline constexpr std::string_view MULTI = "*";
}  // namespace device_type

struct INFHardwareID {
  // The prefix exactly as written; "*" for the multi-bus form "*PNP0303".
  std::string device_type;
  std::optional<std::string> vendor_id;
  std::optional<std::string> device_id;
  std::optional<std::string> subsystem_vendor_id;
  std::optional<std::string> subsystem_device_id;
  std::optional<std::string> revision;
  std::optional<std::string> base_class_code;
  std::optional<std::string> subclass_code;
  std::optional<std::string> programming_interface_code;
  std::optional<std::string> custom_id;
  std::optional<std::string> hdaudio_function_group_type;

  static INFHardwareID from_string(std::string_view text);
  std::string to_string() const;
  // "INFHardwareID(<to_string()>)", as messages show it.
  std::string repr() const;

  const std::optional<std::string>& product_id() const { return device_id; }
  // Subsystem device id and subsystem vendor id as the "SUBSYS_" field orders them, a missing
  // one written "0000"; unset when both are.
  std::optional<std::string> subsystem_id() const;

  bool operator==(const INFHardwareID&) const = default;
};

}  // namespace kelm::inffile
