#pragma once
// The method groups of group memberships (prefix "objectToGroup") and of host and product groups
// (prefix "group"): their object method families (object_family.hpp).

#include "server/backend/framework/object_family.hpp"

namespace vozarerid::backend::rpc {

ObjectTypeDescriptor object_to_group_type();
// A group's id is unique per group type only, while its ident is the id alone: the ident-based
// members (delete, deleteObjects) treat a host group and a product group of one id alike.
ObjectTypeDescriptor group_type();

void register_object_to_group_methods(BackendProtocol& backend, MethodRegistry& registry);
void register_group_methods(BackendProtocol& backend, MethodRegistry& registry);

// The method groups of this library, for the composition root's list.
extern const MethodGroup kGroupGroup;
extern const MethodGroup kObjectToGroupGroup;

}  // namespace vozarerid::backend::rpc
