#pragma once
// Small text helpers shared by the readers of settings, headers and files.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::utils {

// The blanks that std::isspace takes in the "C" locale.
inline constexpr std::string_view kBlanks = " \t\n\r\f\v";
// The blanks around HTTP header values and their list items.
inline constexpr std::string_view kSpaceAndTab = " \t";

// `text` without leading and trailing characters of `chars`.
std::string_view trim(std::string_view text, std::string_view chars = kBlanks);
// `text` with the ASCII capitals lowered; every other byte as it is.
std::string to_lower(std::string_view text);
// `text` with every "%XX" (two hex digits) replaced by its byte; other "%" signs stay.
std::string percent_decode(std::string_view text);

// The parts of `text` between occurrences of `separator`, empty ones included: n separators give
// n + 1 parts, an empty text one empty part. The parts are copies, so `text` may be a temporary.
// An empty separator gives `text` as the one part.
std::vector<std::string> split(std::string_view text, std::string_view separator);
std::vector<std::string> split(std::string_view text, char separator);

// Whether split_lines leaves each line's end on it (to write the text back as it was).
enum class LineEnds { drop, keep };
// The lines of `text`, each ending at LF, CR LF or CR; a last line without an end is a line too,
// and an empty text has none. The lines view `text`.
std::vector<std::string_view> split_lines(std::string_view text, LineEnds ends = LineEnds::drop);
// As split_lines, with every line boundary of Unicode in UTF-8 text: also VT, FF, 0x1C to 0x1E,
// NEL, U+2028 and U+2029.
std::vector<std::string_view> split_unicode_lines(std::string_view text, LineEnds ends = LineEnds::drop);

// "&", "<", ">", '"' and "'" as HTML character references, for text and attribute values.
std::string html_escape(std::string_view text);

// The setting name of a file key: every capital letter becomes "_" and the letter in lower case
// ("connectionPoolSize" -> "connection_pool_size").
std::string camel_to_snake(std::string_view key);

// `text` without the indentation (blanks and tabs) that all its lines with text share, as a text
// block written inside code has; lines of blanks alone become empty.
std::string dedent(std::string_view text);

// The lines joined by "\n", none after the last: a text written line by line in code.
std::string joined_lines(std::initializer_list<std::string_view> lines);

// A text split into words by the shell's quoting rules, nothing expanded; ValueError "No closing
// quotation" or "No escaped character" (a backslash at the end).
std::vector<std::string> split_shell_words(const std::string& text);

}  // namespace kelm::utils
