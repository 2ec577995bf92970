#pragma once
// Windows targets of driver files: the processor architecture in the parser's own terms (apart
// from the object model's Architecture) and the target-OS decorations of INF models sections,
// such as "NTamd64.10.0...19041".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::inffile {

enum class Architecture { X86, X64, IA64, ARM, ARM64 };

// "x86", "x86_64" or "amd64" (x64), "ia64", "arm", "arm64", in any case; else ValueError.
Architecture architecture_from_string(std::string_view text);
// "x86", "x64", "ia64", "arm", "arm64".
std::string_view architecture_value(Architecture architecture);
// The architecture as INF files write it: "amd64" for x64, else the value.
std::string_view architecture_inf_value(Architecture architecture);

// Numbers of decorations and service entries: empty is 0, "0x..." hexadecimal, a plain decimal
// literal decimal, anything else (such as "010" or "1F") hexadecimal; ValueError when that fails.
std::int64_t read_inf_number(std::string_view text);

struct INFTargetOSVersion {
  Architecture architecture = Architecture::X86;
  std::optional<std::int64_t> OSMajorVersion;
  std::optional<std::int64_t> OSMinorVersion;
  std::optional<std::int64_t> ProductType;
  std::optional<std::int64_t> SuiteMask;
  std::optional<std::int64_t> BuildNumber;

  // "NT<architecture>[.<major>[.<minor>[.<product type>[.<suite mask>[.<build>]]]]]", ignoring
  // case; an empty part leaves its field unset. ValueError "Invalid TargetOSVersion: <text>"
  // without the "NT", or for an unknown architecture.
  static INFTargetOSVersion from_string(std::string_view text);
  // The decoration as models section names carry it, without trailing dots: "NTamd64.10.0...19041".
  std::string to_string() const;
  // "INFTargetOSVersion(<to_string()>)", as messages show it.
  std::string repr() const;
  // Compares major, minor and build, an unset one counting as 0: 1, -1 or 0.
  int compare_version(const INFTargetOSVersion& other) const;
  // Whether this decoration serves the wanted target `other`: same architecture, and the product
  // type and suite mask of the target (where it has them) equal.
  bool matches_platform(const INFTargetOSVersion& other) const;

  bool operator==(const INFTargetOSVersion&) const = default;
};

}  // namespace kelm::inffile
