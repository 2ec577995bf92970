#pragma once
// The hand-written operations of the extended config-data backend, added to its table after the
// generated family: config states, products on depots, product states and property states, and
// the client and depot renames, licence-pool assignment and the inventory conveniences.

#include <string_view>
#include <vector>

#include "common/objects/base_object.hpp"
#include "common/types/value.hpp"
#include "legacy/backend/backend.hpp"

namespace kelm::legacy::backend {

void add_config_state_rules(std::vector<Operation>& rows);
void add_product_rules(std::vector<Operation>& rows);
void add_rename_rules(std::vector<Operation>& rows);
void add_licence_rules(std::vector<Operation>& rows);

// The filter's value of `key`, or an empty list (no condition) when it has none.
types::Value filter_value(const types::Map& filter, std::string_view key);

// Sets the attribute to null without its setter (which would force null to a value).
inline void clear_attribute(objects::BaseObject& object, std::string_view name) {
  if (const auto field = object.field_index(name)) object.store(*field, types::Value());
}

}  // namespace kelm::legacy::backend
