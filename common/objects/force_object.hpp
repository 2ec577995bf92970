#pragma once
// Forcing to an object class: the value-forcing functions that need the object-type table.

#include <string_view>

#include "common/objects/base_object.hpp"
#include "common/objects/object_class.hpp"
#include "common/objects/transport.hpp"
#include "common/types/value.hpp"

namespace kelm::objects {

// An object of `wanted` or a class derived from it is returned as it is. A map is built by
// `fromHash` of the class its `type` names (which must be `wanted` or derived from it) or of
// `wanted` when it has none; a text beginning with "{" is read as the JSON of such a map.
// Anything else, and every failure, throws ValueError "<value> is not a <class>" or
// "<value> is not a <class>: <reason>".
ObjectPtr forceObjectClass(const ObjectValue& value, const ObjectClass& wanted);
ObjectPtr forceObjectClass(const types::Value& value, const ObjectClass& wanted);

// forceList, then forceObjectClass on every element in order.
ObjectList forceObjectClassList(const ObjectValue& value, const ObjectClass& wanted);
ObjectList forceObjectClassList(const types::Value& value, const ObjectClass& wanted);

}  // namespace kelm::objects
