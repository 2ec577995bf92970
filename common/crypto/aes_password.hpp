#pragma once
// AES-256-GCM under a password, the encryption of backup files: the key is PBKDF2-HMAC-SHA256 of
// the password's ISO 8859-1 bytes (one per character) with a random 32-byte salt and 200000 iterations; every encryption
// draws a new salt and a new 16-byte nonce. Free of shared state.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kelm::crypto {

inline constexpr int kPasswordKeyIterations = 200000;
inline constexpr std::size_t kPasswordKeySaltLength = 32;
inline constexpr std::size_t kPasswordNonceLength = 16;

// PBKDF2-HMAC-SHA256 (RFC 8018) of the bytes `password` and `salt`: `length` bytes, those of
// OpenSSL's PKCS5_PBKDF2_HMAC (which sets up a digest context for every HMAC) in a fraction of its
// time. ValueError for fewer than one iteration.
std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, int iterations, std::size_t length);

// The 32-byte key of `password` (UTF-8 text, converted to ISO 8859-1 before the derivation) and
// `salt`; an empty password fails with "Empty password", one with a character above U+00FF (or
// malformed UTF-8) with a ValueError naming that.
std::string aes_encryption_key_from_password(std::string_view password, std::string_view salt);

struct PasswordEncrypted {
  std::string ciphertext;
  std::string key_salt;
  std::string tag;    // 16 bytes
  std::string nonce;  // 16 bytes
};

PasswordEncrypted aes_encrypt_with_password(std::string_view plaintext, std::string_view password);

// The same for a plaintext that comes in pieces: salt and nonce are drawn (and the key derived) at
// construction, the tag is given at the end.
class PasswordEncryptor {
 public:
  explicit PasswordEncryptor(std::string_view password);
  ~PasswordEncryptor();
  PasswordEncryptor(PasswordEncryptor&&) noexcept;
  PasswordEncryptor& operator=(PasswordEncryptor&&) noexcept;

  const std::string& key_salt() const;
  const std::string& nonce() const;
  // Appends the ciphertext of `plaintext` to `out`.
  void update(std::string_view plaintext, std::string& out);
  // The 16-byte tag; no update after it.
  std::string finish(std::string& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Decryption of a ciphertext that comes in pieces: the key is derived at construction (errors of
// aes_encryption_key_from_password), the plaintext of each piece is given at once, and finish()
// fails as aes_decrypt_with_password does when the tag does not authenticate the whole. Nothing
// may be done with the plaintext before finish() succeeded.
class PasswordDecryptor {
 public:
  PasswordDecryptor(std::string_view password, std::string_view key_salt, std::string_view nonce);
  ~PasswordDecryptor();
  PasswordDecryptor(PasswordDecryptor&&) noexcept;
  PasswordDecryptor& operator=(PasswordDecryptor&&) noexcept;

  // Appends the plaintext of `ciphertext` to `out`.
  void update(std::string_view ciphertext, std::string& out);
  void finish(std::string_view tag);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The plaintext, only when the tag authenticates it; otherwise "Failed to decrypt, password
// incorrect or file corrupted (<reason>)" (ValueError).
std::string aes_decrypt_with_password(std::string_view ciphertext, std::string_view key_salt, std::string_view tag,
                                      std::string_view nonce, std::string_view password);

}  // namespace kelm::crypto
