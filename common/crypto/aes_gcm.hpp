#pragma once
// AES-256-GCM without associated data, the cipher of the field encryption and of the password
// encryption. The nonce may have any length OpenSSL accepts (12 bytes for fields, 16 for backups);
// the tag is always 16 bytes.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::crypto {

inline constexpr std::size_t kAesKeyLength = 32;
inline constexpr std::size_t kGcmTagLength = 16;

struct GcmSealed {
  std::string ciphertext;
  std::string tag;
};

// Throws std::invalid_argument for a key that is not 32 bytes or an empty nonce, and
// std::runtime_error when OpenSSL fails.
GcmSealed aes256_gcm_encrypt(std::string_view key, std::string_view nonce, std::string_view plaintext);

// Encryption of a plaintext that comes in pieces (backup files): the ciphertext of all pieces
// together and the tag are those aes256_gcm_encrypt gives for the whole. Errors as there.
class Aes256GcmEncryptor {
 public:
  Aes256GcmEncryptor(std::string_view key, std::string_view nonce);
  ~Aes256GcmEncryptor();
  Aes256GcmEncryptor(Aes256GcmEncryptor&&) noexcept;
  Aes256GcmEncryptor& operator=(Aes256GcmEncryptor&&) noexcept;

  // Appends the ciphertext of `plaintext` to `out`.
  void update(std::string_view plaintext, std::string& out);
  // Appends what is left (nothing in GCM) and gives the tag; no update after it.
  std::string finish(std::string& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Decryption of a ciphertext that comes in pieces (backup files read as a stream). The plaintext
// of each piece is given before the tag is checked: a caller must not act on it before finish()
// has authenticated the whole. Errors as above.
class Aes256GcmDecryptor {
 public:
  Aes256GcmDecryptor(std::string_view key, std::string_view nonce);
  ~Aes256GcmDecryptor();
  Aes256GcmDecryptor(Aes256GcmDecryptor&&) noexcept;
  Aes256GcmDecryptor& operator=(Aes256GcmDecryptor&&) noexcept;

  // Appends the plaintext of `ciphertext` to `out`.
  void update(std::string_view ciphertext, std::string& out);
  // Whether `tag` authenticates all the ciphertext; no update after it.
  bool finish(std::string_view tag);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The plaintext, or std::nullopt when the tag does not authenticate the ciphertext; no byte of an
// unauthenticated plaintext ever leaves this function. Argument and OpenSSL failures throw as above.
std::optional<std::string> aes256_gcm_decrypt(std::string_view key, std::string_view nonce, std::string_view ciphertext,
                                              std::string_view tag);

}  // namespace kelm::crypto
