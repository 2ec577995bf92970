/*
 * Converts entry types to and from their names and decides which attributes an entry lets through.
 * One name table serves both directions, so a name that parses to a type is also the name printed
 * for it. The list functions at the end build on single entries, and both answer false for an
 * empty list.
 */
#include "server/backend/acl/ace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "common/types/value.hpp"

namespace vozarerid::backend::acl {

namespace {

constexpr std::array<std::pair<AceType, std::string_view>, 6> kAceTypeNames = {{
    {AceType::all, "all"},
    {AceType::self, "self"},
    {AceType::kelm_depotserver, "kelm_depotserver"},
    {AceType::kelm_client, "kelm_client"},
    {AceType::sys_group, "sys_group"},
    {AceType::sys_user, "sys_user"},
}};

std::string attribute_set_repr(const std::set<std::string, std::less<>>& attributes) {
  kelm::types::List items;
  for (const auto& attribute : attributes) items.emplace_back(attribute);
  return kelm::types::repr(kelm::types::Value(std::move(items)));
}

}  // namespace

std::string_view ace_type_name(AceType type) {
  for (const auto& [value, name] : kAceTypeNames) {
    if (value == type) return name;
  }
  return "all";
}

std::optional<AceType> ace_type_from_name(std::string_view name) {
  for (const auto& [value, type_name] : kAceTypeNames) {
    if (type_name == name) return value;
  }
  return std::nullopt;
}

bool RPCACE::admits_attribute(std::string_view attribute) const {
  // Denial wins over permission: with allowed {x, y} and denied {y}, x passes and y does not. With
  // an empty allowed set, only the denied names are held back.
  if (!allowed_attributes.empty() && !allowed_attributes.contains(attribute)) return false;
  return !denied_attributes.contains(attribute);
}

std::string RPCACE::repr() const {
  return fmt::format("<RPCACE(method_re={}, type={}, id={}, allowed_attributes={}, denied_attributes={})>",
                     kelm::types::quote(pattern()), kelm::types::quote(ace_type_name(type)),
                     id ? kelm::types::quote(*id) : std::string("None"), attribute_set_repr(allowed_attributes),
                     attribute_set_repr(denied_attributes));
}

bool RPCACE::operator==(const RPCACE& other) const {
  // Compares the pattern sources, not the pointers, so entries parsed separately from the same
  // text are equal.
  return pattern() == other.pattern() && type == other.type && id == other.id &&
         allowed_attributes == other.allowed_attributes && denied_attributes == other.denied_attributes;
}

const RPCACE& rpcace_allow_all() {
  static const RPCACE entry{.method_re = std::make_shared<const kelm::types::Pattern>(".*"), .type = AceType::all};
  return entry;
}

bool attribute_admitted(const AceList& entries, std::string_view attribute) {
  // Entries add up: a name denied by one entry is still visible if another admits it.
  return std::any_of(entries.begin(), entries.end(),
                     [attribute](const RPCACE& entry) { return entry.admits_attribute(attribute); });
}

bool only_self_entries(const AceList& entries) {
  // std::all_of is true for an empty range, hence the separate check.
  return !entries.empty() &&
         std::all_of(entries.begin(), entries.end(), [](const RPCACE& entry) { return entry.type == AceType::self; });
}

}  // namespace vozarerid::backend::acl
