#pragma once
// The ident values of a transport map. Its `ident` text is the values joined by ";", so a value
// that itself holds ";" splits it into more parts than the class has ident attributes; the map's
// own fields then say where each value ends.

#include "common/objects/object_class.hpp"
#include "common/types/value.hpp"

namespace kelm::objects {

// `cls.split_ident(ident)`, except for a text that splits into the wrong number of parts while
// `hash` holds every required constructor field and their texts joined by ";" read as the ident
// text (case aside: identifiers are lower-cased when forced): then those fields' values.
types::List ident_values_of(const ObjectClass& cls, const types::Value& ident, const types::Map& hash);

}  // namespace kelm::objects
