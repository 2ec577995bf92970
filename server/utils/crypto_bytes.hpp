#pragma once
// Byte helpers shared by the password hashes and the encryptions of this directory: random bytes
// from the cryptographic source, hexadecimal texts, UTF-8 checks and a constant-time comparison.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vozarerid::utils {

// `count` bytes from OpenSSL's cryptographically secure generator; throws std::runtime_error when
// the generator fails (never falls back to a weaker source).
std::string random_bytes(std::size_t count);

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

// Equality that takes the same time for every pair of equally long inputs.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace vozarerid::utils
