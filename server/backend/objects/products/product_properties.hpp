#pragma once
// The method groups of product properties (prefix "productProperty") and property states
// ("productPropertyState").
//
// A property spans two tables: its row in PRODUCT_PROPERTY and one PRODUCT_PROPERTY_VALUE row per
// possible value (flagged when it is also a default value), kept consistent under a lock of both
// tables as for configs. Deleting properties removes the states whose product or host is gone.
//
// Multi-object state writes drop states whose values are exactly [null].
// productPropertyState_getValues answers the effective values of hosts: a client's own states
// over those of its depot (see state_inheritance.hpp); a client's session gets its own only.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/backend/framework/object_family.hpp"

namespace vozarerid::backend::rpc {

ObjectTypeDescriptor product_property_type();
ObjectTypeDescriptor product_property_state_type();

void register_product_property_methods(BackendProtocol& backend, MethodRegistry& registry);
void register_product_property_state_methods(BackendProtocol& backend, MethodRegistry& registry);

// productPropertyState_getValues([product_id], [], [host_id]) for one host, the entry of the
// product (property id to values), made of property state rows that a caller read itself (with
// rows of other tables, without access entries, having checked its caller): a client takes the
// states of `inherited_depot` (the depot its config states come from,
// HostConfigValues::inherited_depot), then its own; a depot (no inherited depot) only its own.
class HostPropertyValues {
 public:
  HostPropertyValues(std::string product_id, std::string host_id, std::optional<std::string> inherited_depot);
  // The objects whose states are read: the host, and the inherited depot when it is another.
  static kelm::types::StringList objects(const std::string& host_id, const std::optional<std::string>& inherited_depot);
  // One row of PRODUCT_PROPERTY_STATE, in the order read: its objectId, productId, propertyId and
  // its values (the stored text decoded by decode_state_values).
  void add(const std::string& object, const std::string& product, const std::string& property,
           kelm::types::Value values);
  // Property id to values: the depot's states, then the host's own over them.
  kelm::types::Map values() &&;

 private:
  std::string product_id_;
  std::string host_id_;
  std::optional<std::string> inherited_depot_;
  std::vector<std::pair<std::string, kelm::types::Value>> of_depot_;
  std::vector<std::pair<std::string, kelm::types::Value>> own_;
};

// The method groups of this library, for the composition root's list.
extern const MethodGroup kProductPropertyGroup;
extern const MethodGroup kProductPropertyStateGroup;

}  // namespace vozarerid::backend::rpc
