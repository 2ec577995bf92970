// Groups and memberships.

#include <gtest/gtest.h>

#include <string>

#include "common/exceptions/errors.hpp"
#include "common/objects/objects_test_util.hpp"

namespace kelm::objects {
namespace {

using testing::make;
using types::Map;
using types::Value;

using testing::value_error_of;

// Outer spaces are stripped and letters lowered, but the inner space stays: "  Berlin Office "
// becomes "berlin office". The subclasses declare no fields of their own, so all three types must
// behave alike.
TEST(Group, IdIsAStrippedLowerCaseGroupId) {
  for (const char* type : {"Group", "HostGroup", "ProductGroup"}) {
    const BaseObject group = make(type, {{"id", "  Berlin Office "}, {"parentGroupId", "Germany"}});
    EXPECT_EQ(group.get("id"), Value("berlin office")) << type;
    EXPECT_EQ(group.get("parentGroupId"), Value("germany")) << type;
    EXPECT_EQ(group.getIdent(), "berlin office") << type;
  }
  EXPECT_EQ(value_error_of("HostGroup", {{"id", "_hidden"}}), "Bad object id: '_hidden'");
  // The parent goes through the same forcing as the id, hence the same message for both.
  EXPECT_EQ(value_error_of("HostGroup", {{"id", "ok"}, {"parentGroupId", "_hidden"}}), "Bad object id: '_hidden'");
}

TEST(Group, DefaultsLeaveTheParentNull) {
  // An explicit null is accepted for the parent, and setDefaults keeps it because the field
  // declares no default; the two texts do become empty strings.
  BaseObject group = get_object_type("HostGroup").fromHash(Map{{"id", "g"}, {"parentGroupId", Value()}});
  group.setDefaults();
  EXPECT_TRUE(group.get("parentGroupId").is_null());
  EXPECT_EQ(group.get("description"), Value(""));
  EXPECT_EQ(group.get("notes"), Value(""));
}

TEST(Group, ClassDataAndTextForm) {
  const ObjectClass& host_group = get_object_type("HostGroup");
  EXPECT_EQ(host_group.backendMethodPrefix(), "group");
  // Inherited names come first: "objectId" from the base of Group, then Group's own "groupId".
  // HostGroup adds none.
  EXPECT_EQ(host_group.foreignIdAttributes(), (std::vector<std::string>{"objectId", "groupId"}));
  EXPECT_EQ(get_object_type("ObjectToGroup").backendMethodPrefix(), "objectToGroup");
  EXPECT_TRUE(get_object_type("ObjectToGroup").foreignIdAttributes().empty());

  // The parent is declared as always shown and quoted, so a missing one prints as 'None'.
  EXPECT_EQ(make("HostGroup", {{"id", "top"}}).repr(), "<HostGroup(id='top', parentGroupId='None')>");
  EXPECT_EQ(make("ProductGroup", {{"id", "a"}, {"parentGroupId", "b"}}).repr(),
            "<ProductGroup(id='a', parentGroupId='b')>");
  // A map with another group type builds that type; the transport form carries it back.
  const BaseObject product_group = get_object_type("Group").fromHash(Map{{"id", "p"}, {"type", "ProductGroup"}});
  EXPECT_EQ(product_group.getType(), "ProductGroup");
  // serialize writes the type, so the round trip through Group does not lose the subclass.
  EXPECT_EQ(get_object_type("Group").fromHash(product_group.serialize()).getType(), "ProductGroup");
}

TEST(ObjectToGroup, GroupTypeAndIdent) {
  const BaseObject member = make("ObjectToGroup", {{"groupType", "hostgroup"},
                                                   {"groupId", "Berlin Office"},
                                                   {"objectId", "Client1.Domain.Local"}});
  // The group type is matched regardless of case and stored in its canonical spelling.
  EXPECT_EQ(member.get("groupType"), Value("HostGroup"));
  EXPECT_EQ(member.get("objectId"), Value("client1.domain.local"));
  // The ident joins the three required fields by ";" in the order in which the class declares
  // them.
  EXPECT_EQ(member.getIdent(), "HostGroup;berlin office;client1.domain.local");
  EXPECT_EQ(member.repr(),
            "<ObjectToGroup(groupType='HostGroup', groupId='berlin office', objectId='client1.domain.local')>");
  EXPECT_EQ(make("ObjectToGroup", {{"groupType", "PRODUCTGROUP"}, {"groupId", "g"}, {"objectId", "firefox"}})
                .get("groupType"),
            Value("ProductGroup"));

  // Group is a registered class, yet as a group type only the two concrete kinds seen above are
  // accepted here.
  EXPECT_EQ(value_error_of("ObjectToGroup", {{"groupType", "Group"}, {"groupId", "g"}, {"objectId", "o"}}),
            "Unknown group type: 'Group'");
  // A missing required argument is a TypeError, unlike a bad value, which is a ValueError.
  EXPECT_THROW(make("ObjectToGroup", {{"groupType", "HostGroup"}, {"groupId", "g"}}), exceptions::TypeError);

  // The ident alone is enough: its three parts fill groupType, groupId and objectId in that order.
  const BaseObject from_ident =
      get_object_type("ObjectToGroup").fromHash(Map{{"ident", "ProductGroup;g;firefox"}});
  EXPECT_EQ(from_ident.get("objectId"), Value("firefox"));
  EXPECT_TRUE(member.clone() == member);
  EXPECT_FALSE(from_ident == member);
}

}  // namespace
}  // namespace kelm::objects
