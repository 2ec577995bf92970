/*
 * Checks against a test database how a login turns a user's groups into stored rights configs. The
 * fixture wraps the config calls: two helpers create the settings a login depends on, two read
 * back what it stored. The login tests set up user.{}.register, and kelm.roles where a role is
 * expected, before they run create_user_roles(), because the outcome follows from what is stored
 * at that moment. The last test goes without a login and looks at the config objects themselves.
 */
#include "server/auth/rights/user_rights.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/types/json.hpp"
#include "server/auth/test_support.hpp"

namespace vozarerid::auth {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class UserRightsTest : public testing::AuthDatabase {
 protected:
  void bool_config(const std::string& id, bool value) {
    // The value goes in as a list of one, which is why defaults() gives texts such as [false] for
    // a boolean.
    call("config_createObjects", {Value(List{Value(Map{{"type", "BoolConfig"}, {"id", id}, {"defaultValues", List{value}}})})});
  }
  void text_config(const std::string& id, List values) {
    // The same list serves as possible and default values; multiValue lets several roles, such as
    // staff and ops, be set at once.
    call("config_createObjects", {Value(List{Value(Map{{"type", "UnicodeConfig"}, {"id", id}, {"possibleValues", values},
                                                 {"defaultValues", values}, {"multiValue", true}})})});
  }
  // The default values of a stored config as JSON; "missing" when there is none.
  std::string defaults(const std::string& id) {
    const Value configs = call("config_getObjects", {}, {{"id", id}});
    // front() needs a non-empty list. With a pattern that matches several configs just the first
    // would be compared, so pass a full id.
    if (configs.as_list().empty()) return "missing";
    return kelm::types::json_encode(*configs.as_list().front().as_map().find("defaultValues"));
  }
  std::size_t config_count(const std::string& pattern) {
    return call("config_getObjects", {}, {{"id", pattern}}).as_list().size();
  }
};

TEST_F(UserRightsTest, NoRegisterConfigWritesNothing) {
  create_user_roles(call_, "alice", {"staff"});
  // Counted before the register config is made, as user.{}.register would itself match user.*; the
  // second count uses a narrower pattern for that reason.
  EXPECT_EQ(config_count("user.*"), 0u);
  bool_config("user.{}.register", false);
  create_user_roles(call_, "alice", {"staff"});
  EXPECT_EQ(config_count("user.{alice}.*"), 0u);
}

TEST_F(UserRightsTest, RoleFromGroupIsStoredAndCopied) {
  bool_config("user.{}.register", true);
  text_config("kelm.roles", List{"staff"});
  // The role exists with a privilege that differs from the defaults.
  Rights staff = default_rights("staff", "user.role.{staff}");
  staff.create_client = false;
  staff.connect_terminal_forbidden = std::vector<std::string>{"Depots"};
  staff.create_configs(call_);

  // Of the two groups just staff is listed in kelm.roles, so it becomes the role and other is
  // passed over.
  create_user_roles(call_, "first.last", {"other", "staff"});

  EXPECT_EQ(defaults("user.{first.last}.has_role"), R"(["staff"])");
  EXPECT_EQ(defaults("user.{first.last}.privilege.host.createclient"), "[false]");
  EXPECT_EQ(defaults("user.{first.last}.connect.terminal.forbidden"), R"(["Depots"])");
  EXPECT_EQ(defaults("user.{first.last}.privilege.host.depotaccess.depots"), "[]");
  EXPECT_EQ(config_count("user.{first.last}.*"), 17u);
  EXPECT_EQ(config_count("user.role.{staff}.*"), 17u);
  EXPECT_THAT(get_users(call_), UnorderedElementsAre("", "first.last"));
}

TEST_F(UserRightsTest, StoredRoleWinsOverGroupsAndResetsPrivileges) {
  bool_config("user.{}.register", true);
  text_config("kelm.roles", List{"staff", "ops"});
  make_role(call_, "ops");
  make_user_rights(call_, "bob", "ops");
  // A privilege changed on the user alone is reset to the role's value at the next login.
  Rights bob = make_user_rights(call_, "bob");
  bob.ssh_command = false;
  bob.create_configs(call_);
  EXPECT_EQ(defaults("user.{bob}.ssh.commands.active"), "[false]");

  // Both roles are allowed here and the group says staff, yet the stored ops stays and its value
  // replaces bob's own false.
  create_user_roles(call_, "bob", {"staff"});
  EXPECT_EQ(defaults("user.{bob}.has_role"), R"(["ops"])");
  EXPECT_EQ(defaults("user.{bob}.ssh.commands.active"), "[true]");
}

TEST_F(UserRightsTest, RolesAndPossibleValues) {
  make_role(call_, "a");
  make_role(call_, "b");
  EXPECT_THAT(Rights::get_roles(call_), ElementsAre("a", "b", ""));

  call("host_createKelmDepotserver", {"depot1.test.local"});
  call("group_createHostGroup", {"clients"});
  const Rights user = make_user_rights(call_, "carol");
  const List configs = user.config_objects(call_);
  // The checks below pick configs by position (0, 10 and 12), so a changed count has to stop the
  // test first.
  ASSERT_EQ(configs.size(), 17u);
  const Map& depots = configs[10].as_map();
  EXPECT_EQ(depots.find("id")->as_string(), "user.{carol}.privilege.host.depotaccess.depots");
  EXPECT_EQ(kelm::types::json_encode(*depots.find("possibleValues")), R"(["depot1.test.local"])");
  EXPECT_EQ(kelm::types::json_encode(*depots.find("defaultValues")), "[]");
  EXPECT_EQ(kelm::types::json_encode(*configs[12].as_map().find("possibleValues")), R"(["clients"])");
  EXPECT_EQ(kelm::types::json_encode(*configs[0].as_map().find("possibleValues")), R"(["a","b",""])");
  // Written and read back.
  Rights read = default_rights("carol", "user.{carol}");
  // Set to the opposite of the expected value, so that the check fails if read_configs() leaves
  // the field alone.
  read.read_only = true;
  read.read_configs(call_);
  EXPECT_FALSE(read.read_only);
  EXPECT_FALSE(read.depot_access.has_value()) << "an empty selection reads as none";
}

}  // namespace
}  // namespace vozarerid::auth
