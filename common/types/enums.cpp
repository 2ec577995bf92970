/*
 * Maps enumeration members to their texts and back through one constant table per enumeration.
 * Both directions read the same table, so a new member needs only its row here to be printable and
 * recognised. Lookups turn the value into text, search for it as given, search again after a case
 * change, and throw if that fails too.
 */
#include "common/types/enums.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "common/exceptions/errors.hpp"
#include "common/types/force.hpp"

namespace kelm::types {

namespace {

template <typename E, std::size_t N>
using Members = std::array<std::pair<E, std::string_view>, N>;

constexpr Members<OperatingSystem, 4> kOperatingSystems{{
    {OperatingSystem::WINDOWS, "windows"},
    {OperatingSystem::MACOS, "macos"},
    {OperatingSystem::LINUX, "linux"},
    {OperatingSystem::KELM_LOCAL_IMAGE, "kelm-local-image"},
}};

constexpr Members<Architecture, 6> kArchitectures{{
    {Architecture::X86, "x86"},
    {Architecture::X64, "x64"},
    {Architecture::IA64, "ia64"},
    {Architecture::ARM, "arm"},
    {Architecture::ARM64, "arm64"},
    {Architecture::ALL, "all"},
}};

constexpr Members<FirmwareType, 2> kFirmwareTypes{{
    {FirmwareType::BIOS, "BIOS"},
    {FirmwareType::UEFI, "UEFI"},
}};

// Scans the table in order; a member without a row gives an empty view rather than an error. The
// views point at string literals, so they stay valid for the whole run.
template <typename E, std::size_t N>
std::string_view value_of(const Members<E, N>& members, E member) {
  for (const auto& [m, text] : members) {
    if (m == member) return text;
  }
  return {};
}

template <typename E, std::size_t N>
std::optional<E> find(const Members<E, N>& members, std::string_view text) {
  for (const auto& [m, value] : members) {
    if (value == text) return m;
  }
  return std::nullopt;
}

// Marked noreturn so the lookups can end with this call instead of a return statement.
[[noreturn]] void not_valid(std::string_view text, std::string_view enumeration) {
  throw exceptions::ValueError(quote(text) + " is not a valid " + std::string(enumeration));
}

}  // namespace

std::string_view value(OperatingSystem os) { return value_of(kOperatingSystems, os); }
std::string_view value(Architecture architecture) { return value_of(kArchitectures, architecture); }
std::string_view value(FirmwareType firmware) { return value_of(kFirmwareTypes, firmware); }

std::string_view inf_value(Architecture architecture) {
  return architecture == Architecture::X64 ? "amd64" : value(architecture);
}

// The second search can only hit rows whose text is all lower case, which holds for this table; a
// mixed-case row would be found by its exact spelling alone.
OperatingSystem to_operating_system(const Value& v) {
  const std::string text = forceString(v);
  if (auto found = find(kOperatingSystems, text)) return *found;
  const std::string lower = lower_text(text);
  if (auto found = find(kOperatingSystems, lower)) return *found;
  not_valid(lower, "OperatingSystem");
}

Architecture to_architecture(const Value& v) {
  const std::string text = forceString(v);
  if (auto found = find(kArchitectures, text)) return *found;
  const std::string lower = lower_text(text);
  if (auto found = find(kArchitectures, lower)) return *found;
  // Second names are compared after lower-casing, so "AMD64" also gives X64. They are kept out of
  // the table, since value() would otherwise have two texts for one member.
  if (lower == "x86_64" || lower == "amd64") return Architecture::X64;
  not_valid(lower, "Architecture");
}

// Changes to upper case instead, because the table texts are upper case: "uefi" misses the first
// search and matches as "UEFI".
FirmwareType to_firmware_type(const Value& v) {
  const std::string text = forceString(v);
  if (auto found = find(kFirmwareTypes, text)) return *found;
  const std::string upper = upper_text(text);
  if (auto found = find(kFirmwareTypes, upper)) return *found;
  not_valid(upper, "FirmwareType");
}

}  // namespace kelm::types
