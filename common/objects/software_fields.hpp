#pragma once
// The fields that name one inventoried software by name, version, sub-version, language and
// architecture, shared by the software inventory and its assignment to licence pools.

#include <vector>

#include "common/objects/object_class.hpp"

namespace kelm::objects {

// The five required fields in ident order. Language and architecture store an empty value (null,
// empty text, 0, false) as the empty text; so do version and sub-version with `empty_versions`,
// while without it a null version is forced to the text "none".
std::vector<FieldSpec> software_ident_fields(bool empty_versions);

}  // namespace kelm::objects
