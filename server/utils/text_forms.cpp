#include "server/utils/text_forms.hpp"

#include <fmt/format.h>


namespace vozarerid::utils {
std::string ldap3_uri_to_str(const LdapUrl& ldap_url) {
  std::string uri = ldap_url.ssl ? "ldaps://" : "ldap://";
  uri += ldap_url.host;
  if (ldap_url.port && *ldap_url.port != 0) uri += fmt::format(":{}", *ldap_url.port);
  return uri;
}

}  // namespace vozarerid::utils
