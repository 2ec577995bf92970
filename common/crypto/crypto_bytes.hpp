#pragma once
// Byte helpers shared by the password hashes and the encryptions of this directory: hexadecimal
// texts, UTF-8 checks, a keyed digest and a constant-time comparison. Random bytes: common/utils/random.hpp.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::crypto {

// Two hexadecimal digits per byte, lower case unless `upper_case`.
std::string to_hex(std::string_view bytes, bool upper_case = false);
// The bytes of a hexadecimal text (either case); std::nullopt for anything else, so that each
// caller words its own error.
std::optional<std::string> from_hex(std::string_view hex);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool is_valid_utf8(std::string_view text);
// The number of code points of a well-formed UTF-8 text.
std::size_t utf8_length(std::string_view text);

// HMAC-SHA-256 of `data` under `key`: 32 bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);

// Equality that takes the same time for every pair of equally long inputs.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace kelm::crypto
