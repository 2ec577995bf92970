#pragma once
// What the writes of whole lists of the inventory families share (the descriptor's `write_list`,
// object_family.hpp): they read what they need for all objects at once and send multi-row
// statements, instead of one lookup and one statement per object.

#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/types/value.hpp"
#include "server/backend/framework/object_family.hpp"

namespace vozarerid::backend::rpc {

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
