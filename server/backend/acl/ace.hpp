#pragma once
// Access entries: who may call a backend method, and which attributes of the objects it returns
// that caller may see. Entries are read from the access-control list (acl_file.hpp) and matched
// against the calling session (access_control.hpp); the storage layer turns the entries that a
// call took into row and column restrictions.
//
// An entry is an immutable value once built; copies share the compiled method pattern, so an
// `AceList` may be copied and handed to any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/patterns.hpp"

namespace vozarerid::backend::acl {

enum class AceType : std::uint8_t { all, self, kelm_depotserver, kelm_client, sys_group, sys_user };

// "all", "self", "kelm_depotserver", "kelm_client", "sys_group", "sys_user".
std::string_view ace_type_name(AceType type);
std::optional<AceType> ace_type_from_name(std::string_view name);

struct RPCACE {
  // The method pattern of the acl.conf line, matched against the start of a method name.
  std::shared_ptr<const kelm::types::Pattern> method_re;
  AceType type = AceType::all;
  // The one user, group, depot or client the entry is restricted to; none for any.
  std::optional<std::string> id = std::nullopt;
  // When not empty, only these attributes are visible through this entry.
  std::set<std::string, std::less<>> allowed_attributes = {};
  // These attributes are not visible through this entry.
  std::set<std::string, std::less<>> denied_attributes = {};

  const std::string& pattern() const { return method_re->source(); }
  bool matches(std::string_view method) const { return method_re->matches(method); }
  // True unless the allowed set is non-empty and lacks the attribute, or the denied set holds it.
  bool admits_attribute(std::string_view attribute) const;
  // "<RPCACE(method_re='…', type='self', id='client.local', allowed_attributes=[…], denied_attributes=[…])>"
  std::string repr() const;
  bool operator==(const RPCACE& other) const;
};

// The entries a call took, in the order of the access-control list.
using AceList = std::vector<RPCACE>;

// Pattern ".*", type "all", no id, no attribute lists: what the unprotected backend grants.
const RPCACE& rpcace_allow_all();

// An attribute is visible through a list when at least one entry admits it.
bool attribute_admitted(const AceList& entries, std::string_view attribute);
// True when the list is not empty and every entry is a "self" entry: only the caller's own rows
// are visible and writable then.
bool only_self_entries(const AceList& entries);

}  // namespace vozarerid::backend::acl
