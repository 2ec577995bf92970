#pragma once
// Legacy Blowfish-CBC with a host key, the form in which values travel to the client agent and
// older files: zero-padded to 8 bytes, fixed initialisation vector "WXNM5920", hexadecimal text.
//
// Blowfish lives in OpenSSL's legacy provider, which is loaded into a library context of its own
// at first use, so that legacy algorithms stay unavailable to the rest of the process. When the
// provider is missing every call fails with std::runtime_error (and is tried again next time).

#include <string>
#include <string_view>

namespace kelm::crypto {

// `key` is the host key as hexadecimal text (32 digits give 16 bytes); an empty key fails with
// "Missing key", one that is not hexadecimal with "Key is not hexadecimal" (ValueError). The
// result is lower-case hexadecimal; an empty cleartext gives an empty text.
std::string blowfish_encrypt(std::string_view key, std::string_view cleartext);

// Decrypts, removes all trailing zero bytes and checks UTF-8 ("Decrypted value is not valid
// UTF-8"); a crypt text that is not hexadecimal of whole 8-byte blocks fails with "Invalid crypt".
std::string blowfish_decrypt(std::string_view key, std::string_view crypt);

}  // namespace kelm::crypto
