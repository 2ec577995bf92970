#pragma once
// Small text helpers shared by the readers of settings, headers and files.

#include <string>
#include <string_view>

namespace kelm::utils {

// The blanks that std::isspace takes in the "C" locale.
inline constexpr std::string_view kBlanks = " \t\n\r\f\v";

// `text` without leading and trailing characters of `chars`.
std::string_view trim(std::string_view text, std::string_view chars = kBlanks);
// `text` with the ASCII capitals lowered; every other byte as it is.
std::string to_lower(std::string_view text);
// `text` with every "%XX" (two hex digits) replaced by its byte; other "%" signs stay.
std::string percent_decode(std::string_view text);

// "&", "<", ">", '"' and "'" as HTML character references, for text and attribute values.
std::string html_escape(std::string_view text);

}  // namespace kelm::utils
