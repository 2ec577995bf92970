/*
 * Encrypts and decrypts under a password by deriving an AES key with PBKDF2 and handing the data
 * to the AES-256-GCM code. A password is first turned into single-byte characters, then stretched
 * with the salt by many HMAC rounds. Encryption draws salt and nonce itself, and the caller has to
 * keep both along with the tag, since decryption takes them as arguments. Derived keys live in a
 * wrapper that wipes them once the cipher is set up. On the decrypting side, failures of the
 * cipher setup and the tag become one kind of ValueError, while password errors keep their own
 * messages.
 */
#include "common/crypto/aes_password.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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
  // The result is never longer than the UTF-8 input, so the string does not reallocate and leave
  // part of the password in freed memory.
  bytes.reserve(password.size());
  for (std::size_t i = 0; i < password.size(); ++i) {
    const auto lead = static_cast<unsigned char>(password[i]);
    if (lead < 0x80) {
      bytes.push_back(static_cast<char>(lead));
      continue;
    }
    // The lead bytes C2 and C3 cover exactly U+0080 to U+00FF. The index check keeps a lead byte
    // at the very end from reading past the password.
    if ((lead == 0xC2 || lead == 0xC3) && i + 1 < password.size() &&
        (static_cast<unsigned char>(password[i + 1]) & 0xC0) == 0x80) {
      // For "ö", the bytes C3 B6, the lead gives 3 << 6 = C0 and the second byte gives 36,
      // together F6.
      bytes.push_back(static_cast<char>(((lead & 0x03) << 6) | (static_cast<unsigned char>(password[i + 1]) & 0x3F)));
      ++i;
      continue;
    }
    // Reached by higher lead bytes, by a stray continuation byte and by a sequence cut short.
    throw kelm::exceptions::ValueError(
        "Password contains a character that is not in ISO 8859-1 (only characters up to U+00FF can be used)");
  }
  return bytes;
}

// SHA256_CTX is deprecated in OpenSSL 3 in favour of EVP_MD_CTX, whose copy allocates a new
// context on every call; the key derivation copies two hash states per iteration.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// The hash states of HMAC-SHA256 after the key's inner and outer pad, and a message's HMAC taken
// from copies of them: two SHA-256 compressions for a message of up to 55 bytes, no allocation.
class HmacSha256 {
 public:
  explicit HmacSha256(std::string_view key) {
    unsigned char block[SHA256_CBLOCK] = {};
    // HMAC works with a key of exactly one 64-byte block: a longer one is replaced by its 32-byte
    // hash, a shorter one is filled up with the zeros the block starts with.
    if (key.size() > sizeof block) {
      SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), block);
    } else {
      std::memcpy(block, key.data(), key.size());
    }
    // Each padded key fills one whole block, so its compression is done here once and not again
    // for every message.
    pad_state(block, 0x36, inner_);
    pad_state(block, 0x5c, outer_);
    OPENSSL_cleanse(block, sizeof block);
  }
  ~HmacSha256() {
    OPENSSL_cleanse(&inner_, sizeof inner_);
    OPENSSL_cleanse(&outer_, sizeof outer_);
  }
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  // The HMAC of the concatenation of `first` and `second` into `mac`, which may overlap them.
  void mac(const unsigned char* first, std::size_t first_length, const unsigned char* second,
           std::size_t second_length, unsigned char (&mac)[SHA256_DIGEST_LENGTH]) const {
    // Working on a copy keeps the stored states unchanged, so one object can serve any number of
    // messages.
    SHA256_CTX state = inner_;
    SHA256_Update(&state, first, first_length);
    SHA256_Update(&state, second, second_length);
    // Both inputs have been consumed by now, which is why the output may overlap them. It holds
    // the inner digest until the outer hash replaces it.
    SHA256_Final(mac, &state);
    state = outer_;
    SHA256_Update(&state, mac, SHA256_DIGEST_LENGTH);
    SHA256_Final(mac, &state);
    OPENSSL_cleanse(&state, sizeof state);
  }

 private:
  static void pad_state(const unsigned char (&key)[SHA256_CBLOCK], unsigned char pad, SHA256_CTX& state) {
    unsigned char padded[SHA256_CBLOCK];
    for (std::size_t i = 0; i < sizeof padded; ++i) padded[i] = static_cast<unsigned char>(key[i] ^ pad);
    SHA256_Init(&state);
    SHA256_Update(&state, padded, sizeof padded);
    OPENSSL_cleanse(padded, sizeof padded);
  }

  SHA256_CTX inner_;
  SHA256_CTX outer_;
};

#pragma GCC diagnostic pop

// Being noreturn, it lets callers go on after a failed check without a return of their own.
[[noreturn]] void decrypt_failed(std::string_view reason) {
  throw kelm::exceptions::ValueError(
      fmt::format("Failed to decrypt, password incorrect or file corrupted ({})", reason));
}

}  // namespace

