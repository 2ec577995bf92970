/*
 * Checks the URL text for addresses with and without ssl and port, comparing whole strings.
 */
#include "server/utils/text_forms.hpp"

#include <gtest/gtest.h>


namespace vozarerid::utils {
namespace {

TEST(Ldap3UriToStrTest, SchemeHostAndPort) {
  struct Case {
    LdapUrl url;
    std::string expected;
  };
  // Port 0 and an absent port must both leave out the ":<port>" part.
  const Case cases[] = {
      {{"ldapserver", 0, true}, "ldaps://ldapserver"},
      {{"ldapserver", 389, false}, "ldap://ldapserver:389"},
      {{"ldap.test.local", std::nullopt, false}, "ldap://ldap.test.local"},
      {{"ldap.test.local", 636, true}, "ldaps://ldap.test.local:636"},
  };
  for (const auto& c : cases) EXPECT_EQ(ldap3_uri_to_str(c.url), c.expected);
}

}  // namespace
}  // namespace vozarerid::utils
