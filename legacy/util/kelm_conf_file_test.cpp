/*
 * Checks the configuration reader on text passed as lines and on files written to a temporary
 * directory. The cases cover what parse() keeps and drops, the getters' defaults, and the errors,
 * which reach the caller through a getter because the first getter call does the parsing.
 */
#include "legacy/util/kelm_conf_file.hpp"

#include <gtest/gtest.h>

#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "legacy/util/test_support.hpp"

namespace kelm::legacy::util {
namespace {

using kelm::testing::TempDir;
using kelm::testing::write_file;
using testing::raised_text;
using types::List;
using types::Map;
using types::Value;

TEST(KelmConfFile, KeepsTheKnownKeys) {
  TempDir dir;
  KelmConfFile file(dir / "kelm.conf");
  const Map& config = file.parse({
      "# comment\n",
      "[Groups]\n",
      "admingroup = MyAdmins\n",
      "fileadmingroup = Files ; not a comment\n",
      "readonly = a, B,,c \n",
      "empty =\n",
      "no option line\n",
      "a:b = c\n",
      "[packages]\n",
      "use_pigz = off\n",
      "other = 1\n",
      "[ldap_auth]\n",
      "ldap_url = \"ldaps://ldap.example.org\"\n",
      "bind_user = cn=admin,dc=example,dc=org\r\n",
      "group_filter =\n",
      "unknown = x\n",
  });
  // Missing from the result are "empty =" and "group_filter =" for their empty values, "a:b = c"
  // for the colon before the '=', and the unlisted keys "other" and "unknown". A ';' after a value
  // does not start a comment, so it stays in fileadmingroup.
  EXPECT_EQ(config, (Map{{"groups", Map{{"admingroup", "myadmins"},
                                        {"fileadmingroup", "files ; not a comment"},
                                        {"readonly", List{"a", "b", "", "c"}}}},
                         {"packages", Map{{"use_pigz", false}}},
                         {"ldap_auth", Map{{"ldap_url", "\"ldaps://ldap.example.org\""},
                                           {"bind_user", "cn=admin,dc=example,dc=org"}}}}));
  EXPECT_EQ(file.getKelmAdminGroup(), "myadmins");
  EXPECT_EQ(file.getKelmGroups("readonly"), Value(List{"a", "b", "", "c"}));
  EXPECT_FALSE(file.getKelmGroups("empty"));
  EXPECT_FALSE(file.isPigzEnabled());
  EXPECT_EQ(file.get_ldap_auth_config()->at("bind_user"), Value("cn=admin,dc=example,dc=org"));
}

TEST(KelmConfFile, DefaultsWhenTheFileNamesNothing) {
  TempDir dir;
  // An empty admingroup is not stored, so the getter falls back to its default just as it does for
  // the absent fileadmingroup.
  write_file(dir / "kelm.conf", "[groups]\nadmingroup =\n");
  KelmConfFile file(dir / "kelm.conf");
  EXPECT_EQ(file.getKelmAdminGroup(), "kelmadmin");
  EXPECT_EQ(file.getKelmFileAdminGroup(), "wexfold");
  EXPECT_TRUE(file.isPigzEnabled());
  EXPECT_FALSE(file.get_ldap_auth_config());
}

TEST(KelmConfFile, RefusesUnknownSectionsAndLinesOutsideSections) {
  TempDir dir;
  struct Case {
    std::string text;
    std::string error;
  };
  // Comment and blank lines count towards the reported number, and the section name is reported
  // trimmed and lower-cased.
  const Case cases[] = {
      {"# written by the daemon\n[host]\nid = \"x\"\n", "Parse error in line 2: unknown section 'host'"},
      {"[groups]\nadmingroup = a\n[ Depot_User ]\n", "Parse error in line 3: unknown section 'depot_user'"},
      {"\nadmingroup = a\n", "Parse error in line 2: not in a section"},
  };
  for (const auto& c : cases) {
    write_file(dir / "kelm.conf", c.text);
    KelmConfFile file(dir / "kelm.conf");
    EXPECT_EQ(raised_text([&] { file.getKelmAdminGroup(); }), c.error);
    EXPECT_FALSE(file.parsed());
    // The second call raises the same error because a failed parse leaves parsed() false and the
    // file is read again.
    EXPECT_EQ(raised_text([&] { file.getKelmAdminGroup(); }), c.error);
  }
  EXPECT_THROW(KelmConfFile(dir / "missing.conf").getKelmAdminGroup(), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace kelm::legacy::util
