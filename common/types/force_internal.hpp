#pragma once
// Helpers shared by the sources of the forcing functions; not for use elsewhere.

#include <string>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "common/types/patterns.hpp"
#include "common/types/value.hpp"

namespace kelm::types::force_detail {

[[noreturn]] inline void fail(std::string message) { throw exceptions::ValueError(std::move(message)); }

// "<prefix>'<text>'", the usual shape of a forcing message.
[[noreturn]] inline void fail_quoted(std::string_view prefix, std::string_view text) {
  std::string message;
  message.reserve(prefix.size() + text.size() + 2);
  message.append(prefix);
  message += '\'';
  message.append(text);
  message += '\'';
  fail(std::move(message));
}

// The identifier patterns, by the short name the forcing sources use.
inline const IdentifierPatterns& p() { return identifier_patterns(); }

// The lower-cased text of `value` checked against `pattern`; on failure "<prefix>'<text>'".
std::string lower_matching(const Value& value, const Pattern& pattern, std::string_view prefix);

bool is_valid_utf8(std::string_view text);
bool is_ascii_space(char c);
std::string_view strip_ascii_space(std::string_view text);
// Strips Unicode white space at both ends.
std::string_view strip_space(std::string_view text);

}  // namespace kelm::types::force_detail
