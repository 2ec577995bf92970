#include "legacy/util/blowfish.hpp"

#include <fmt/format.h>

#include "common/crypto/blowfish.hpp"
#include "common/crypto/crypto_bytes.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::util {
namespace {

// Checks the key the way the older library reports it; the cipher itself reads it again.
void check_key(std::string_view key) {
  if (key.empty()) throw BlowfishError("Missing key");
  if (key.size() % 2 != 0) throw BlowfishError("Unable to prepare key: Odd-length string");
  if (!crypto::from_hex(key)) throw BlowfishError("Unable to prepare key: Non-hexadecimal digit found");
  const std::size_t bytes = key.size() / 2;
  if (bytes < 4 || bytes > 56) {
    throw ValueError(fmt::format("Invalid key length {} for Blowfish: 4 to 56 bytes are accepted", bytes));
  }
}

}  // namespace

std::string blowfishEncrypt(std::string_view key, std::string_view cleartext) {
  check_key(key);
  try {
    return crypto::blowfish_encrypt(key, cleartext);
  } catch (const std::exception& error) {
    general_logger().debug("Failed to encrypt: {}", error.what());
    throw BlowfishError("Failed to encrypt");
  }
}

std::string blowfishDecrypt(std::string_view key, std::string_view crypt) {
  check_key(key);
  const auto encrypted = crypto::from_hex(crypt);
  if (!encrypted) throw ValueError("Non-hexadecimal digit found");
  if (encrypted->size() % 8 != 0) {
    general_logger().debug("Failed to decrypt: {} bytes are not whole 8-byte blocks", encrypted->size());
    throw BlowfishError("Failed to decrypt");
  }
  try {
    return crypto::blowfish_decrypt(key, crypt);
  } catch (const exceptions::ValueError& error) {
    // Key and blocks are checked above: what remains is a cleartext that is not UTF-8.
    general_logger().error("Failed to convert decrypted text to unicode: {}", error.what());
    throw BlowfishError("Failed to convert decrypted text to unicode.");
  } catch (const std::exception& error) {
    general_logger().debug("Failed to decrypt: {}", error.what());
    throw BlowfishError("Failed to decrypt");
  }
}

}  // namespace kelm::legacy::util
