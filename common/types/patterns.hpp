#pragma once
// The patterns that define the system's identifiers (host ids, product ids, versions,
// timestamps, ...). They are compiled once, at first use, and then only read: matching is safe
// from any thread (each thread keeps its own match buffer).
//
// A match always starts at the beginning of the text; `$` is the true end of the text (not a
// trailing newline); `\w`, `\d` and `\s` are Unicode-aware. A pattern without `$` tests only a
// prefix of the text. Texts that are not valid UTF-8 never match.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

struct pcre2_real_code_8;

namespace kelm::types {

// The groups of one match: group 0 is the whole match.
class MatchGroups {
 public:
  static constexpr std::size_t kMaxGroups = 10;

  // The group's text; empty when the group took no part in the match.
  std::string_view operator[](std::size_t n) const { return n < kMaxGroups ? groups_[n] : std::string_view{}; }
  bool matched(std::size_t n) const { return n < kMaxGroups && matched_[n]; }

 private:
  friend class Pattern;
  std::array<std::string_view, kMaxGroups> groups_{};
  std::array<bool, kMaxGroups> matched_{};
};

// Patterns of the system match from the start of the text. Patterns that come from outside (a
// caller's filter) are searched for anywhere in the text, and one that does not compile is a bad
// value, not a programming error.
enum class PatternMode { anchored, search };

class Pattern {
 public:
  // Compiles the pattern; a pattern that does not compile is a programming error and throws
  // std::logic_error.
  explicit Pattern(std::string_view source);
  // With PatternMode::search, a pattern that does not compile throws exceptions::ValueError
  // "Invalid regular expression '<source>': <reason>".
  Pattern(std::string_view source, PatternMode mode);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  bool matches(std::string_view text) const;
  // Fills `groups` (views into `text`) and returns true on a match.
  bool match(std::string_view text, MatchGroups& groups) const;

  const std::string& source() const { return source_; }

 private:
  std::string source_;
  pcre2_real_code_8* code_ = nullptr;
};

struct IdentifierPatterns {
  Pattern hardware_id;
  Pattern kelm_timestamp;
  Pattern kelm_date;
  Pattern fqdn;
  Pattern username;
  Pattern hardware_address;
  Pattern netmask;
  Pattern url;
  Pattern kelm_host_key;
  Pattern product_version;
  Pattern package_version;
  Pattern product_id;
  Pattern package_custom_name;
  Pattern product_property_id;
  Pattern config_id;
  Pattern group_id;
  Pattern object_id;
  Pattern email;
  Pattern domain;
  Pattern hostname;
  Pattern license_contract_id;
  Pattern software_license_id;
  Pattern license_pool_id;
  Pattern language_code;
  Pattern architecture;
};

// The one set of compiled identifier patterns.
const IdentifierPatterns& identifier_patterns();

}  // namespace kelm::types
