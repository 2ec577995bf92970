/*
 * Encrypts single values with AES-256-GCM into a self-describing text and decrypts them again.
 * encrypt() writes the id of its key into the head, and decrypt() reads it back to fetch the same
 * key, so values under older keys stay readable while those keys are configured. Both get keys
 * from get_encryption_key(), which searches the configured entries and remembers what it found in
 * a process-wide store behind a mutex. set_encryption_keys() replaces the entries and forgets the
 * remembered keys.
 */
#include "common/crypto/field_encryption.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/types/patterns.hpp"
#include "common/types/value.hpp"
#include "common/crypto/aes_gcm.hpp"
#include "common/crypto/crypto_bytes.hpp"
#include "common/utils/base64.hpp"
#include "common/utils/random.hpp"
#include "common/utils/text.hpp"

namespace kelm::crypto {
namespace {

using kelm::exceptions::TypeError;
using kelm::exceptions::ValueError;

constexpr std::string_view kVersion = "ENCv1";
constexpr std::size_t kNonceLength = 12;

kelm::logging::KELMLogger& log() {
  static kelm::logging::KELMLogger& instance = kelm::logging::get_logger("vozarerid.utils");
  return instance;
}

// The mutex guards the other members. current caches the answer for a call without an id, by_id
// those for calls with one; std::less<> lets by_id be searched with a string_view without building
// a string.
struct KeyStore {
  std::mutex mutex;
  std::vector<std::string> entries{std::string(DEFAULT_DATABASE_ENCRYPTION_KEY)};
  std::optional<EncryptionKey> current;
  std::map<std::string, EncryptionKey, std::less<>> by_id;
};

KeyStore& key_store() {
  static KeyStore store;
  return store;
}

using kelm::utils::trim;

// Walks the entries in descending order and returns the first valid one for `key_id` (any id
// when absent). Warnings name at most the id of an entry, never its key.
std::optional<EncryptionKey> find_key(std::vector<std::string> entries, std::optional<std::string_view> key_id) {
  static const kelm::types::Pattern kKeyIdPattern(ENCRYPTION_KEY_ID_REGEX);
  static const kelm::types::Pattern kKeyPattern(ENCRYPTION_KEY_REGEX);
  // The order is that of the whole entry text, so "b=..." comes before "a=..." and its key is the
  // current one. A new key takes over when its entry sorts first; the others stay available by id.
  std::sort(entries.begin(), entries.end(), std::greater<>());
  for (const std::string& entry : entries) {
    const std::size_t separator = entry.find('=');
    if (separator == std::string::npos) {
      log().warning("Invalid database encryption key format");
      continue;
    }
    const std::string_view id = trim(std::string_view(entry).substr(0, separator));
    const std::string_view key = trim(std::string_view(entry).substr(separator + 1));
    if (!kKeyIdPattern.matches(id)) {
      // An overlong "id" may be a key written on the wrong side of "="; it is not shown.
      if (id.size() <= 16) {
        log().warning("Invalid database encryption key id: {}", kelm::types::quote(id));
      } else {
        log().warning("Invalid database encryption key id of {} characters", id.size());
      }
      continue;
    }
    if (!kKeyPattern.matches(key)) {
      log().warning("Invalid database encryption key (key id {})", kelm::types::quote(id));
      continue;
    }
    // Compared only after both checks, so invalid entries that sort ahead of the wanted one are
    // warned about even when another id was asked for.
    if (key_id && *key_id != id) continue;
    // The pattern has already ensured 64 hexadecimal digits, so from_hex() has a value here, of 32
    // bytes.
    return EncryptionKey{std::string(id), *from_hex(key)};
  }
  return std::nullopt;
}

using kelm::utils::base64_decode;
using kelm::utils::base64_encode;

// Both members are views into the value given to split_encrypted() and must not outlive it.
struct EncryptedParts {
  std::string_view parameters;
  std::string_view payload;
};

// The head "ENCv1[...]" split off; std::nullopt when the value is not an ENCv1 text at all.
std::optional<EncryptedParts> split_encrypted(std::string_view value, std::string& failure) {
  // The "[" is looked for only before the first "]". In "ENCv1[ALG=AESGCM|KID=0]abcd" they stand
  // at 5 and 22, which gives 16 characters of parameters and the payload "abcd". Without a "]" the
  // searched part is empty and no "[" is found.
  const std::size_t close = value.find(']');
  const std::size_t open = value.substr(0, close == std::string_view::npos ? 0 : close).find('[');
  if (value.empty() || close == std::string_view::npos || open == std::string_view::npos) {
    // The value is not shown: an unencrypted value may well be a password in the clear.
    failure = "Invalid encrypted format";
    return std::nullopt;
  }
  const std::string_view version = value.substr(0, open);
  if (version != kVersion) {
    failure = fmt::format("Unsupported encryption version: {}", kelm::types::quote(version));
    return std::nullopt;
  }
  return EncryptedParts{value.substr(open + 1, close - open - 1), value.substr(close + 1)};
}

// Gives failures of the decryption step their common prefix. As it never returns, callers can use
// the tested value right after the call.
[[noreturn]] void decryption_failed(std::string_view reason) {
  throw ValueError(fmt::format("Decryption failed: {}", reason));
}

}  // namespace

// Entries are stored unchecked; bad ones are reported when a key is next searched for. The caches
// go with them, or a key that has been removed would still be handed out.
void set_encryption_keys(std::vector<std::string> entries) {
  KeyStore& store = key_store();
  std::lock_guard lock(store.mutex);
  store.entries = std::move(entries);
  store.current.reset();
  store.by_id.clear();
}

EncryptionKey get_encryption_key(std::optional<std::string_view> key_id) {
  KeyStore& store = key_store();
  std::vector<std::string> entries;
  {
    std::lock_guard lock(store.mutex);
    // Returned as a copy, made under the lock, because set_encryption_keys() may clear the cache
    // at any time.
    if (!key_id && store.current) return *store.current;
    if (key_id) {
      if (auto it = store.by_id.find(*key_id); it != store.by_id.end()) return it->second;
    }
    // The search sorts, matches patterns and logs, so it works on a copy with the lock released.
    // Two threads may then search for the same key at once.
    entries = store.entries;
  }
  std::optional<EncryptionKey> found = find_key(std::move(entries), key_id);
  // Failures are not cached: each further call searches, and warns, again.
  if (!found) {
    if (!key_id) throw ValueError("No valid encryption keys configured");
    throw ValueError(fmt::format("Encryption key with id {} not found", kelm::types::quote(*key_id)));
  }
  std::lock_guard lock(store.mutex);
  if (key_id) {
    store.by_id.insert_or_assign(std::string(*key_id), *found);
  } else {
    store.current = *found;
  }
  return *found;
}

std::string encrypt(std::string_view plaintext, std::optional<std::string_view> key_id, EncryptionAlgorithm) {
  const EncryptionKey key = get_encryption_key(key_id);
  const std::string nonce = utils::random_bytes(kNonceLength);
  GcmSealed sealed = aes256_gcm_encrypt(key.key, nonce, plaintext);
  // The payload is nonce, ciphertext and tag in that order, which decrypt() relies on. Six bytes
  // of plaintext give 12 + 6 + 16 = 34 bytes, or 48 Base64 characters.
  return fmt::format("{}[ALG=AESGCM|KID={}]{}", kVersion, key.id,
                     base64_encode(nonce + sealed.ciphertext + sealed.tag));
}

std::string decrypt(std::string_view value, DecryptedType return_type, bool ignore_unencrypted) {
  std::string failure;
  const std::optional<EncryptedParts> parts = split_encrypted(value, failure);
  if (!parts) {
    if (!ignore_unencrypted) throw ValueError(failure);
    // An unencrypted value can be handed back only as text.
    if (return_type == DecryptedType::Bytes) throw TypeError("Value is not encrypted and not a string");
    return std::string(value);
  }

  // What applies when the head leaves a parameter out: the current key, and AESGCM.
  std::optional<std::string_view> key_id;
  std::string_view algorithm = "AESGCM";
  std::string_view rest = parts->parameters;
  // Runs at least once, so an empty parameter list fails as an invalid parameter, as does a
  // trailing "|". Unknown names are passed over, and of a repeated name the last one counts.
  for (;;) {
    const std::size_t bar = rest.find('|');
    const std::string_view pair = rest.substr(0, bar);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) {
      throw ValueError(fmt::format("Invalid encryption parameter: {}", kelm::types::quote(pair)));
    }
    const std::string_view name = pair.substr(0, equals);
    if (name == "KID") key_id = pair.substr(equals + 1);
    if (name == "ALG") algorithm = pair.substr(equals + 1);
    if (bar == std::string_view::npos) break;
    rest = rest.substr(bar + 1);
  }
  if (algorithm != "AESGCM") {
    throw ValueError(fmt::format("{} is not a valid EncryptionAlgorithm", kelm::types::quote(algorithm)));
  }
  // Fetched before the payload is looked at, so a missing key is reported as such even if the
  // payload is damaged too.
  const EncryptionKey key = get_encryption_key(key_id);

  const std::optional<std::string> data = base64_decode(parts->payload);
  if (!data) decryption_failed("invalid Base64 data");
  // Keeps the subtraction below from wrapping around. Exactly nonce and tag, with nothing between
  // them, is valid and stands for an empty plaintext.
  if (data->size() < kNonceLength + kGcmTagLength) decryption_failed("data too short");
  const std::string_view bytes(*data);
  std::optional<std::string> plaintext;
  // An exception and an empty result are different failures: the first passes on its own text, the
  // second means that the tag did not match.
  try {
    plaintext = aes256_gcm_decrypt(key.key, bytes.substr(0, kNonceLength),
                                   bytes.substr(kNonceLength, bytes.size() - kNonceLength - kGcmTagLength),
                                   bytes.substr(bytes.size() - kGcmTagLength));
  } catch (const std::exception& error) {
    decryption_failed(error.what());
  }
  if (!plaintext) decryption_failed("authentication tag mismatch (wrong key or damaged data)");
  // Only text is checked; the same bytes can still be read with DecryptedType::Bytes.
  if (return_type == DecryptedType::Text && !is_valid_utf8(*plaintext)) decryption_failed("invalid UTF-8 text");
  return std::move(*plaintext);
}

}  // namespace kelm::crypto
