/*
 * Turns version texts into lists of strings whose plain lexicographic order is the version order,
 * and answers comparisons from those lists. A scanner cuts the text into runs, one helper rewrites
 * each run, and another appends it while removing earlier parts that would disturb the order. The
 * scanner takes any text; the format check belongs to the comparison with a condition, which
 * applies it after cutting at the tilde.
 */
#include "common/utils/version.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/types/force.hpp"

namespace kelm::utils {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// Appends a finished part ("*"-prefixed or padded digits) to the key under construction.
void push_part(std::string part, std::vector<std::string>& key) {
  // The part must not be empty, since its first character is read. For "1.0-rc1" the key grows to
  // "00000001", "*final-"; then "*c" removes "*final-", which leaves the same key start as
  // "1.0rc1".
  if (part.front() == '*') {
    // A pre-release tag drops the "-" before it, and every numeric series ends without its
    // trailing zeros, so that "1.0" and "1.0.0" get one key.
    if (part < "*final") {
      while (!key.empty() && key.back() == "*final-") key.pop_back();
    }
    while (!key.empty() && key.back() == "00000000") key.pop_back();
  }
  key.push_back(std::move(part));
}

// Replaces, drops or pads one part of the text and appends it.
void add_part(std::string_view raw, std::vector<std::string>& key) {
  std::string part;
  // The replacements are chosen for their byte order: "@" sorts before the letters, so dev comes
  // before a, b and c, and "final-" sorts just after "final", so "1.0-1" is above "1.0".
  if (raw == "pre" || raw == "preview" || raw == "rc") {
    part = "c";
  } else if (raw == "dev") {
    part = "@";
  } else if (raw == "-") {
    part = "final-";
  } else {
    part = raw;
  }
  // A dot separates runs but leaves no part of its own, so "1..2" and "1.2" get one key.
  if (part.empty() || part == ".") return;

  if (is_digit(part.front())) {
    // Padding makes text order numeric: "00000009" is below "00000010", while "9" would be above
    // "10". Runs of eight or more digits stay as they are.
    if (part.size() < 8) part.insert(0, 8 - part.size(), '0');
  } else {
    part.insert(0, 1, '*');
  }
  push_part(std::move(part), key);
}

bool valid_version(std::string_view version) {
  // The first dash divides product from package, and a second one is refused: "1.0-1-2" leaves
  // "1-2" as its package.
  const auto dash = version.find('-');
  if (dash == std::string_view::npos) return types::is_product_version(version);
  const auto package = version.substr(dash + 1);
  if (package.find('-') != std::string_view::npos) return false;
  return types::is_product_version(version.substr(0, dash)) && types::is_package_version(package);
}

std::string_view cut_at_tilde(std::string_view version) { return version.substr(0, version.find('~')); }

}  // namespace

std::vector<std::string> legacy_version_key(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });

  std::vector<std::string> key;
  const std::string_view s = lower;
  std::size_t other_start = 0;  // start of the run of other characters before the current part
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t end = i;
    if (is_digit(s[i])) {
      while (end < s.size() && is_digit(s[end])) ++end;
    } else if (is_lower(s[i])) {
      while (end < s.size() && is_lower(s[end])) ++end;
    } else if (s[i] == '.' || s[i] == '-') {
      end = i + 1;
    } else {
      // Other characters just extend the pending run, which is added as one part when the next
      // digit, letter, dot or dash appears: "x+~y" gives "*+~" between "*x" and "*y".
      ++i;
      continue;
    }
    if (other_start < i) add_part(s.substr(other_start, i - other_start), key);
    add_part(s.substr(i, end - i), key);
    i = end;
    other_start = end;
  }
  if (other_start < s.size()) add_part(s.substr(other_start), key);
  // The closing mark puts "1.0a1" below "1.0", as "*a" is less than "*final", and it also strips
  // the trailing zeros of the last series.
  push_part("*final", key);
  return key;
}

// The key is computed from the member, not from the moved-from parameter, so text_ must stay
// declared before key_.
LegacyVersion::LegacyVersion(std::string text) : text_(std::move(text)), key_(legacy_version_key(text_)) {}

std::strong_ordering LegacyVersion::operator<=>(const LegacyVersion& other) const {
  // std::string compares as unsigned bytes, which for UTF-8 is character-code order.
  return std::lexicographical_compare_three_way(key_.begin(), key_.end(), other.key_.begin(), other.key_.end());
}

std::string combine_versions(std::string_view product_version, std::string_view package_version) {
  return fmt::format("{}-{}", product_version, package_version);
}

bool compare_versions(std::string_view version1, std::string_view condition, std::string_view version2) {
  const std::string_view first = cut_at_tilde(version1);
  const std::string_view second = cut_at_tilde(version2);
  for (std::string_view version : {first, second}) {
    if (!valid_version(version)) {
      throw exceptions::ValueError(fmt::format("Bad package version provided: '{}'", version));
    }
  }
  const auto order = legacy_version_key(first) <=> legacy_version_key(second);

  bool result;
  if (condition.empty() || condition == "==" || condition == "=") {
    result = order == 0;
  } else if (condition == "<") {
    result = order < 0;
  } else if (condition == "<=") {
    result = order <= 0;
  } else if (condition == ">") {
    result = order > 0;
  } else if (condition == ">=") {
    result = order >= 0;
  } else {
    throw exceptions::ValueError(fmt::format("Bad condition {} provided to compare_versions", condition));
  }
  // Logs the texts as passed in, with what follows the tilde, although the result came from the
  // cut ones.
  logging::logger().debug("{} condition: {} {} {}", result ? "Fullfilled" : "Unfulfilled", version1, condition,
                          version2);
  return result;
}

}  // namespace kelm::utils
