/*
 * Wraps OpenSSL's EVP interface for AES-256-GCM, both for data in pieces and for data held whole.
 * Every path begins in start(), which checks key and nonce and returns a ready context, and passes
 * its data through run(). The final step then gives the tag when encrypting or checks it when
 * decrypting. The streaming classes allow any number of updates followed by one finish, which a
 * flag in their state enforces; the one-call decryption keeps its plaintext back until the tag has
 * matched.
 */
#include "common/crypto/aes_gcm.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace kelm::crypto {
namespace {

// EVP updates take an int length; large inputs (backup files) go through in pieces.
constexpr std::size_t kPiece = 1 << 20;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("AES-256-GCM: ") + what); }

// Initialises in two steps: first the cipher alone, then key and nonce. The unique_ptr frees the
// context when a later step throws.
CipherContext start(std::string_view key, std::string_view nonce, bool encrypting) {
  if (key.size() != kAesKeyLength) throw std::invalid_argument("AES-256-GCM needs a 32-byte key");
  if (nonce.empty()) throw std::invalid_argument("AES-256-GCM needs a nonce");
  CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!context) fail("cannot create a cipher context");
  const int init = encrypting ? EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                              : EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  if (init != 1) fail("cipher not available");
  // The nonce length has to be set between the two steps, because OpenSSL reads that many bytes
  // from the nonce pointer, and its GCM default is 12.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1) {
    fail("nonce length refused");
  }
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* n = reinterpret_cast<const unsigned char*>(nonce.data());
  const int keyed = encrypting ? EVP_EncryptInit_ex(context.get(), nullptr, nullptr, k, n)
                               : EVP_DecryptInit_ex(context.get(), nullptr, nullptr, k, n);
  if (keyed != 1) fail("cannot set key and nonce");
  return context;
}

// Runs `update` over `input` in pieces, appending to `output`.
template <typename Update>
void run(EVP_CIPHER_CTX* context, std::string_view input, std::string& output, Update update) {
  // Marks the end of the real output. The buffer first grows by the input plus one block, room
  // enough for what an update may write, and is cut back to this mark at the end. Empty input
  // skips the loop and leaves the output as it was.
  std::size_t written = output.size();
  output.resize(written + input.size() + EVP_MAX_BLOCK_LENGTH);
  for (std::size_t done = 0; done < input.size();) {
    // An input of 2,500,000 bytes goes through as 1,048,576 twice and then 402,848, so the cast to
    // int below cannot overflow.
    const std::size_t piece = std::min(kPiece, input.size() - done);
    int produced = 0;
    if (update(context, reinterpret_cast<unsigned char*>(output.data() + written), &produced,
               reinterpret_cast<const unsigned char*>(input.data() + done), static_cast<int>(piece)) != 1) {
      fail("update failed");
    }
    written += static_cast<std::size_t>(produced);
    done += piece;
  }
  output.resize(written);
}

}  // namespace

struct Aes256GcmEncryptor::State {
  // Starts out null so that the state can be created before start() has run; unique_ptr does not
  // call its deleter on null.
  CipherContext context{nullptr, EVP_CIPHER_CTX_free};
  bool finished = false;
};

Aes256GcmEncryptor::Aes256GcmEncryptor(std::string_view key, std::string_view nonce)
    : state_(std::make_unique<State>()) {
  state_->context = start(key, nonce, true);
}

// Defaulted here and not in the header, because unique_ptr needs the complete State to destroy it.
Aes256GcmEncryptor::~Aes256GcmEncryptor() = default;
// Leaves the source without a state: afterwards it may only be destroyed or assigned to.
Aes256GcmEncryptor::Aes256GcmEncryptor(Aes256GcmEncryptor&&) noexcept = default;
Aes256GcmEncryptor& Aes256GcmEncryptor::operator=(Aes256GcmEncryptor&&) noexcept = default;

void Aes256GcmEncryptor::update(std::string_view plaintext, std::string& out) {
  if (state_->finished) throw std::logic_error("AES-256-GCM: encryption already finished");
  run(state_->context.get(), plaintext, out, EVP_EncryptUpdate);
}

