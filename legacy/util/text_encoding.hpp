#pragma once
// Decoding the bytes of older text files, which may be UTF-8, UTF-16 or ISO-8859-1, and splitting
// text into lines at every Unicode line boundary. Texts are UTF-8 throughout the system; the
// strict decoders give no value for bytes that are not in their encoding.
//
// Streams opened with a named encoding convert through ICU, so any encoding ICU knows
// ("windows-1250", "latin-1", ...) may be named there.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::legacy::util {

// The bytes themselves when they are well-formed UTF-8; a byte-order mark is kept.
std::optional<std::string> decode_utf8_strict(std::string_view bytes);
// UTF-16 in the byte order of its byte-order mark (which is removed), else little-endian. An odd
// number of bytes or a broken surrogate pair gives no value.
std::optional<std::string> decode_utf16_strict(std::string_view bytes);
// Every byte is the code point of the same number.
std::string decode_latin1(std::string_view bytes);

// The first of UTF-8, UTF-16 and ISO-8859-1 that decodes the bytes.
std::string decode_with_fallbacks(std::string_view bytes);

// Lines split after LF, CR, CR LF, VT, FF, 0x1C to 0x1E, NEL, U+2028 and U+2029, each keeping its
// line end; a last line without one is kept too.
std::vector<std::string> split_lines(std::string_view text);

// How conversion failures are handled: "strict" raises ValueError, anything else ("replace")
// puts a substitute character in place of what cannot be converted.
std::string encode_text(std::string_view text, std::string_view encoding, std::string_view errors);
std::string decode_text(std::string_view bytes, std::string_view encoding, std::string_view errors);

}  // namespace kelm::legacy::util
