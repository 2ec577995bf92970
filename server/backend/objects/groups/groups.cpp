/*
 * Describes group memberships and groups as data and lets register_object_family build their
 * methods from it. Each registration function passes its own descriptor, and the two constants at
 * the end make these functions available to the list of method groups.
 */
#include "server/backend/objects/groups/groups.hpp"

#include "server/backend/mysql/cleanup.hpp"

namespace vozarerid::backend::rpc {

ObjectTypeDescriptor object_to_group_type() {
  return {.prefix = "objectToGroup",
          .object_param = "objectToGroup",
          .objects_param = "objectToGroups",
          .base_class = "ObjectToGroup",
          .table = "OBJECT_TO_GROUP",
          .creates = {{"objectToGroup_create", "ObjectToGroup"}}};
}

// Host and product groups share one table; the create method called decides the class.
ObjectTypeDescriptor group_type() {
  return {.prefix = "group",
          .object_param = "group",
          .objects_param = "groups",
          .base_class = "Group",
          .table = "GROUP",
          // The schema deletes the memberships of a deleted group; those of hosts deleted
          // meanwhile go here.
          .after_delete = {&mysql::remove_orphans_object_to_group_host},
          .creates = {{"group_createHostGroup", "HostGroup"}, {"group_createProductGroup", "ProductGroup"}}};
}

void register_object_to_group_methods(BackendProtocol& backend, MethodRegistry& registry) {
  register_object_family(backend, registry, object_to_group_type());
}

void register_group_methods(BackendProtocol& backend, MethodRegistry& registry) {
  register_object_family(backend, registry, group_type());
}

// Constant-initialised, so a list built during static initialisation in another source file can
// already read them.
constinit const MethodGroup kGroupGroup{.name = "RPCGroupMixin", .register_methods = &register_group_methods};
constinit const MethodGroup kObjectToGroupGroup{.name = "RPCObjectToGroupMixin", .register_methods = &register_object_to_group_methods};

}  // namespace vozarerid::backend::rpc
