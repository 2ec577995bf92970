/*
 * Checks the LDAP login in three layers: the text helpers and the URL parsing alone, the group
 * lookup over canned entries, and whole logins against a running slapd. The middle layer passes an
 * EntryDirectory to ldap_user_groups, so both the resulting groups and the exact sequence of
 * searches can be compared without a server. The slapd tests bind first and read groups afterwards
 * on the same instance, because the group search runs over the connection that the bind opened.
 */
#include "server/auth/ldap_authentication.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/auth/options_testing.hpp"
#include "server/auth/slapd_testing.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::auth {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Groups = std::set<std::string>;

TEST(LdapTextTest, EscapesAndDns) {
  // The hex digits come out in upper case: "*" is 0x2A and gives "\2A", and the backslash itself
  // gives "\5C".
  EXPECT_EQ(escape_filter_value("a*b(c)d\\e"), "a\\2Ab\\28c\\29d\\5Ce");
  // The explicit length 3 keeps the NUL and the "b" after it; a plain literal would end at "a".
  EXPECT_EQ(escape_filter_value(std::string("a\0b", 3)), "a\\00b");
  EXPECT_EQ(escape_dn_value("Doe, John+x=\"y\"<z>;"), "Doe\\, John\\+x\\=\\\"y\\\"\\<z\\>\\;");
  // Spaces are escaped at the two ends of the value. The "#" stands second here, after the space,
  // and stays bare.
  EXPECT_EQ(escape_dn_value(" #a "), "\\ #a\\ ");
  EXPECT_THAT(rdn_values("cn=Admins,ou=Groups,dc=example,dc=org"), ElementsAre("Admins", "Groups", "example", "org"));
}

TEST(LdapSettingsTest, BindUserAndServerUrl) {
  // Without a bind user the default is a user@domain name whose domain joins the values of the
  // base DN: "dc=example,dc=org" gives "example.org".
  const LDAPAuthentication with_base("ldaps://ad.example.org:636/dc=example,dc=org");
  EXPECT_EQ(with_base.server_url(), "ldaps://ad.example.org:636");
  EXPECT_EQ(with_base.base_dn(), "dc=example,dc=org");
  EXPECT_EQ(with_base.bind_user(), "{username}@example.org");
  // With no base DN to build a domain from, the host name of the URL takes its place.
  const LDAPAuthentication without_base("ldap://ldap.example.org");
  EXPECT_EQ(without_base.server_url(), "ldap://ldap.example.org");
  EXPECT_EQ(without_base.bind_user(), "{username}@ldap.example.org");
  // The scheme is checked in the constructor, so a bad URL shows when the module is built and not
  // at the first login.
  EXPECT_THAT(kelm::testing::error_of([] { LDAPAuthentication("http://x"); }), HasSubstr("Invalid LDAP URL"));
}

TEST(LdapSettingsTest, RefusalsBeforeAnyTraffic) {
  testing::OptionsRoot root;
  // Nothing listens there: both refusals come before a connection.
  LDAPAuthentication no_base("ldap://127.0.0.1:1", "uid={username},ou=Users,{base}");
  // The default bind user needs no base DN, but a template with "{base}" does; the message quotes
  // both settings so that an administrator sees which two disagree.
  EXPECT_THAT(kelm::testing::error_of([&] { no_base.authenticate("alice", "secret"); }),
              HasSubstr("LDAP authentication failed for user 'alice': Placeholder for base DN in bind user "
                        "'uid={username},ou=Users,{base}', but no base DN in LDAP URL 'ldap://127.0.0.1:1'"));
  LDAPAuthentication module("ldap://127.0.0.1:1/dc=example,dc=org");
  // LDAP treats a simple bind with a name and an empty password as an unauthenticated bind, which
  // a server may answer with success, so the module has to refuse it itself.
  EXPECT_THAT(kelm::testing::error_of([&] { module.authenticate("alice", ""); }), HasSubstr("empty password"));
  // The refused login left no connection behind, and the group lookup reports that instead of
  // returning an empty set.
  EXPECT_THAT(kelm::testing::error_of([&] { module.get_groupnames("alice"); }),
              HasSubstr("Failed to get groupnames, not connected to LDAP"));
}

// Entries answered by filter and base; records the searches.
class EntryDirectory : public LdapDirectory {
 public:
  std::map<std::string, std::vector<LdapEntry>> by_filter;
  std::map<std::string, std::vector<LdapEntry>> by_base;
  std::vector<std::string> searches;

  std::vector<LdapEntry> search(const std::string& base, LdapScope scope, const std::string& filter,
                                const std::vector<std::string>&) override {
    // One line per search, such as "sub dc=x (uid=a)", lets a test compare scope, base, filter and
    // order at once.
    searches.push_back((scope == LdapScope::base ? "base " : "sub ") + base + " " + filter);
    // operator[] creates an empty list for an unknown key, so a search without prepared entries
    // finds nothing instead of failing.
    if (scope == LdapScope::base) return by_base[base];
    return by_filter[filter];
  }
};

