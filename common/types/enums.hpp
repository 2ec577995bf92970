#pragma once
// Text enumerations: each member's value is its text. A lookup tries the exact value first,
// then the enumeration's own rule (case change, second names); a failed lookup throws
// kelm::exceptions::ValueError "'<case-changed text>' is not a valid <Enumeration>".

#include <cstdint>
#include <string_view>

#include "common/types/value.hpp"

namespace kelm::types {

enum class OperatingSystem : std::uint8_t { WINDOWS, MACOS, LINUX, KELM_LOCAL_IMAGE };

enum class Architecture : std::uint8_t { X86, X64, IA64, ARM, ARM64, ALL };

enum class FirmwareType : std::uint8_t { BIOS, UEFI };

// The member's value: "windows", "x64", "UEFI", ...
std::string_view value(OperatingSystem os);
std::string_view value(Architecture architecture);
std::string_view value(FirmwareType firmware);

// The architecture name of Windows driver files: "amd64" for X64, the value for the others.
std::string_view inf_value(Architecture architecture);

// Lookups from a value's text form. OperatingSystem and Architecture lower-case it,
// FirmwareType upper-cases it; Architecture also takes "x86_64" and "amd64" for X64.
OperatingSystem to_operating_system(const Value& value);
Architecture to_architecture(const Value& value);
FirmwareType to_firmware_type(const Value& value);

}  // namespace kelm::types
