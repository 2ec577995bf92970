#include "server/backend/objects/audit/audit_writes.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

#include "common/objects/force_object.hpp"
#include "common/objects/object_registry.hpp"
#include "common/types/json.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/mysql/connection.hpp"

namespace vozarerid::backend::rpc {

void register_list_writes(BackendProtocol& backend, MethodRegistry& registry, const ObjectTypeDescriptor& type,
                          ListWrite write) {
  const auto shared = std::make_shared<const ObjectTypeDescriptor>(type);
  const auto writer = std::make_shared<const ListWrite>(std::move(write));
  const struct {
    const char* member;
    WriteOperation operation;
    bool set_null;
  } members[] = {{"createObjects", WriteOperation::create_objects, true},
                 {"updateObjects", WriteOperation::update_objects, false}};
  for (const auto& member : members) {
    const std::string name = type.method(member.member);
    const MethodSpec* registered = registry.find(name);
    if (registered == nullptr) throw std::logic_error(name + " is not registered");
    MethodSpec spec = *registered;
    spec.handler = [&backend, shared, writer, name, operation = member.operation,
                    set_null = member.set_null](BoundArgs& args) -> ObjectValue {
      const acl::AceList ace = backend.get_ace(args.context(), name);
      const kelm::objects::ObjectList objects =
          kelm::objects::forceObjectClassList(args[0], kelm::objects::get_object_type(shared->base_class));
      if (objects.empty()) return {};
      std::exception_ptr refused;
      backend.mysql().run_unit_of_work([&](mysql::Session& session) {
        const WriteCall call{{backend, *shared, ace, session}, operation, true, set_null};
        refused = (*writer)(call, objects);
      });
      if (refused) std::rethrow_exception(refused);
      return {};
    };
    registry.add(std::move(spec));
  }
}

List attribute_values(const kelm::objects::BaseObject& object, std::span<const std::string> attributes) {
  List values;
  values.reserve(attributes.size());
  for (const std::string& attribute : attributes) values.push_back(object.hasField(attribute) ? object.get(attribute) : Value());
  return values;
}

std::size_t KeyNumbers::number(List key) {
  const auto [it, added] = index_.try_emplace(kelm::types::json_encode(Value(key)), keys_.size());
  if (added) keys_.push_back(std::move(key));
  return it->second;
}

}  // namespace vozarerid::backend::rpc