LdapEntry entry(std::string dn, std::map<std::string, std::vector<std::string>> attributes) {
  return LdapEntry{std::move(dn), std::move(attributes)};
}

TEST(LdapGroupsTest, ActiveDirectoryBranch) {
  EntryDirectory directory;
  const std::string user_filter = "(&(objectclass=user)(sAMAccountName=jdoe))";
  // Attribute names are written in lower case because LdapEntry keeps them that way.
  directory.by_filter[user_filter] = {entry("CN=John,CN=Users,DC=ad,DC=test", {{"samaccountname", {"jdoe"}}})};
  // "domain users" is in the result although the entry has no memberOf value.
  EXPECT_EQ(ldap_user_groups(directory, "DC=ad,DC=test", "jdoe", std::nullopt, false), Groups{"domain users"});

  directory.by_filter[user_filter][0].attributes["memberof"] = {"CN=Admins,OU=G,DC=ad,DC=test"};
  // The group's own sAMAccountName wins over its RDN, so "Admins" becomes "kelmadmin". Its
  // memberOf adds the outer group by its first RDN, and the searches below show that the outer
  // group is not looked up itself.
  directory.by_base["CN=Admins,OU=G,DC=ad,DC=test"] = {
      entry("CN=Admins,OU=G,DC=ad,DC=test",
            {{"samaccountname", {"KelmAdmin"}}, {"memberof", {"CN=Outer Group,OU=G,DC=ad,DC=test"}}})};
  directory.searches.clear();
  EXPECT_EQ(ldap_user_groups(directory, "DC=ad,DC=test", "jdoe", std::nullopt, false),
            (Groups{"domain users", "kelmadmin", "outer group"}));
  EXPECT_THAT(directory.searches, ElementsAre("sub DC=ad,DC=test " + user_filter,
                                              "base CN=Admins,OU=G,DC=ad,DC=test (objectclass=group)"));
  // The first RDN of memberOf, without a group search.
  directory.searches.clear();
  // The same entry now gives "admins" instead of "kelmadmin", and the outer group is absent
  // because the group entry that names it is never read.
  EXPECT_EQ(ldap_user_groups(directory, "DC=ad,DC=test", "jdoe", std::nullopt, true), (Groups{"domain users", "admins"}));
  EXPECT_EQ(directory.searches.size(), 1U);
}

TEST(LdapGroupsTest, UnknownUserAndEscapedFilter) {
  EntryDirectory directory;
  // The Active Directory filter is tried first and the posixAccount filter second; the error names
  // the branch that was tried last.
  EXPECT_THAT(kelm::testing::error_of([&] { ldap_user_groups(directory, "dc=x", "a*)(uid=*", std::nullopt, false); }),
              HasSubstr("User 'a*)(uid=*' not found in LDAP (openldap)"));
  EXPECT_THAT(directory.searches, ElementsAre("sub dc=x (&(objectclass=user)(sAMAccountName=a\\2A\\29\\28uid=\\2A))",
                                              "sub dc=x (&(objectclass=posixAccount)(uid=a\\2A\\29\\28uid=\\2A))"));
}

using testing::SlapdTest;

TEST_F(SlapdTest, BindAndPosixGroups) {
  const std::string base_url = url() + "/" + kBase;
  LDAPAuthentication module(base_url, "uid={username},ou=Users,{base}");
  // get_instance() gives the login its own connection, while module serves only as the template
  // for further logins.
  auto alice = module.get_instance();
  alice->authenticate("alice", "alice-secret");
  EXPECT_EQ(alice->get_groupnames("alice"), (Groups{"kelmadmin", "staff"}));

  // The escaped filter finds the literal name only, not "admin".
  auto wild = module.get_instance();
  wild->authenticate("ad*", "ad*-secret");
  EXPECT_EQ(wild->get_groupnames("ad*"), Groups{"wild"});

  EXPECT_THAT(kelm::testing::error_of([&] { module.get_instance()->authenticate("alice", "wrong"); }),
              HasSubstr("LDAP authentication failed for user 'alice': bind failed: Invalid credentials"));
  // A user name cannot reach another DN: the comma stays part of the value.
  EXPECT_THAT(kelm::testing::error_of([&] { module.get_instance()->authenticate("bob,ou=Users", "bob-secret"); }),
              HasSubstr("bind failed"));
}

TEST_F(SlapdTest, MemberOfGroups) {
  const std::string base_url = url() + "/" + kBase;
  // The last argument takes group names from memberOf directly; the module below finds the same
  // group by searching with a group filter instead.
  LDAPAuthentication by_rdn(base_url, "uid={username},ou=Users,{base}", std::nullopt, true);
  by_rdn.authenticate("bob", "bob-secret");
  EXPECT_EQ(by_rdn.get_groupnames("bob"), Groups{"admins"});

  LDAPAuthentication by_search(base_url, "uid={username},ou=Users,{base}", "(objectclass=groupOfNames)");
  by_search.authenticate("bob", "bob-secret");
  EXPECT_EQ(by_search.get_groupnames("bob"), Groups{"admins"});
}

}  // namespace
}  // namespace vozarerid::auth
