#pragma once
// Helpers of the object-model tests: building objects by type name and catching the log lines
// of the object model.

#include <string>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "common/objects/objects.hpp"
#include "common/testing/log_capture.hpp"

namespace kelm::objects::testing {

inline BaseObject make(std::string_view type, const types::Map& arguments) { return make_object(type, arguments); }

inline const ObjectClass& type(std::string_view name) { return get_object_type(name); }

// The text of the ValueError that building the object raises, or "no error".
inline std::string value_error_of(std::string_view type, const types::Map& arguments) {
  try {
    make(type, arguments);
  } catch (const exceptions::ValueError& error) {
    return error.what();
  }
  return "no error";
}

// Collects the records of the "kelm.objects" logger (all levels) while it lives.
class LogCapture : public kelm::testing::LogCapture {
 public:
  LogCapture() : kelm::testing::LogCapture("kelm.objects") {}
};

}  // namespace kelm::objects::testing
