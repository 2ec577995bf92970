// Groups of hosts and products and their memberships: Group, HostGroup, ProductGroup and
// ObjectToGroup.

#include "common/objects/class_specs.hpp"

namespace kelm::objects {

std::vector<ClassSpec> group_class_specs() {
  std::vector<ClassSpec> specs;
  // The parent is not checked: it may name no group, a group of the other type, or form a cycle.
  specs.push_back(ClassSpec{
      .name = "Group",
      .base = "Object",
      .backend_method_prefix = "group",
      .storage = StorageSpec{.table = "GROUP", .id_column = "groupId"},
      .foreign_id_attributes = {"groupId"},
      .fields =
          {
              required("id", force<&types::forceGroupId>),
              as_base("description"),
              as_base("notes"),
              optional("parentGroupId", force<&types::forceGroupId>),
          },
      .text_form = std::vector<TextFormField>{{"id"}, {"parentGroupId", ShowWhen::Always, TextQuote::Quoted}},
  });
  specs.push_back(ClassSpec{.name = "HostGroup", .base = "Group"});
  specs.push_back(ClassSpec{.name = "ProductGroup", .base = "Group"});
  // The member's kind (host or product) is not checked against the group type.
  specs.push_back(ClassSpec{
      .name = "ObjectToGroup",
      .base = "Relationship",
      .backend_method_prefix = "objectToGroup",
      .storage = StorageSpec{.table = "OBJECT_TO_GROUP"},
      .fields =
          {
              required("groupType", force<&types::forceGroupType>),
              required("groupId", force<&types::forceGroupId>),
              required("objectId", force<&types::forceObjectId>),
          },
  });
  return specs;
}

}  // namespace kelm::objects
