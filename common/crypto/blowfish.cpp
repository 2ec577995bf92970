/*
 * Encrypts and decrypts short texts with Blowfish-CBC through OpenSSL, with hexadecimal text for
 * the key and the encrypted value. Both public functions decode the key first, bring the data to
 * whole 8-byte blocks or check that it is, and pass it to run(), which does one cipher pass in
 * either direction. run() gets its cipher from LegacyCipher, a process-wide holder that loads it
 * at the first call.
 */
#include "common/crypto/blowfish.hpp"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "common/exceptions/errors.hpp"
#include "common/crypto/crypto_bytes.hpp"

namespace kelm::crypto {
namespace {

using kelm::exceptions::ValueError;

constexpr std::size_t kBlockLength = 8;
constexpr unsigned char kIv[kBlockLength] = {'W', 'X', 'N', 'M', '5', '9', '2', '0'};

// The library context with the legacy and default providers and the fetched cipher. Held for the
// life of the process once made; a failed attempt leaves nothing behind so the next call retries.
class LegacyCipher {
 public:
  // Constructing the static object loads nothing, so the lock is what keeps two first callers from
  // loading twice. The pointer can be used after the lock is released because a loaded cipher is
  // never replaced or freed.
  static const EVP_CIPHER* blowfish_cbc() {
    static LegacyCipher instance;
    std::lock_guard lock(instance.mutex_);
    if (instance.cipher_ == nullptr) instance.load();
    return instance.cipher_;
  }

 private:
  void load() {
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    if (context == nullptr) throw std::runtime_error("Blowfish is not available: cannot create an OpenSSL context");
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(context, "legacy");
    // A context in which a provider was loaded explicitly no longer falls back to the default one
    // by itself, so both are named.
    OSSL_PROVIDER* base = OSSL_PROVIDER_load(context, "default");
    EVP_CIPHER* cipher = (legacy && base) ? EVP_CIPHER_fetch(context, "BF-CBC", nullptr) : nullptr;
    if (cipher == nullptr) {
      // Providers are unloaded before the context that holds them is freed. cipher_ is still null
      // here, which makes the next call try again.
      if (legacy) OSSL_PROVIDER_unload(legacy);
      if (base) OSSL_PROVIDER_unload(base);
      OSSL_LIB_CTX_free(context);
      throw std::runtime_error("Blowfish is not available: OpenSSL's legacy provider could not be loaded");
    }
    cipher_ = cipher;
  }

  std::mutex mutex_;
  EVP_CIPHER* cipher_ = nullptr;
};

// Only the digits are checked here; a key length that OpenSSL does not accept is reported by
// run().
std::string key_bytes(std::string_view key) {
  if (key.empty()) throw ValueError("Missing key");
  std::optional<std::string> bytes = from_hex(key);
  if (!bytes) throw ValueError("Key is not hexadecimal");
  return std::move(*bytes);
}

// One Blowfish-CBC pass without padding over whole blocks.
std::string run(const std::string& key, std::string_view input, bool encrypting) {
  // OpenSSL takes lengths as int; the limit keeps the cast below in range.
  if (input.size() > (1u << 30)) throw ValueError("Value too long for Blowfish");
  const EVP_CIPHER* cipher = LegacyCipher::blowfish_cbc();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // The cipher is set up first without a key, since the key length must be known before the key is
  // read; otherwise OpenSSL would read its default of 16 bytes whatever the size of the key. The
  // -1 in the second call keeps the direction already chosen.
  if (!context || EVP_CipherInit_ex2(context.get(), cipher, nullptr, nullptr, encrypting ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_key_length(context.get(), static_cast<int>(key.size())) != 1 ||
      EVP_CipherInit_ex2(context.get(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), kIv, -1,
                         nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1) {
    throw ValueError("Blowfish refused the key");
  }
  // One block more than the input, the room OpenSSL asks for in an update.
  std::string output(input.size() + kBlockLength, '\0');
  int produced = 0;
  int final_produced = 0;
  // With padding off, the final call fails on a partial block, so callers must pass a multiple of
  // 8 bytes.
  if (EVP_CipherUpdate(context.get(), reinterpret_cast<unsigned char*>(output.data()), &produced,
                       reinterpret_cast<const unsigned char*>(input.data()), static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(context.get(), reinterpret_cast<unsigned char*>(output.data()) + produced, &final_produced) !=
          1) {
    throw std::runtime_error("Blowfish-CBC failed");
  }
  output.resize(static_cast<std::size_t>(produced + final_produced));
  return output;
}

}  // namespace

std::string blowfish_encrypt(std::string_view key, std::string_view cleartext) {
  const std::string key_data = key_bytes(key);
  std::string padded(cleartext);
  // Nine bytes get seven zeros and become 32 hexadecimal digits; a text of exactly eight bytes
  // gets none.
  if (padded.size() % kBlockLength != 0) padded.append(kBlockLength - padded.size() % kBlockLength, '\0');
  return to_hex(run(key_data, padded, true));
}

std::string blowfish_decrypt(std::string_view key, std::string_view crypt) {
  const std::string key_data = key_bytes(key);
  std::optional<std::string> encrypted = from_hex(crypt);
  if (!encrypted || encrypted->size() % kBlockLength != 0) throw ValueError("Invalid crypt");
  std::string cleartext = run(key_data, *encrypted, false);
  // For an empty or all-zero result the search gives npos, and npos + 1 wraps to 0, so everything
  // is erased. Zero bytes that ended the original text go with the padding.
  cleartext.erase(cleartext.find_last_not_of('\0') + 1);
  // CBC carries no tag, so a wrong key is noticed here only when its output is not UTF-8.
  if (!is_valid_utf8(cleartext)) throw ValueError("Decrypted value is not valid UTF-8");
  return cleartext;
}

}  // namespace kelm::crypto
