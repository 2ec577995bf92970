#pragma once
// Mixed into the errors of the server's own services (database, Redis), whose texts may name their
// addresses and accounts: a caller gets the error's class and `public_message()` (error_answer.hpp),
// the log keeps the whole text.

#include <string_view>

namespace kelm::exceptions {

class InternalServiceFailure {
 public:
  virtual ~InternalServiceFailure() = default;
  virtual std::string_view public_message() const noexcept = 0;
};

}  // namespace kelm::exceptions
