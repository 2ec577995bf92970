// Forcing of identifiers, versions and the closed value sets of products and their states.
#include <algorithm>
#include <array>

#include "common/types/force.hpp"
#include "common/types/force_internal.hpp"

namespace kelm::types {

using force_detail::fail;
using force_detail::fail_quoted;
using force_detail::lower_matching;
using force_detail::p;

namespace force_detail {

// The text is lowered before the check, so the pattern only has to describe lower-case forms, and
// a failure quotes the lowered text: "A B" is reported as 'a b'. Nothing is stripped here, so a
// blank at either end reaches the pattern and counts as part of the identifier.
std::string lower_matching(const Value& value, const Pattern& pattern, std::string_view prefix) {
  std::string text = forceStringLower(value);
  if (!pattern.matches(text)) fail_quoted(prefix, text);
  return text;
}

}  // namespace force_detail

namespace {

// Counterpart of lower_matching for text whose case carries meaning: a version such as "1.0RC1"
// comes back unchanged, and a failure quotes the text as it was given.
std::string string_matching(const Value& value, const Pattern& pattern, std::string_view prefix) {
  std::string text = forceString(value);
  if (!pattern.matches(text)) fail_quoted(prefix, text);
  return text;
}

// Compares exactly, so callers lower the text first; the value sets below are all in lower case.
template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& values) {
  return std::find(values.begin(), values.end(), text) != values.end();
}

constexpr std::array<std::string_view, 4> kProductTargetConfigurations{"installed", "always", "forbidden",
                                                                      "undefined"};
constexpr std::array<std::string_view, 3> kInstallationStatuses{"installed", "not_installed", "unknown"};
// "undefined" is not listed because forceActionRequest turns it into nullopt before it searches
// this set.
constexpr std::array<std::string_view, 7> kActionRequests{"setup", "uninstall", "update", "always",
                                                          "once",  "custom",    "none"};
constexpr std::array<std::string_view, 3> kActionResults{"failed", "successful", "none"};
constexpr std::array<std::string_view, 2> kRequirementTypes{"before", "after"};

}  // namespace

// lower_matching would run the same check but quote the text in its error, so the steps are
// written out here and end in fail.
std::string forceKelmHostKey(const Value& value) {
  std::string text = forceStringLower(value);
  // The key is a secret: the message never shows it.
  if (!p().kelm_host_key.matches(text)) fail("Bad KELM host key");
  return text;
}

std::string forceUsername(const Value& value) { return lower_matching(value, p().username, "Bad username: "); }

std::string forceEmailAddress(const Value& value) {
  return lower_matching(value, p().email, "Bad email address: ");
}

// The only identifier check here that strips white space itself; product and group ids get the
// stripping by calling it. "  My Object \t" becomes "my object", and a failure quotes the stripped
// text.
std::string forceObjectId(const Value& value) {
  const std::string lower = forceStringLower(value);
  const std::string_view stripped = force_detail::strip_space(lower);
  if (!p().object_id.matches(stripped)) fail_quoted("Bad object id: ", stripped);
  // Equal sizes mean that nothing was cut off. Otherwise the result needs a string of its own,
  // because the view points into the local `lower`.
  if (stripped.size() == lower.size()) return lower;
  return std::string(stripped);
}

// Two checks in a row, and the message tells which one failed: "-x" already breaks the object-id
// rule, while "fire fox" passes it and is refused as a product id. The second check sees text that
// is already lowered and stripped.
std::string forceProductId(const Value& value) {
  std::string text = forceObjectId(value);
  if (!p().product_id.matches(text)) fail_quoted("Bad product id: ", text);
  return text;
}

std::string forceGroupId(const Value& value) {
  // Group ids follow the object-id rule exactly.
  return forceObjectId(value);
}

// Goes through forceString, so a number is accepted too: the integer 5 becomes "5".
std::string forceProductVersion(const Value& value) {
  return string_matching(value, p().product_version, "Bad product version: ");
}

std::string forcePackageVersion(const Value& value) {
  return string_matching(value, p().package_version, "Bad package version: ");
}

std::string forcePackageCustomName(const Value& value) {
  return lower_matching(value, p().package_custom_name, "Bad package custom name: ");
}

std::string forceProductPropertyId(const Value& value) {
  return lower_matching(value, p().product_property_id, "Bad product property id: ");
}

std::string forceConfigId(const Value& value) { return lower_matching(value, p().config_id, "Bad config id: "); }

std::string forceLicenseContractId(const Value& value) {
  return lower_matching(value, p().license_contract_id, "Bad license contract id: ");
}

std::string forceSoftwareLicenseId(const Value& value) {
  return lower_matching(value, p().software_license_id, "Bad software license id: ");
}

std::string forceLicensePoolId(const Value& value) {
  return lower_matching(value, p().license_pool_id, "Bad license pool id: ");
}

