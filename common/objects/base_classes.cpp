// The classes every object class derives from: BaseObject, the two families Entity and
// Relationship, and Object, the entity with id, description and notes of hosts and groups.

#include "common/objects/class_specs.hpp"

namespace kelm::objects {

using types::Value;

std::vector<ClassSpec> base_class_specs() {
  std::vector<ClassSpec> specs;
  specs.push_back(ClassSpec{.name = "BaseObject", .base = {}, .backend_method_prefix = ""});
  specs.push_back(ClassSpec{.name = "Entity", .base = "BaseObject"});
  specs.push_back(ClassSpec{.name = "Relationship", .base = "BaseObject"});
  specs.push_back(ClassSpec{
      .name = "Object",
      .base = "Entity",
      .foreign_id_attributes = {"objectId"},
      .fields =
          {
              required("id", force<&types::forceObjectId>),
              optional("description", force<&types::forceString>).default_through_setter(Value("")),
              optional("notes", force<&types::forceString>).default_through_setter(Value("")),
          },
  });
  return specs;
}

}  // namespace kelm::objects