std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, int iterations, std::size_t length) {
  if (iterations < 1) throw kelm::exceptions::ValueError(fmt::format("PBKDF2 iterations {} below 1", iterations));
  // The block number is a 32-bit counter starting at 1, so the number of blocks has to stay within
  // its range.
  if (length / SHA256_DIGEST_LENGTH >= UINT32_MAX)
    throw kelm::exceptions::ValueError(fmt::format("PBKDF2 output of {} bytes too long", length));
  // Set up once for all blocks and iterations, since the password is the HMAC key throughout.
  const HmacSha256 hmac(password);
  std::string key(length, '\0');
  unsigned char block[SHA256_DIGEST_LENGTH];
  unsigned char chained[SHA256_DIGEST_LENGTH];
  // A length of 40 takes two blocks: the first gives 32 bytes, and the second, number 2, gives the
  // remaining 8. A length of 0 gives an empty string.
  for (std::size_t at = 0; at < length; at += SHA256_DIGEST_LENGTH) {
    // U_1 = HMAC(salt || block number, big-endian from 1); U_i = HMAC(U_(i-1)); the block is their XOR.
    const auto number = static_cast<std::uint32_t>(at / SHA256_DIGEST_LENGTH + 1);
    const unsigned char number_bytes[4] = {static_cast<unsigned char>(number >> 24), static_cast<unsigned char>(number >> 16),
                                           static_cast<unsigned char>(number >> 8), static_cast<unsigned char>(number)};
    hmac.mac(reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), number_bytes, sizeof number_bytes,
             chained);
    std::memcpy(block, chained, sizeof block);
    // Starts at 1 because the first HMAC is already in the block; with a single iteration the loop
    // does not run.
    for (int i = 1; i < iterations; ++i) {
      // Reads and overwrites the same buffer, relying on the overlap that mac() allows.
      hmac.mac(chained, sizeof chained, nullptr, 0, chained);
      for (std::size_t j = 0; j < sizeof block; ++j) block[j] ^= chained[j];
    }
    std::memcpy(key.data() + at, block, std::min(sizeof block, length - at));
  }
  // Both buffers hold key material, so they are wiped before the stack is reused.
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(chained, sizeof chained);
  return key;
}

std::string aes_encryption_key_from_password(std::string_view password, std::string_view salt) {
  if (password.empty()) throw kelm::exceptions::ValueError("Empty password");
  // The converted password is wiped on return. The key handed back is not, so callers here put it
  // straight into a KeyBytes.
  const KeyBytes latin1{latin1_password_bytes(password)};
  // The 32 bytes asked for are one SHA-256 digest, so a single block is computed, at the cost of
  // 200000 HMACs.
  return pbkdf2_hmac_sha256(latin1.bytes, salt, kPasswordKeyIterations, kAesKeyLength);
}

struct PasswordEncryptor::State {
  std::string key_salt;
  std::string nonce;
  // Optional because the encryptor cannot be constructed before the key has been derived.
  std::optional<Aes256GcmEncryptor> encryptor;
};

PasswordEncryptor::PasswordEncryptor(std::string_view password) : state_(std::make_unique<State>()) {
  // The salt has to be drawn first, as the key depends on it.
  state_->key_salt = utils::random_bytes(kPasswordKeySaltLength);
  const KeyBytes key{aes_encryption_key_from_password(password, state_->key_salt)};
  state_->nonce = utils::random_bytes(kPasswordNonceLength);
  // OpenSSL expands the key into the cipher context, so the local copy can be wiped when the
  // constructor ends.
  state_->encryptor.emplace(key.bytes, state_->nonce);
}

PasswordEncryptor::~PasswordEncryptor() = default;
PasswordEncryptor::PasswordEncryptor(PasswordEncryptor&&) noexcept = default;
PasswordEncryptor& PasswordEncryptor::operator=(PasswordEncryptor&&) noexcept = default;

// The reference points into the state and stays valid only as long as that state lives.
const std::string& PasswordEncryptor::key_salt() const { return state_->key_salt; }
const std::string& PasswordEncryptor::nonce() const { return state_->nonce; }
void PasswordEncryptor::update(std::string_view plaintext, std::string& out) { state_->encryptor->update(plaintext, out); }
std::string PasswordEncryptor::finish(std::string& out) { return state_->encryptor->finish(out); }

PasswordEncrypted aes_encrypt_with_password(std::string_view plaintext, std::string_view password) {
  PasswordEncryptor encryptor(password);
  PasswordEncrypted result;
  encryptor.update(plaintext, result.ciphertext);
  result.tag = encryptor.finish(result.ciphertext);
  // Salt and nonce are fixed at construction, so reading them after finish() gives the values that
  // were used.
  result.key_salt = encryptor.key_salt();
  result.nonce = encryptor.nonce();
  return result;
}

struct PasswordDecryptor::State {
  std::optional<Aes256GcmDecryptor> decryptor;
};

PasswordDecryptor::PasswordDecryptor(std::string_view password, std::string_view key_salt, std::string_view nonce)
    : state_(std::make_unique<State>()) {
  // Derived before the nonce check and outside the try block, so an empty or unusable password is
  // reported as such and not as a failed decryption.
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
  // Checked here to name the actual length; the inner finish() would only return false.
  if (tag.size() != kGcmTagLength)
    decrypt_failed(fmt::format("tag of {} bytes, expected {}", tag.size(), kGcmTagLength));
  if (!state_->decryptor->finish(tag)) decrypt_failed("authentication tag mismatch");
}

std::string aes_decrypt_with_password(std::string_view ciphertext, std::string_view key_salt, std::string_view tag,
                                      std::string_view nonce, std::string_view password) {
  // The full derivation runs before tag and nonce are checked, so password errors take precedence
  // over theirs.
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
  // An empty plaintext whose tag matches is a valid result; only a missing value means that the
  // tag failed.
  if (!plaintext) decrypt_failed("authentication tag mismatch");
  // Without the move, the string inside the optional would be copied, leaving a second plaintext
  // in memory until the return is complete.
  return std::move(*plaintext);
}

}  // namespace kelm::crypto
