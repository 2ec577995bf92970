#pragma once
// Decoding the bytes of older text files, which may be UTF-8, UTF-16 or ISO-8859-1, and splitting
// text into lines at every Unicode line boundary. The decoders themselves live in common/utils.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utils/text_encoding.hpp"

namespace kelm::legacy::util {

using kelm::utils::decode_latin1;
using kelm::utils::decode_text;
using kelm::utils::decode_utf16_strict;
using kelm::utils::decode_utf8_strict;
using kelm::utils::encode_text;

// The first of UTF-8, UTF-16 and ISO-8859-1 that decodes the bytes.
std::string decode_with_fallbacks(std::string_view bytes);

// Lines split after LF, CR, CR LF, VT, FF, 0x1C to 0x1E, NEL, U+2028 and U+2029, each keeping its
// line end; a last line without one is kept too.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace kelm::legacy::util