// The lowered copy is only for comparing. The result is one of two fixed spellings, and the error
// quotes the text as given, so "Boot" is reported as 'Boot'. No return follows the last line
// because fail_quoted never returns.
std::string forceProductType(const Value& value) {
  const std::string text = forceString(value);
  const std::string lower = lower_text(text);
  if (lower == "localboot" || lower == "localbootproduct") return "LocalbootProduct";
  if (lower == "netboot" || lower == "netbootproduct") return "NetbootProduct";
  fail_quoted("Unknown product type: ", text);
}

std::string forceProductPropertyType(const Value& value) {
  const std::string text = forceString(value);
  const std::string lower = lower_text(text);
  if (lower == "unicode" || lower == "unicodeproductproperty") return "UnicodeProductProperty";
  if (lower == "bool" || lower == "boolproductproperty") return "BoolProductProperty";
  fail_quoted("Unknown product property type: ", text);
}

// Unlike the product types there is no short form: "host" is refused, only "hostgroup" in any case
// is taken.
std::string forceGroupType(const Value& value) {
  const std::string text = forceString(value);
  const std::string lower = lower_text(text);
  if (lower == "hostgroup") return "HostGroup";
  if (lower == "productgroup") return "ProductGroup";
  fail_quoted("Unknown group type: ", text);
}

// Empty text means no value and is passed through as "". A null value is different: its lowered
// text is "none", which is not in this set, so it fails.
std::string forceProductTargetConfiguration(const Value& value) {
  std::string text = forceStringLower(value);
  if (!text.empty() && !is_one_of(text, kProductTargetConfigurations)) {
    fail_quoted("Bad product target configuration: ", text);
  }
  return text;
}

std::string forceInstallationStatus(const Value& value) {
  std::string text = forceStringLower(value);
  if (!text.empty() && !is_one_of(text, kInstallationStatuses)) fail_quoted("Bad installation status: ", text);
  return text;
}

// The result has two ways to say that nothing is requested: "undefined" gives nullopt, while empty
// text gives an optional holding "". A null value reads as "none", which is a member of the set
// and so a valid request. Callers must keep these cases apart.
std::optional<std::string> forceActionRequest(const Value& value) {
  std::string text = forceStringLower(value);
  if (text == "undefined") return std::nullopt;
  if (!text.empty() && !is_one_of(text, kActionRequests)) fail_quoted("Bad action request: ", text);
  return text;
}

// Here it is the empty text that gives nullopt, unlike in forceActionRequest. A null value still
// yields "none", since that is a listed result.
std::optional<std::string> forceActionResult(const Value& value) {
  std::string text = forceStringLower(value);
  if (text.empty()) return std::nullopt;
  if (!is_one_of(text, kActionResults)) fail_quoted("Bad action result: ", text);
  return text;
}

// Empty text gives nullopt, but a null value fails, because "none" is not one of the two types.
std::optional<std::string> forceRequirementType(const Value& value) {
  std::string text = forceStringLower(value);
  if (text.empty()) return std::nullopt;
  if (!is_one_of(text, kRequirementTypes)) fail_quoted("Bad requirement type: ", text);
  return text;
}

// Rebuilds the code from the matched groups, so the separator and the case of the input don't
// matter: "zh-hans-cn" gives "zh-Hans-CN" and "DE_de" gives "de-DE". Groups 2 and 3 are optional,
// and each brings its own '-' only when it matched.
std::string forceLanguageCode(const Value& value) {
  const std::string text = forceStringLower(value);
  MatchGroups g;
  if (!p().language_code.match(text, g)) fail_quoted("Bad language code: ", text);
  std::string out(g[1]);
  if (g.matched(2)) {
    // Only the first character is raised; the rest is already lower case from forceStringLower.
    out += '-';
    out += upper_text(g[2].substr(0, 1));
    out.append(g[2].substr(1));
  }
  if (g.matched(3)) {
    out += '-';
    out += upper_text(g[3]);
  }
  return out;
}

std::string forceArchitecture(const Value& value) {
  return lower_matching(value, p().architecture, "Bad architecture: ");
}

// Hardware ids are normalised to upper case, not lower, so lower_matching can't be used: "10de"
// becomes "10DE", and errors quote the raised text.
std::string forceHardwareVendorId(const Value& value) {
  std::string text = forceStringUpper(value);
  if (!p().hardware_id.matches(text)) fail_quoted("Bad hardware vendor id ", text);
  return text;
}

std::string forceHardwareDeviceId(const Value& value) {
  std::string text = forceStringUpper(value);
  if (!p().hardware_id.matches(text)) fail_quoted("Bad hardware device id ", text);
  return text;
}

// Uses the same pattern as forceProductVersion but answers with a bool, for callers that want to
// test text without handling an exception.
bool is_product_version(std::string_view text) { return p().product_version.matches(text); }

bool is_package_version(std::string_view text) { return p().package_version.matches(text); }

}  // namespace kelm::types
