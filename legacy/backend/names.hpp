#pragma once
// The backend package's names as the older library spells them; each forwards to the one
// implementation here.

#include "legacy/backend/backend.hpp"

namespace kelm::legacy::backend {

inline types::List describeInterface(const Backend& backend) { return describe_interface(backend); }

// The markers `no_export` and `deprecated` and the class `Backend` keep their names
// (backend.hpp).

}  // namespace kelm::legacy::backend
