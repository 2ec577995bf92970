#pragma once
// Small text forms: LDAP server addresses and node names.

#include <optional>
#include <string>

#include "common/types/value.hpp"

namespace vozarerid::utils {

// An LDAP server address as an LDAP URL parser gives it.
struct LdapUrl {
  std::string host;
  std::optional<int> port;
  bool ssl = false;
};

// "ldaps://" when `ssl`, else "ldap://", the host and, when the port is set and not 0,
// ":<port>".
std::string ldap3_uri_to_str(const LdapUrl& ldap_url);

// The value as lower-case text (forceStringLower); kelm::exceptions::ValueError
// "Bad nodename: '<value>'" when it does not match ^[a-z0-9][a-z0-9\-_]*$.
std::string force_nodename(const kelm::types::Value& value);

}  // namespace vozarerid::utils
