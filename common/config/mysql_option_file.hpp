#pragma once
// Values for the option files the MySQL client programs read ("--defaults-file"): those programs
// read backslash escapes inside values, so a value is escaped before it is written.

#include <string>
#include <string_view>

namespace kelm::config {

// The value with "\" written as "\\" and line break, carriage return, tab and backspace as their
// escapes, so no character of it ends the option's line or is read as the start of an escape.
std::string option_file_escape(std::string_view value);

// An escaped value, quoted when it holds "#", a quote or outer blanks so these stay inside it.
std::string option_file_value(std::string_view value);

}  // namespace kelm::config
