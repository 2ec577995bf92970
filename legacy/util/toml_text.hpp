#pragma once
// Long texts of the product control file's TOML form.

#include <string>
#include <string_view>

namespace kelm::legacy::util {

// The value as a TOML multi-line basic string ("""...""") that a TOML reader reads back as the
// same text. Plain values are written as they are, with each lone backslash doubled; a value
// holding '"""', two backslashes in a row, a control character other than tab and line feed
// (carriage returns included, which readers may drop from CR LF), or a leading line feed (which
// TOML drops) is written with '"', backslashes and those characters escaped.
std::string multiline_string(std::string_view value);

}  // namespace kelm::legacy::util
