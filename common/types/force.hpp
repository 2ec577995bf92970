#pragma once
// Value forcing: one `force*` function per value kind. Each takes any value and returns it
// normalised to its kind (lower-cased, stripped, converted, defaulted) or throws
// `kelm::exceptions::ValueError` whose message names the kind and the bad value
// ("Bad product id: 'x y'"). Object setters pass every field through these, backend methods
// their parameters, and readers of files, channel names and the command line their identifiers.
//
// Functions that never produce null return plain C++ types; those that can return null
// (`forceActionRequest`, `forceActionResult`, `forceRequirementType`) return optional text.
// Second names of the same function are declared as inline forwarders.
//
// All patterns are compiled once, at first use, and then only read: every function may be
// called from any thread.

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/value.hpp"

namespace kelm::types {

using StringList = std::vector<std::string>;

// 16 bytes of a UUID.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  // Canonical text: lower-case, hyphens after the 8th, 12th, 16th and 20th digit.
  std::string text() const;
  bool operator==(const Uuid&) const = default;
};

// Unicode case mapping as the lower- and upper-casing functions apply it: full mapping
// ("Ã" upper-cases to "SS"), independent of the process locale.
std::string lower_text(std::string_view text);
std::string upper_text(std::string_view text);

List forceList(const Value& value);
std::string forceString(const Value& value);
std::string forceStringLower(const Value& value);
std::string forceStringUpper(const Value& value);
std::string forceFilename(const Value& value);
std::string forceActionProgress(const Value& value);
bool forceBool(const Value& value);
std::int64_t forceInt(const Value& value);
std::int64_t forceUnsignedInt(const Value& value);
std::int64_t forceOct(const Value& value);
double forceFloat(const Value& value);
// Null gives an empty map; a map a copy of itself.
Map forceDict(const Value& value);
// Seconds since the epoch become the local broken-down time; so does a date-time text
// ("2024-01-02T03:04:05.5+01:00" or "2024-01-02 03:04:05"), whose fields are read as local time
// (a zone is ignored).
std::tm forceTime(const Value& value);
Uuid forceUUID(const Value& value);
std::string forceUUIDString(const Value& value);
List forceUniqueList(const Value& value);
std::string forceKelmTimestamp(const Value& value);
// The object timestamp of an empty value.
inline constexpr std::string_view kZeroKelmTimestamp = "0000-00-00 00:00:00";
// The timestamp text of an ASCII text in one of the two accepted forms, read digit by digit;
// none for anything else, texts beyond ASCII included (`forceKelmTimestamp` asks its patterns).
std::optional<std::string> parse_kelm_timestamp(std::string_view text);
std::string forceFqdn(const Value& value);
std::string forceHostname(const Value& value);
std::string forceDomain(const Value& value);
std::string forceHardwareAddress(const Value& value);
// Only texts are addresses; an IPv4-mapped IPv6 address gives the IPv4 address.
std::string forceIPAddress(const Value& value);
std::string forceHostAddress(const Value& value);
std::string forceNetmask(const Value& value);
std::string forceNetworkAddress(const Value& value);
std::string forceUrl(const Value& value);
std::string forceKelmHostKey(const Value& value);
std::string forceUsername(const Value& value);
std::string forceEmailAddress(const Value& value);
std::string forceObjectId(const Value& value);
std::string forceProductId(const Value& value);
std::string forceGroupId(const Value& value);
std::string forceProductVersion(const Value& value);
std::string forcePackageVersion(const Value& value);
std::string forcePackageCustomName(const Value& value);
std::string forceProductPropertyId(const Value& value);
std::string forceConfigId(const Value& value);
std::string forceLicenseContractId(const Value& value);
std::string forceSoftwareLicenseId(const Value& value);
std::string forceLicensePoolId(const Value& value);
std::string forceProductType(const Value& value);
std::string forceProductPropertyType(const Value& value);
std::string forceGroupType(const Value& value);
std::int64_t forceProductPriority(const Value& value);
std::string forceProductTargetConfiguration(const Value& value);
std::string forceInstallationStatus(const Value& value);
std::optional<std::string> forceActionRequest(const Value& value);
std::optional<std::string> forceActionResult(const Value& value);
std::optional<std::string> forceRequirementType(const Value& value);
std::int64_t forceAuditState(const Value& value);
std::string forceLanguageCode(const Value& value);
std::string forceArchitecture(const Value& value);
std::string forceHardwareVendorId(const Value& value);
std::string forceHardwareDeviceId(const Value& value);

// List variants: forceList, then the element function on each element in order.
StringList forceStringList(const Value& value);
StringList forceUnicodeLowerList(const Value& value);
std::vector<Map> forceDictList(const Value& value);
std::vector<bool> forceBoolList(const Value& value);
std::vector<std::int64_t> forceIntList(const Value& value);
StringList forceHostIdList(const Value& value);
StringList forceProductVersionList(const Value& value);
StringList forcePackageVersionList(const Value& value);
StringList forceProductIdList(const Value& value);
std::vector<std::optional<std::string>> forceActionRequestList(const Value& value);
StringList forceGroupTypeList(const Value& value);
StringList forceGroupIdList(const Value& value);
StringList forceObjectIdList(const Value& value);
StringList forceLicenseContractIdList(const Value& value);
StringList forceSoftwareLicenseIdList(const Value& value);
StringList forceLicensePoolIdList(const Value& value);
StringList forceLanguageCodeList(const Value& value);
StringList forceArchitectureList(const Value& value);

// Second names.
inline std::string forceUnicode(const Value& v) { return forceString(v); }
inline std::string forceUnicodeLower(const Value& v) { return forceStringLower(v); }
inline std::string forceUnicodeUpper(const Value& v) { return forceStringUpper(v); }
inline std::string forceHostId(const Value& v) { return forceFqdn(v); }
inline std::string forceIpAddress(const Value& v) { return forceIPAddress(v); }
inline std::string forceUserId(const Value& v) { return forceUsername(v); }
inline StringList forceUnicodeList(const Value& v) { return forceStringList(v); }

// Pattern tests that the version ordering reuses.
bool is_product_version(std::string_view text);
bool is_package_version(std::string_view text);

}  // namespace kelm::types
