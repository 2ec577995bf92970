#pragma once
// Ordering of product and package versions ("<product version>[-<package version>][~anything]")
// by the legacy version key: digit runs compare numerically through zero padding, letter runs
// as texts, pre-release words ("pre", "preview", "rc", "dev") sort below the release.

#include <compare>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::utils {

class LegacyVersion {
 public:
  // Never fails: every text has a key.
  explicit LegacyVersion(std::string text);

  // The text the version was made from.
  const std::string& text() const { return text_; }
  const std::vector<std::string>& key() const { return key_; }

  bool operator==(const LegacyVersion& other) const { return key_ == other.key_; }
  std::strong_ordering operator<=>(const LegacyVersion& other) const;

 private:
  std::string text_;
  std::vector<std::string> key_;
};

// The legacy key of a text (the parts in the order they compare).
std::vector<std::string> legacy_version_key(std::string_view text);

// "<product_version>-<package_version>", the version of a product, product-on-depot or
// product-on-client object.
std::string combine_versions(std::string_view product_version, std::string_view package_version);

// Compares two version texts; `condition` is one of "==", "=", "<", "<=", ">", ">=" or empty
// (equality). Anything from the first "~" on is ignored. Throws kelm::exceptions::ValueError
// "Bad package version provided: '<version>'" for a malformed version (both are checked first)
// and "Bad condition <condition> provided to compare_versions" for another condition.
bool compare_versions(std::string_view version1, std::string_view condition, std::string_view version2);

}  // namespace kelm::utils
