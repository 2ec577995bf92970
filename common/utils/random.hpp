#pragma once
// Random bytes and random texts (generated passwords, identifiers), all drawn from the
// cryptographic random source.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::utils {

// `count` bytes from OpenSSL's cryptographically secure generator; throws std::runtime_error when
// the generator fails (never falls back to a weaker source).
std::string random_bytes(std::size_t count);

// The ASCII letters, the digits and the 32 ASCII punctuation characters.
inline constexpr std::string_view kDefaultRandomAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
inline constexpr std::string_view kLettersAndDigits =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// `length` characters drawn independently from `alphabet` (kDefaultRandomAlphabet when none).
// With `mandatory_alphabet`, every mandatory character is put in first, the drawn characters
// fill up from the position equal to their number, and the result is shuffled: each mandatory
// character occurs at least once when `length` is at least their number, and the length stays
// `length`. Characters are bytes: alphabets are ASCII. An empty alphabet fails with
// kelm::exceptions::ValueError; a failing random source with std::runtime_error.
std::string get_random_string(std::size_t length, std::optional<std::string_view> alphabet = std::nullopt,
                              std::optional<std::string_view> mandatory_alphabet = std::nullopt);

}  // namespace kelm::utils
