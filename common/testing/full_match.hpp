#pragma once
// For tests: whether a text matches a regular expression as a whole (PCRE2 syntax; \d, \w and \s
// are ASCII), so that a test checks the form of a generated value without <regex>.

#include <string_view>

namespace kelm::testing {

// True when `pattern` matches all of `text`; a pattern that does not compile throws
// std::invalid_argument.
bool full_match(std::string_view text, std::string_view pattern);

}  // namespace kelm::testing
