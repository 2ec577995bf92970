#include "common/crypto/aes_password.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <optional>
#include <stdexcept>

#include "common/exceptions/errors.hpp"
#include "common/crypto/aes_gcm.hpp"
#include "common/crypto/crypto_bytes.hpp"
#include "common/utils/random.hpp"

namespace kelm::crypto {
namespace {

// Wipes a derived key when it goes out of scope.
struct KeyBytes {
  std::string bytes;
  ~KeyBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The password as ISO 8859-1 bytes, one per character: the key derivation takes these bytes, so a
// character above U+00FF has no byte and the password cannot be used.
std::string latin1_password_bytes(std::string_view password) {
  std::string bytes;
  bytes.reserve(password.size());
  for (std::size_t i = 0; i < password.size(); ++i) {
    const auto lead = static_cast<unsigned char>(password[i]);
    if (lead < 0x80) {
      bytes.push_back(static_cast<char>(lead));
      continue;
    }
    if ((lead == 0xC2 || lead == 0xC3) && i + 1 < password.size() &&
        (static_cast<unsigned char>(password[i + 1]) & 0xC0) == 0x80) {
      bytes.push_back(static_cast<char>(((lead & 0x03) << 6) | (static_cast<unsigned char>(password[i + 1]) & 0x3F)));
      ++i;
      continue;
    }
    throw kelm::exceptions::ValueError(
        "Password contains a character that is not in ISO 8859-1 (only characters up to U+00FF can be used)");
  }
  return bytes;
}

[[noreturn]] void decrypt_failed(std::string_view reason) {
  throw kelm::exceptions::ValueError(
      fmt::format("Failed to decrypt, password incorrect or file corrupted ({})", reason));
}

}  // namespace

std::string aes_encryption_key_from_password(std::string_view password, std::string_view salt) {
  if (password.empty()) throw kelm::exceptions::ValueError("Empty password");
  if (password.size() > INT_MAX || salt.size() > INT_MAX)
    throw kelm::exceptions::ValueError("Password or salt too long");
  const KeyBytes latin1{latin1_password_bytes(password)};
  std::string key(kAesKeyLength, '\0');
  if (PKCS5_PBKDF2_HMAC(latin1.bytes.data(), static_cast<int>(latin1.bytes.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        kPasswordKeyIterations, EVP_sha256(), static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1) {
    throw std::runtime_error("PBKDF2-HMAC-SHA256 failed");
  }
  return key;
}

struct PasswordEncryptor::State {
  std::string key_salt;
  std::string nonce;
  std::optional<Aes256GcmEncryptor> encryptor;
};

PasswordEncryptor::PasswordEncryptor(std::string_view password) : state_(std::make_unique<State>()) {
  state_->key_salt = utils::random_bytes(kPasswordKeySaltLength);
  const KeyBytes key{aes_encryption_key_from_password(password, state_->key_salt)};
  state_->nonce = utils::random_bytes(kPasswordNonceLength);
  state_->encryptor.emplace(key.bytes, state_->nonce);
}

PasswordEncryptor::~PasswordEncryptor() = default;
PasswordEncryptor::PasswordEncryptor(PasswordEncryptor&&) noexcept = default;
PasswordEncryptor& PasswordEncryptor::operator=(PasswordEncryptor&&) noexcept = default;

const std::string& PasswordEncryptor::key_salt() const { return state_->key_salt; }
const std::string& PasswordEncryptor::nonce() const { return state_->nonce; }
void PasswordEncryptor::update(std::string_view plaintext, std::string& out) { state_->encryptor->update(plaintext, out); }
std::string PasswordEncryptor::finish(std::string& out) { return state_->encryptor->finish(out); }

PasswordEncrypted aes_encrypt_with_password(std::string_view plaintext, std::string_view password) {
  PasswordEncryptor encryptor(password);
  PasswordEncrypted result;
  encryptor.update(plaintext, result.ciphertext);
  result.tag = encryptor.finish(result.ciphertext);
  result.key_salt = encryptor.key_salt();
  result.nonce = encryptor.nonce();
  return result;
}

struct PasswordDecryptor::State {
  std::optional<Aes256GcmDecryptor> decryptor;
};

PasswordDecryptor::PasswordDecryptor(std::string_view password, std::string_view key_salt, std::string_view nonce)
    : state_(std::make_unique<State>()) {
  const KeyBytes key{aes_encryption_key_from_password(password, key_salt)};
  if (nonce.empty()) decrypt_failed("empty nonce");
  try {
    state_->decryptor.emplace(key.bytes, nonce);
  } catch (const std::exception& error) {
    decrypt_failed(error.what());
  }
}

PasswordDecryptor::~PasswordDecryptor() = default;
PasswordDecryptor::PasswordDecryptor(PasswordDecryptor&&) noexcept = default;
PasswordDecryptor& PasswordDecryptor::operator=(PasswordDecryptor&&) noexcept = default;

void PasswordDecryptor::update(std::string_view ciphertext, std::string& out) { state_->decryptor->update(ciphertext, out); }

void PasswordDecryptor::finish(std::string_view tag) {
  if (tag.size() != kGcmTagLength)
    decrypt_failed(fmt::format("tag of {} bytes, expected {}", tag.size(), kGcmTagLength));
  if (!state_->decryptor->finish(tag)) decrypt_failed("authentication tag mismatch");
}

std::string aes_decrypt_with_password(std::string_view ciphertext, std::string_view key_salt, std::string_view tag,
                                      std::string_view nonce, std::string_view password) {
  const KeyBytes key{aes_encryption_key_from_password(password, key_salt)};
  if (tag.size() != kGcmTagLength)
    decrypt_failed(fmt::format("tag of {} bytes, expected {}", tag.size(), kGcmTagLength));
  if (nonce.empty()) decrypt_failed("empty nonce");
  std::optional<std::string> plaintext;
  try {
    plaintext = aes256_gcm_decrypt(key.bytes, nonce, ciphertext, tag);
  } catch (const std::exception& error) {
    decrypt_failed(error.what());
  }
  if (!plaintext) decrypt_failed("authentication tag mismatch");
  return std::move(*plaintext);
}

}  // namespace kelm::crypto
