#pragma once
// Small text forms: LDAP server addresses.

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

}  // namespace vozarerid::utils
