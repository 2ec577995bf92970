#include "server/utils/text_forms.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/types/force.hpp"

namespace vozarerid::utils {
namespace {

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string ldap3_uri_to_str(const LdapUrl& ldap_url) {
  std::string uri = ldap_url.ssl ? "ldaps://" : "ldap://";
  uri += ldap_url.host;
  if (ldap_url.port && *ldap_url.port != 0) uri += fmt::format(":{}", *ldap_url.port);
  return uri;
}

std::string force_nodename(const kelm::types::Value& value) {
  std::string nodename = kelm::types::forceStringLower(value);
  const bool valid = !nodename.empty() && is_lower_alnum(nodename.front()) &&
                     std::all_of(nodename.begin(), nodename.end(),
                                 [](char c) { return is_lower_alnum(c) || c == '-' || c == '_'; });
  if (!valid) throw kelm::exceptions::ValueError(fmt::format("Bad nodename: {}", kelm::types::quote(nodename)));
  return nodename;
}

}  // namespace vozarerid::utils
