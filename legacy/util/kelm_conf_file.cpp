/*
 * Reads an ini-style configuration into a map of sections and answers questions about groups, pigz
 * and LDAP from it. Each getter goes through kept(), which first makes sure the file has been
 * parsed, so callers need not call parse() themselves. The map holds just what the file said;
 * defaults are supplied by the getters.
 */
#include "legacy/util/kelm_conf_file.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/config/paths.hpp"
#include "common/exceptions/errors.hpp"
#include "common/types/force.hpp"
#include "common/utils/fixed_paths.hpp"

namespace kelm::legacy::util {
namespace {

constexpr std::array<std::string_view, 3> kKnownSections = {"groups", "packages", "ldap_auth"};
constexpr std::array<std::string_view, 3> kLdapAuthKeys = {"ldap_url", "bind_user", "group_filter"};

// Splits at each comma and keeps empty parts, so "a, B,,c" gives "a", "b", "" and "c". A value
// without a comma gives one part.
types::List comma_parts(std::string_view value) {
  types::List parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    const std::string_view part = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    parts.emplace_back(types::lower_text(strip_text(part)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

}  // namespace

KelmConfFile::KelmConfFile(std::optional<std::string> filename, const types::Value& lockFailTimeout)
    : IniFile(filename ? *filename : utils::fixed_path(config::paths::kKelmConfFile), lockFailTimeout) {}

const types::Map& KelmConfFile::parse(const std::vector<std::string>& lines) {
  // Reset first, so that a line that raises below leaves the object unparsed and empty rather than
  // holding the previous result.
  parsed_ = false;
  config_.clear();
  types::Map config;
  std::optional<std::string> section;
  std::size_t number = 0;
  for (const std::string& raw_line : source_lines(lines)) {
    ++number;
    std::string line(strip_text(raw_line));
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    // A header needs at least one character between the brackets and its first ']' at the very
    // end. "[]" and "[a]b]" fail this and are treated as option lines.
    if (line.size() >= 3 && line.front() == '[' && line.back() == ']' &&
        line.find(']') == line.size() - 1) {
      const std::string name = types::lower_text(strip_text(std::string_view(line).substr(1, line.size() - 2)));
      if (std::find(kKnownSections.begin(), kKnownSections.end(), name) == kKnownSections.end()) {
        throw exceptions::ValueError(fmt::format("Parse error in line {}: unknown section '{}'", number, name));
      }
      section = name;
      // A section that appears twice keeps its earlier keys, and the later lines add to or replace
      // them.
      if (!config.contains(name)) config.insert_or_assign(name, types::Map{});
      continue;
    }
    if (!section) throw exceptions::ValueError(fmt::format("Parse error in line {}: not in a section", number));
    // The first of '=' and ':' decides: "a:b = c" is skipped since the colon comes first, while
    // "ldap_url = a:b" is kept. Later '=' signs stay in the value, as in "cn=admin,dc=example".
    const std::size_t separator = line.find_first_of("=:");
    if (separator == std::string::npos || separator == 0 || line[separator] != '=') continue;
    const std::string key = types::lower_text(strip_text(std::string_view(line).substr(0, separator)));
    const std::string value(strip_text(std::string_view(line).substr(separator + 1)));
    types::Map& entries = config[*section].as_map();
    if (*section == "groups") {
      // An empty value is dropped instead of stored, so it does not clear an earlier value of the
      // same key.
      if (key.empty() || value.empty()) continue;
      if (key == "admingroup" || key == "fileadmingroup") {
        entries.insert_or_assign(key, types::lower_text(value));
      } else {
        entries.insert_or_assign(key, comma_parts(value));
      }
    } else if (*section == "packages") {
      if (key == "use_pigz") entries.insert_or_assign(key, types::forceBool(types::Value(value)));
    } else if (std::find(kLdapAuthKeys.begin(), kLdapAuthKeys.end(), key) != kLdapAuthKeys.end() && !value.empty()) {
      entries.insert_or_assign(key, value);
    }
  }
  config_ = std::move(config);
  parsed_ = true;
  return config_;
}

// Returns a pointer into config_, valid until the next parse(), or null when the section or key is
// absent. Stored keys are lower-case and the key is not folded here.
const types::Value* KelmConfFile::kept(std::string_view section, std::string_view key) {
  requires_parsing();
  const types::Value* entries = config_.find(section);
  if (entries == nullptr) return nullptr;
  return entries->as_map().find(key);
}

std::string KelmConfFile::getKelmAdminGroup() {
  const types::Value* value = kept("groups", "admingroup");
  return value != nullptr && value->truthy() ? value->as_string() : "kelmadmin";
}

std::string KelmConfFile::getKelmFileAdminGroup() {
  const types::Value* value = kept("groups", "fileadmingroup");
  return value != nullptr && value->truthy() ? value->as_string() : "wexfold";
}

std::optional<types::Value> KelmConfFile::getKelmGroups(const std::string& groupType) {
  const types::Value* value = kept("groups", groupType);
  if (value == nullptr || !value->truthy()) return std::nullopt;
  return *value;
}

// pigz counts as enabled unless the packages section holds a false use_pigz.
bool KelmConfFile::isPigzEnabled() {
  const types::Value* value = kept("packages", "use_pigz");
  return value == nullptr || value->as_bool();
}

std::optional<types::Map> KelmConfFile::get_ldap_auth_config() {
  const types::Value* url = kept("ldap_auth", "ldap_url");
  if (url == nullptr || !url->truthy()) return std::nullopt;
  return config_.at("ldap_auth").as_map();
}

}  // namespace kelm::legacy::util
