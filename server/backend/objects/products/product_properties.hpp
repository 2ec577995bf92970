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

#include "server/backend/framework/object_family.hpp"

namespace vozarerid::backend::rpc {

ObjectTypeDescriptor product_property_type();
ObjectTypeDescriptor product_property_state_type();

void register_product_property_methods(BackendProtocol& backend, MethodRegistry& registry);
void register_product_property_state_methods(BackendProtocol& backend, MethodRegistry& registry);

// productPropertyState_getValues([product_id], [], [host_id]) for one host, the entry of the
// product (property id to values), in one statement: a client takes the states of
// `inherited_depot` (the depot its config states come from, HostConfigValues::inherited_depot),
// then its own; a depot (no inherited depot) only its own. Read without access entries, for
// in-process callers that checked their caller.
kelm::types::Map host_property_values(BackendProtocol& backend, const std::string& product_id,
                                      const std::string& host_id, const std::optional<std::string>& inherited_depot);

// The method groups of this library, for the composition root's list.
extern const MethodGroup kProductPropertyGroup;
extern const MethodGroup kProductPropertyStateGroup;

}  // namespace vozarerid::backend::rpc
