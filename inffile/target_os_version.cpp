/*
 * Reads the target system suffix of INF section names, such as "NTamd64.10.0...22000", into an
 * architecture and five optional numbers, and writes it back. Fields left blank stay unset instead
 * of becoming zero, which `matches_platform` relies on to treat them as no demand. Choosing a
 * section takes two separate questions: `matches_platform` tells whether it applies,
 * `compare_version` which of two is newer.
 */
#include "inffile/target_os_version.hpp"

#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/utils/text.hpp"

namespace kelm::inffile {
namespace {

// The two spellings differ for X64 alone, "x64" against the "amd64" of INF files.
struct ArchitectureName {
  Architecture architecture;
  std::string_view value;
  std::string_view inf_value;
};

constexpr std::array<ArchitectureName, 5> kArchitectures{{
    {Architecture::X86, "x86", "x86"},
    {Architecture::X64, "x64", "amd64"},
    {Architecture::IA64, "ia64", "ia64"},
    {Architecture::ARM, "arm", "arm"},
    {Architecture::ARM64, "arm64", "arm64"},
}};

// A value outside the table falls back to the first row, so the reference is valid for any input
// and row order matters.
const ArchitectureName& architecture_name(Architecture architecture) {
  for (const auto& entry : kArchitectures) {
    if (entry.architecture == architecture) return entry;
  }
  return kArchitectures[0];
}

// Succeeds only if the whole text is one number that fits. `out` may change even on failure:
// "12ab" leaves 12 there, so read it only after true.
bool parse_digits(std::string_view text, int base, std::int64_t& out) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return error == std::errc() && end == text.data() + text.size();
}

bool starts_with_nt(std::string_view text) {
  return text.size() >= 2 && (text[0] == 'N' || text[0] == 'n') && (text[1] == 'T' || text[1] == 't');
}

}  // namespace

// Ignores case. The table is searched by `value`, so "amd64" needs the extra test above the loop.
// Empty text, as from a bare "NT", throws.
Architecture architecture_from_string(std::string_view text) {
  const std::string lower = utils::to_lower(text);
  if (lower == "x86_64" || lower == "amd64") return Architecture::X64;
  for (const auto& entry : kArchitectures) {
    if (entry.value == lower) return entry.architecture;
  }
  throw exceptions::ValueError(fmt::format("Invalid Architecture: '{}'", text));
}

std::string_view architecture_value(Architecture architecture) { return architecture_name(architecture).value; }

std::string_view architecture_inf_value(Architecture architecture) {
  return architecture_name(architecture).inf_value;
}

// Decimal is tried before bare hexadecimal, so "10" is 10 but "1F" is 31. A leading zero rules
// decimal out unless all digits are zero: "010" gives 16, "000" gives 0.
std::int64_t read_inf_number(std::string_view text) {
  if (text.empty()) return 0;
  std::int64_t value = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    if (parse_digits(text.substr(2), 16, value)) return value;
  } else if ((text[0] != '0' || text.find_first_not_of('0') == std::string_view::npos) &&
             parse_digits(text, 10, value)) {
    return value;
  }
  // Not a literal of its kind: drivers write bare hexadecimal digits, sometimes with the prefix.
  std::string_view digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
  if (parse_digits(digits, 16, value)) return value;
  throw exceptions::ValueError(fmt::format("invalid literal for int() with base 16: '{}'", text));
}

INFTargetOSVersion INFTargetOSVersion::from_string(std::string_view text) {
  if (!starts_with_nt(text)) throw exceptions::ValueError(fmt::format("Invalid TargetOSVersion: {}", text));
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    // Empty parts are kept, since position decides the field: the example above splits into
    // "NTamd64", "10", "0", "", "" and "22000".
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  INFTargetOSVersion version;
  version.architecture = architecture_from_string(parts[0].substr(2));
  std::optional<std::int64_t>* fields[] = {&version.OSMajorVersion, &version.OSMinorVersion, &version.ProductType,
                                           &version.SuiteMask, &version.BuildNumber};
  for (std::size_t i = 1; i < parts.size() && i <= std::size(fields); ++i) {
    // The test for empty is needed because `read_inf_number` would turn a blank into 0. Parts
    // after the fifth number are ignored.
    if (!parts[i].empty()) *fields[i - 1] = read_inf_number(parts[i]);
  }
  return version;
}

std::string INFTargetOSVersion::to_string() const {
  std::string text = fmt::format("NT{}", architecture_inf_value(architecture));
  // Writes a dot per field, set or not, to hold positions; the dots left at the end are then
  // removed, so "NTamd64....." becomes "NTamd64".
  for (const auto* field : {&OSMajorVersion, &OSMinorVersion, &ProductType, &SuiteMask, &BuildNumber}) {
    text += '.';
    if (*field) text += std::to_string(**field);
  }
  while (text.back() == '.') text.pop_back();
  return text;
}

std::string INFTargetOSVersion::repr() const { return fmt::format("INFTargetOSVersion({})", to_string()); }

// Compares major, minor, then build, with unset counting as 0. A result of 0 doesn't mean equal
// objects, as product type, suite and architecture are left out.
int INFTargetOSVersion::compare_version(const INFTargetOSVersion& other) const {
  const std::pair<const std::optional<std::int64_t>*, const std::optional<std::int64_t>*> pairs[] = {
      {&OSMajorVersion, &other.OSMajorVersion},
      {&OSMinorVersion, &other.OSMinorVersion},
      {&BuildNumber, &other.BuildNumber}};
  for (const auto& [mine, theirs] : pairs) {
    const std::int64_t a = mine->value_or(0);
    const std::int64_t b = theirs->value_or(0);
    if (a != b) return a > b ? 1 : -1;
  }
  return 0;
}

// Not symmetric: `other` holds the demands. What it leaves unset matches anything, but a product
// type or suite it sets fails against an unset one here.
bool INFTargetOSVersion::matches_platform(const INFTargetOSVersion& other) const {
  if (architecture != other.architecture) return false;
  if (other.ProductType && ProductType != other.ProductType) return false;
  if (other.SuiteMask && SuiteMask != other.SuiteMask) return false;
  return true;
}

}  // namespace kelm::inffile
