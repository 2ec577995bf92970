#pragma once
// Blowfish-CBC under a host key as the older library names it: the shared cipher of
// common/crypto with the older library's error classes and texts.

#include <string>
#include <string_view>

namespace kelm::legacy::util {

// The initialisation vector of the legacy encryption.
inline constexpr std::string_view BLOWFISH_IV = "WXNM5920";

// `key` is hexadecimal text (32 digits give 16 bytes). BlowfishError "Missing key" for an empty
// key, "Unable to prepare key: <reason>" for one that is not hexadecimal; ValueError for a key of
// fewer than 4 or more than 56 bytes. The cleartext is zero-padded to whole 8-byte blocks; the
// result is lower-case hexadecimal ("Failed to encrypt" when the cipher fails).
std::string blowfishEncrypt(std::string_view key, std::string_view cleartext);

// The key as above; a crypt text that is not hexadecimal is a ValueError. BlowfishError "Failed to
// decrypt" when the cipher fails (a length that is not whole blocks), "Failed to convert decrypted
// text to unicode." when the cleartext, trailing zero bytes removed, is not UTF-8.
std::string blowfishDecrypt(std::string_view key, std::string_view crypt);

}  // namespace kelm::legacy::util
