#pragma once
// What the inventory families share for writing whole lists: createObjects and updateObjects
// hand the whole list to one write of the family, which reads what it needs for all objects at
// once and sends multi-row statements, instead of one lookup and one statement per object.

#include <exception>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/types/value.hpp"
#include "server/backend/framework/object_family.hpp"

namespace vozarerid::backend::rpc {

// The write of a whole list in the call's transaction. It judges every object in order before it
// sends a row: the first object refused ends the list and its failure is returned, and the
// objects before it are written and committed, as if each had been written on its own. A failure
// while rows are sent is thrown and leaves nothing of the call.
using ListWrite = std::function<std::exception_ptr(const WriteCall& call, const kelm::objects::ObjectList& objects)>;

// Replaces the createObjects and updateObjects members that `register_object_family` registered
// for `type` by `write`; their names, parameters and access checks stay.
void register_list_writes(BackendProtocol& backend, MethodRegistry& registry, const ObjectTypeDescriptor& type,
                          ListWrite write);

// The values of `attributes` of `object` (null where it has no such field), in that order.
List attribute_values(const kelm::objects::BaseObject& object, std::span<const std::string> attributes);

// Keys numbered in order of first appearance; equal keys (the same values of the same kinds) share
// a number.
class KeyNumbers {
 public:
  // The number of `key`, a new one for a key not seen before.
  std::size_t number(List key);
  const std::vector<List>& keys() const { return keys_; }

 private:
  std::vector<List> keys_;
  // The JSON text of each key, which tells 1 from "1".
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace vozarerid::backend::rpc
