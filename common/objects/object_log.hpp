#pragma once
// The log lines of the object model, in one place: setters that store a fallback value instead of
// failing, and failures of building objects from maps.

#include <string_view>

namespace kelm::objects::object_log {

void error(std::string_view message);
void warning(std::string_view message);
void trace(std::string_view message);
// At error level with the exception being handled; call inside a catch block.
void exception(std::string_view message);

}  // namespace kelm::objects::object_log
