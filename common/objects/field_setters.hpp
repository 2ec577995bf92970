#pragma once
// Setter hooks and default generators that several object families share: the ordering of value
// lists, the value-list rules of configs and product properties, and the current time.

#include <cstddef>

#include "common/objects/base_object.hpp"
#include "common/types/value.hpp"

namespace kelm::objects {

// The order of value lists: false before true, numbers by value (a boolean counts as 0 or 1),
// texts by code point, lists element by element. Two values without a common order (a text
// beside a number, a null beside any value) throw TypeError.
bool value_less(const types::Value& a, const types::Value& b);
// Sorts ascending and stably; TypeError as above.
void sort_values(types::List& values);
// The list without repeated values, each at its first place.
types::List unique_values(const types::List& values);

// After a change of `possibleValues` or `defaultValues`: null possible values become empty,
// defaults outside non-empty possible values are removed, empty possible values take a copy of
// the defaults, more than one default makes `multiValue` true, and both lists are sorted.
void apply_value_list_rules(BaseObject& object);

// setPossibleValues / setDefaultValues of configs and product properties: forceList, duplicates
// removed, stored, then the value-list rules.
void set_value_list(BaseObject& object, std::size_t field, const types::Value& value);
// The same with every member turned into text first (text configs and properties).
void set_text_value_list(BaseObject& object, std::size_t field, const types::Value& value);
// setMultiValue: the forced boolean, but true whenever more than one default value is set.
void set_multi_value(BaseObject& object, std::size_t field, const types::Value& value);
// Possible values of the boolean kinds: always [true, false], whatever is given.
void set_bool_possible_values(BaseObject& object, std::size_t field, const types::Value& value);

// The current UTC time as object timestamp text.
types::Value utc_now();

}  // namespace kelm::objects
