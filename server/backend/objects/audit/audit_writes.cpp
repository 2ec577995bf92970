/*
 * Reads fields of an object into a list, and hands out numbers for keys by their JSON text. The
 * number is the count of keys before insertion, so it is also the key's position in keys().
 */
#include "server/backend/objects/audit/audit_writes.hpp"

#include <utility>

#include "common/types/json.hpp"

namespace vozarerid::backend::rpc {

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
