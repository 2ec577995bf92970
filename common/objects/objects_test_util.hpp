#pragma once
// Helpers of the object-model tests: building objects by type name and catching the log lines
// of the object model.

#include <string>

#include "common/objects/objects.hpp"
#include "common/testing/log_capture.hpp"

namespace kelm::objects::testing {

inline BaseObject make(std::string_view type, const types::Map& arguments) { return make_object(type, arguments); }

// Collects the records of the "kelm.objects" logger (all levels) while it lives.
class LogCapture : public kelm::testing::LogCapture {
 public:
  LogCapture() : kelm::testing::LogCapture("kelm.objects") {}
};

}  // namespace kelm::objects::testing