std::string Aes256GcmEncryptor::finish(std::string& out) {
  if (state_->finished) throw std::logic_error("AES-256-GCM: encryption already finished");
  // Set before the OpenSSL calls, so that the object counts as used up even when one of them
  // fails.
  state_->finished = true;
  unsigned char rest[EVP_MAX_BLOCK_LENGTH];
  int produced = 0;
  if (EVP_EncryptFinal_ex(state_->context.get(), rest, &produced) != 1) fail("final step failed");
  out.append(reinterpret_cast<const char*>(rest), static_cast<std::size_t>(produced));
  std::string tag(kGcmTagLength, '\0');
  // The tag exists only after the final step, so it cannot be read earlier.
  if (EVP_CIPHER_CTX_ctrl(state_->context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagLength), tag.data()) !=
      1) {
    fail("cannot read the tag");
  }
  return tag;
}

struct Aes256GcmDecryptor::State {
  CipherContext context{nullptr, EVP_CIPHER_CTX_free};
  bool finished = false;
};

Aes256GcmDecryptor::Aes256GcmDecryptor(std::string_view key, std::string_view nonce)
    : state_(std::make_unique<State>()) {
  state_->context = start(key, nonce, false);
}

Aes256GcmDecryptor::~Aes256GcmDecryptor() = default;
Aes256GcmDecryptor::Aes256GcmDecryptor(Aes256GcmDecryptor&&) noexcept = default;
Aes256GcmDecryptor& Aes256GcmDecryptor::operator=(Aes256GcmDecryptor&&) noexcept = default;

void Aes256GcmDecryptor::update(std::string_view ciphertext, std::string& out) {
  if (state_->finished) throw std::logic_error("AES-256-GCM: decryption already finished");
  run(state_->context.get(), ciphertext, out, EVP_DecryptUpdate);
}

bool Aes256GcmDecryptor::finish(std::string_view tag) {
  if (state_->finished) throw std::logic_error("AES-256-GCM: decryption already finished");
  // Also set ahead of the length check: a tag of the wrong length uses up the object just as a
  // mismatch does.
  state_->finished = true;
  if (tag.size() != kGcmTagLength) return false;
  // The control call takes a non-const pointer, hence the copy.
  std::string tag_copy(tag);
  if (EVP_CIPHER_CTX_ctrl(state_->context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagLength),
                          tag_copy.data()) != 1) {
    fail("cannot set the tag");
  }
  unsigned char rest[EVP_MAX_BLOCK_LENGTH];
  int produced = 0;
  // The final step compares the computed tag with the one set above. GCM yields no more plaintext
  // here, so the buffer serves only the call's signature.
  return EVP_DecryptFinal_ex(state_->context.get(), rest, &produced) == 1;
}

GcmSealed aes256_gcm_encrypt(std::string_view key, std::string_view nonce, std::string_view plaintext) {
  Aes256GcmEncryptor encryptor(key, nonce);
  GcmSealed sealed;
  encryptor.update(plaintext, sealed.ciphertext);
  sealed.tag = encryptor.finish(sealed.ciphertext);
  return sealed;
}

std::optional<std::string> aes256_gcm_decrypt(std::string_view key, std::string_view nonce, std::string_view ciphertext,
                                              std::string_view tag) {
  // Answered before key and nonce are looked at, and nothing is decrypted.
  if (tag.size() != kGcmTagLength) return std::nullopt;
  CipherContext context = start(key, nonce, false);
  std::string plaintext;
  run(context.get(), ciphertext, plaintext, EVP_DecryptUpdate);
  std::string tag_copy(tag);
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagLength), tag_copy.data()) != 1) {
    fail("cannot set the tag");
  }
  unsigned char rest[EVP_MAX_BLOCK_LENGTH];
  int produced = 0;
  if (EVP_DecryptFinal_ex(context.get(), rest, &produced) != 1) {
    // Tag mismatch: wipe what was decrypted so that it cannot be used by mistake.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    // Only the final step leads here; failures of the earlier OpenSSL calls throw, so callers can
    // tell a wrong tag from a broken setup.
    return std::nullopt;
  }
  plaintext.append(reinterpret_cast<const char*>(rest), static_cast<std::size_t>(produced));
  return plaintext;
}

}  // namespace kelm::crypto
