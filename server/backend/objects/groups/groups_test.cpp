/*
 * Runs the group and membership methods against a database and compares the rows that remain. The
 * data has one id, "both", used by a host group and a product group, which shows where a call
 * reaches both kinds and where the type keeps them apart.
 */
#include "server/backend/objects/groups/groups.hpp"

#include <gtest/gtest.h>

#include "server/backend/framework/family_test_support.hpp"

namespace vozarerid::backend::rpc {
namespace {

using kelm::types::List;
using kelm::types::Map;
using Rows = std::vector<std::string>;

class GroupsTest : public testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip in the base SetUp returns from that function only, so it has to be checked here
    // before the database is used.
    if (IsSkipped()) return;
    make_backend({&register_object_to_group_methods, &register_group_methods});
    execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('c1.test.local', 'KelmClient')");
    execute("INSERT INTO `GROUP` (`type`, `groupId`) VALUES ('HostGroup', 'both'), ('ProductGroup', 'both'), "
            "('HostGroup', 'other')");
    // The last membership names a host without a HOST row, the orphan that a group deletion has to
    // clear away.
    execute("INSERT INTO `OBJECT_TO_GROUP` VALUES ('HostGroup', 'both', 'c1.test.local'), "
            "('ProductGroup', 'both', 'product1'), ('HostGroup', 'other', 'c1.test.local'), "
            "('HostGroup', 'other', 'gone.test.local')");
  }
};

TEST_F(GroupsTest, DeleteOfAnIdRemovesTheGroupsOfBothTypesWithTheirMemberships) {
  backend().call("group_delete", {"both"});
  EXPECT_EQ(rows("SELECT `type`, `groupId` FROM `GROUP`"), Rows{R"({"type":"HostGroup","groupId":"other"})"});
  // The membership of a host that no longer exists goes as well, although its group stays.
  EXPECT_EQ(rows("SELECT * FROM `OBJECT_TO_GROUP`"),
            Rows{R"({"groupType":"HostGroup","groupId":"other","objectId":"c1.test.local"})"});
}

TEST_F(GroupsTest, TypedCreatesAndDeleteOfMemberships) {
  backend().call("group_createProductGroup", {"pg"}, {{"parentGroupId", "both"}});
  EXPECT_EQ(rows("SELECT `type`, `description`, `parentGroupId` FROM `GROUP` WHERE `groupId` = 'pg'"),
            Rows{R"({"type":"ProductGroup","description":"","parentGroupId":"both"})"});
  // The id is a required argument.
  EXPECT_THROW(backend().call("group_createHostGroup"), kelm::exceptions::TypeError);

  // The three filters apply together: both memberships of the client go, while "product1" differs
  // in type and the vanished host does not match "c1*".
  backend().call("objectToGroup_delete", {"HostGroup", List{"both", "other"}, "c1*"});
  EXPECT_EQ(rows("SELECT `objectId` FROM `OBJECT_TO_GROUP` ORDER BY `objectId`"),
            (Rows{R"({"objectId":"gone.test.local"})", R"({"objectId":"product1"})"}));
}

TEST_F(GroupsTest, UpdateAndDeleteOfAGroupLeaveTheGroupOfTheOtherKindWithTheSameId) {
  // Given as an object, the type is part of the key, so the product group's description stays
  // null.
  backend().call("group_updateObject", {Map{{"type", "HostGroup"}, {"id", "both"}, {"description", "hosts"}}});
  EXPECT_EQ(rows("SELECT `type`, `description` FROM `GROUP` WHERE `groupId` = 'both' ORDER BY `type`"),
            (Rows{R"({"type":"HostGroup","description":"hosts"})", R"({"type":"ProductGroup","description":null})"}));

  backend().call("group_deleteObjects", {List{Map{{"type", "HostGroup"}, {"id", "both"}}}});
  EXPECT_EQ(rows("SELECT `type` FROM `GROUP` WHERE `groupId` = 'both'"), Rows{R"({"type":"ProductGroup"})"});
  // The memberships follow the group of their own type.
  EXPECT_EQ(rows("SELECT `groupType` FROM `OBJECT_TO_GROUP` WHERE `groupId` = 'both'"),
            Rows{R"({"groupType":"ProductGroup"})"});
}

}  // namespace
}  // namespace vozarerid::backend::rpc
