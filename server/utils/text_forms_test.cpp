#include "server/utils/text_forms.hpp"

#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"

namespace vozarerid::utils {
namespace {

TEST(Ldap3UriToStrTest, SchemeHostAndPort) {
  struct Case {
    LdapUrl url;
    std::string expected;
  };
  const Case cases[] = {
      {{"ldapserver", 0, true}, "ldaps://ldapserver"},
      {{"ldapserver", 389, false}, "ldap://ldapserver:389"},
      {{"ldap.test.local", std::nullopt, false}, "ldap://ldap.test.local"},
      {{"ldap.test.local", 636, true}, "ldaps://ldap.test.local:636"},
  };
  for (const auto& c : cases) EXPECT_EQ(ldap3_uri_to_str(c.url), c.expected);
}

TEST(ForceNodenameTest, LowerCasedNodeNames) {
  struct Case {
    kelm::types::Value value;
    std::string expected;
  };
  const Case cases[] = {{"Node_1", "node_1"}, {"configserver", "configserver"}, {"1-a_b", "1-a_b"}, {7, "7"}};
  for (const auto& c : cases) EXPECT_EQ(force_nodename(c.value), c.expected);
}

TEST(ForceNodenameTest, BadNodenames) {
  struct Case {
    std::string value;
    std::string message;
  };
  const Case cases[] = {
      {"-node", "Bad nodename: '-node'"},
      {"_node", "Bad nodename: '_node'"},
      {"", "Bad nodename: ''"},
      {"node.domain", "Bad nodename: 'node.domain'"},
      {"node 1", "Bad nodename: 'node 1'"},
  };
  for (const auto& c : cases) {
    try {
      force_nodename(c.value);
      ADD_FAILURE() << "expected: " << c.message;
    } catch (const kelm::exceptions::ValueError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace vozarerid::utils
