#include "common/crypto/aes_password.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/exceptions/errors.hpp"
#include "common/crypto/crypto_bytes.hpp"
#include "common/testing/error_of.hpp"

namespace kelm::crypto {
namespace {

using kelm::testing::error_of;

TEST(AesPassword, KeyDerivationMatchesPbkdf2Sha256) {
  // Python: hashlib.pbkdf2_hmac("sha256", "Pässword".encode(), b"salt-of-backup", 200000, 32)
  EXPECT_EQ(to_hex(aes_encryption_key_from_password("Pässword", "salt-of-backup")),
            "9b8c7e1d3c9d7170d53b96d928e4acb915cd0e47fca31c14e6eb65c9ac4d309b");
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([] { aes_encryption_key_from_password("", "salt"); }), "Empty password");
}

TEST(AesPassword, RoundTripAndFailures) {
  const std::string plaintext("backup \x00 data", 13);
  const PasswordEncrypted sealed = aes_encrypt_with_password(plaintext, "pw");
  EXPECT_EQ(sealed.key_salt.size(), 32u);
  EXPECT_EQ(sealed.tag.size(), 16u);
  EXPECT_EQ(sealed.nonce.size(), 16u);
  EXPECT_EQ(sealed.ciphertext.size(), plaintext.size());
  EXPECT_EQ(aes_decrypt_with_password(sealed.ciphertext, sealed.key_salt, sealed.tag, sealed.nonce, "pw"), plaintext);

  const std::string mismatch = "Failed to decrypt, password incorrect or file corrupted (authentication tag mismatch)";
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([&] {
              aes_decrypt_with_password(sealed.ciphertext, sealed.key_salt, sealed.tag, sealed.nonce, "other");
            }),
            mismatch);
  std::string damaged = sealed.ciphertext;
  damaged[0] ^= 1;
  EXPECT_EQ(
      error_of<kelm::exceptions::ValueError>([&] { aes_decrypt_with_password(damaged, sealed.key_salt, sealed.tag, sealed.nonce, "pw"); }),
      mismatch);
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([&] {
              aes_decrypt_with_password(sealed.ciphertext, sealed.key_salt, sealed.tag.substr(1), sealed.nonce, "pw");
            }),
            "Failed to decrypt, password incorrect or file corrupted (tag of 15 bytes, expected 16)");
}

}  // namespace
}  // namespace kelm::crypto
