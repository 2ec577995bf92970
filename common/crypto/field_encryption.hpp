#pragma once
// Field encryption of stored secrets that must stay recoverable (`encryptedPassword` of `User`):
// "ENCv1[ALG=AESGCM|KID=<key id>]" followed by the Base64 of a 12-byte nonce and the AES-256-GCM
// ciphertext with its 16-byte tag.
//
// The keys come from option `database-encryption-keys`, entries "<key id>=<64 hex digits>". The
// option layer hands them over with set_encryption_keys() whenever the options are read (and
// registers them with the logger's secret filter); until then the option's default applies.
// Found keys are cached per requested id; replacing the entries drops the cache. Every function
// may be called from any thread. Keys are never logged.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::crypto {

inline constexpr std::string_view ENCRYPTION_KEY_ID_REGEX = R"(^[a-z0-9_-]{1,16}$)";
inline constexpr std::string_view ENCRYPTION_KEY_REGEX = R"(^[0-9a-f]{64}$)";
// The default of option `database-encryption-keys`.
inline constexpr std::string_view DEFAULT_DATABASE_ENCRYPTION_KEY =
    "0=5c0e92d7a1f43b86e0d5c27f9a14b3e68d02f7c59a1e4b360f8d2c7a95e13b4d";

enum class EncryptionAlgorithm { AESGCM };

// Replaces the key entries of the process and drops the key cache.
void set_encryption_keys(std::vector<std::string> entries);

struct EncryptionKey {
  std::string id;
  std::string key;  // 32 bytes
};

// The key of `key_id`, or the current key (the first valid entry in descending order of the entry
// texts). Invalid entries are skipped with a warning that never shows the key. Nothing found:
// "No valid encryption keys configured" / "Encryption key with id '<id>' not found" (ValueError).
EncryptionKey get_encryption_key(std::optional<std::string_view> key_id = std::nullopt);

// The ENCv1 text of `plaintext` (text as UTF-8, or bytes) under `key_id` or the current key, with a
// fresh random nonce for every call.
std::string encrypt(std::string_view plaintext, std::optional<std::string_view> key_id = std::nullopt,
                    EncryptionAlgorithm algorithm = EncryptionAlgorithm::AESGCM);

enum class DecryptedType { Text, Bytes };

// The plaintext of an ENCv1 text: UTF-8 text (checked) or bytes. Malformed texts fail with
// "Invalid encrypted format" or "Unsupported encryption version: '<version>'" unless
// `ignore_unencrypted`, which returns such a value unchanged as text and refuses it as bytes
// (TypeError "Value is not encrypted and not a string"). Bad parameters, unknown algorithm and key
// lookup failures are ValueErrors; anything failing in the decryption itself, a tag that does not
// authenticate included, is "Decryption failed: <reason>". Unauthenticated bytes are never returned.
std::string decrypt(std::string_view value, DecryptedType return_type = DecryptedType::Text,
                    bool ignore_unencrypted = false);

}  // namespace kelm::crypto
