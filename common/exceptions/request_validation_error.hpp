#pragma once
// A request that does not fit what its handler takes (a parameter of the wrong kind, a body that
// does not parse): answered 422, and unlike other validation failures it travels under its own
// class name, "RequestValidationError".

#include "common/exceptions/errors.hpp"

namespace kelm::exceptions {

class RequestValidationError : public ValueError {
 public:
  using ValueError::ValueError;
};

}  // namespace kelm::exceptions
