/*
 * Checks password-based AES-256-GCM encryption, from key derivation up to whole round trips.
 * PBKDF2 is held against published vectors and then against OpenSSL's PKCS5_PBKDF2_HMAC, and the
 * key derived from a password against a fixed value. Sealing under a password picks its own salt
 * and nonce, so its output is tested by decrypting it again with the salt, tag and nonce it
 * returns. The streaming encryptor is compared with one-shot encryption under a key and nonce
 * chosen by the test.
 */
#include "common/crypto/aes_password.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "common/exceptions/errors.hpp"
#include "common/crypto/aes_gcm.hpp"
#include "common/crypto/crypto_bytes.hpp"
#include "common/testing/error_of.hpp"

namespace kelm::crypto {
namespace {

using kelm::testing::error_of;

TEST(AesPassword, Pbkdf2HmacSha256) {
  // RFC 7914, section 11.
  EXPECT_EQ(to_hex(pbkdf2_hmac_sha256("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_EQ(to_hex(pbkdf2_hmac_sha256("Password", "NaCl", 80000, 64)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");

  // Keys shorter than, as long as and longer than the hash block; salts that fill a second block;
  // outputs that end inside a block.
  struct Case {
    std::string password;
    std::string salt;
    int iterations;
    std::size_t length;
  };
  // HMAC pads a 64-byte key to nothing and hashes a 65-byte one first, so both sides of that limit
  // are covered. PBKDF2 appends a 4-byte block number to the salt: 56 + 4 = 60 bytes leave no room
  // for SHA-256's own padding in a 64-byte block. Lengths 33 and 100 need two and four 32-byte
  // outputs, the last one cut. The 17 keeps the salt from ending at its zero byte.
  const Case cases[] = {
      {"", "salt", 3, 32},
      {"pw", "", 1, 1},
      {std::string(64, 'k'), std::string(56, 's'), 2, 33},
      {std::string(65, 'k'), "salt", 5, 100},
      {"P\xE4ssword", std::string("\x00\xFF salt of backup", 17), 1000, 31},
  };
  for (const Case& c : cases) {
    std::string expected(c.length, '\0');
    // An assertion that stops the test, because a failed reference call would leave only zero
    // bytes to compare with.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(c.password.data(), static_cast<int>(c.password.size()),
                                reinterpret_cast<const unsigned char*>(c.salt.data()), static_cast<int>(c.salt.size()),
                                c.iterations, EVP_sha256(), static_cast<int>(c.length),
                                reinterpret_cast<unsigned char*>(expected.data())),
              1);
    EXPECT_EQ(to_hex(pbkdf2_hmac_sha256(c.password, c.salt, c.iterations, c.length)), to_hex(expected))
        << c.password.size() << " " << c.salt.size() << " " << c.iterations << " " << c.length;
  }
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([] { pbkdf2_hmac_sha256("pw", "salt", 0, 32); }),
            "PBKDF2 iterations 0 below 1");
}

// The password arrives as UTF-8 and is hashed as ISO 8859-1, so "ä" (C3 A4) enters PBKDF2 as the
// single byte E4. The literal C3 83 C2 A4 is the UTF-8 of U+00C3 U+00A4 and becomes the bytes C3
// A4, which are the UTF-8 form of "ä"; unequal keys show that the conversion takes place.
TEST(AesPassword, KeyDerivationMatchesPbkdf2Sha256) {
  // Python: hashlib.pbkdf2_hmac("sha256", "Pässword".encode("latin-1"), b"salt-of-backup", 200000, 32)
  EXPECT_EQ(to_hex(aes_encryption_key_from_password("Pässword", "salt-of-backup")),
            "fb33f844e8835967ce3b99daa558e51a49a858f89de9f51b6f80e3c43de24ad3");
  // The UTF-8 bytes of the same text give another key.
  EXPECT_NE(to_hex(aes_encryption_key_from_password("Pässword", "salt-of-backup")),
            to_hex(aes_encryption_key_from_password("P\xC3\x83\xC2\xA4ssword", "salt-of-backup")));
  const std::string refused =
      "Password contains a character that is not in ISO 8859-1 (only characters up to U+00FF can be used)";
  // U+20AC lies above U+00FF, FF occurs nowhere in UTF-8, and the last text ends after a lead
  // byte. Malformed UTF-8 is thus refused with the same message as a character out of range.
  for (const char* password : {"pass\u20ACword", "\xFF", "pass\xC3"}) {
    EXPECT_EQ(error_of<kelm::exceptions::ValueError>([&] { aes_encryption_key_from_password(password, "salt"); }),
              refused)
        << password;
  }
  // The refusal belongs to this function: pbkdf2_hmac_sha256 itself takes an empty password, as
  // the first case above shows.
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([] { aes_encryption_key_from_password("", "salt"); }), "Empty password");
}

TEST(AesPassword, RoundTripAndFailures) {
  // The explicit length of 13 keeps the zero byte and what follows it in the plaintext.
  const std::string plaintext("backup \x00 data", 13);
  const PasswordEncrypted sealed = aes_encrypt_with_password(plaintext, "pw");
  EXPECT_EQ(sealed.key_salt.size(), 32u);
  EXPECT_EQ(sealed.tag.size(), 16u);
  EXPECT_EQ(sealed.nonce.size(), 16u);
  // GCM works as a stream mode, so the ciphertext is neither padded nor extended by the tag.
  EXPECT_EQ(sealed.ciphertext.size(), plaintext.size());
  EXPECT_EQ(aes_decrypt_with_password(sealed.ciphertext, sealed.key_salt, sealed.tag, sealed.nonce, "pw"), plaintext);

  // A wrong password and a changed ciphertext both show up as a tag that does not match, hence one
  // text for the two.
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
  // A tag of the wrong length is reported by its length and not as a mismatch.
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([&] {
              aes_decrypt_with_password(sealed.ciphertext, sealed.key_salt, sealed.tag.substr(1), sealed.nonce, "pw");
            }),
            "Failed to decrypt, password incorrect or file corrupted (tag of 15 bytes, expected 16)");
}

// Pieces encrypted one after the other give the ciphertext and tag of the whole at once, with a
// known key and nonce as under a password.
TEST(AesPassword, StreamedEncryptionEqualsWholeEncryption) {
  std::string plaintext;
  // The pattern repeats after 251 bytes, a prime, so it lines up with neither the 16-byte AES
  // blocks nor the piece sizes; swapped or repeated blocks would show.
  for (int i = 0; i < 300000; ++i) plaintext.push_back(static_cast<char>(i * 7 % 251));
  const std::string key(32, 'k');
  const std::string nonce(16, 'n');
  const GcmSealed whole = aes256_gcm_encrypt(key, nonce, plaintext);
  // 17 is one more than an AES block, so pieces start at changing offsets within a block, and the
  // last piece is a single byte (17 * 17647 = 299999). 65536 gives four full pieces and one of
  // 37856 bytes.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{17}, std::size_t{65536}, plaintext.size()}) {
    Aes256GcmEncryptor encryptor(key, nonce);
    // Text already in the output must survive, as update() and finish() append to it.
    std::string out = "head";
    for (std::size_t at = 0; at < plaintext.size(); at += piece) {
      encryptor.update(std::string_view(plaintext).substr(at, piece), out);
    }
    EXPECT_EQ(encryptor.finish(out), whole.tag) << piece;
    // A plain truth test keeps 300000 bytes of binary data out of the failure message.
    EXPECT_TRUE(out == "head" + whole.ciphertext) << piece;
    // Once finish() has given the tag, the encryptor takes no more data.
    EXPECT_THROW(encryptor.update("more", out), std::logic_error);
  }

  PasswordEncryptor encryptor("Pässwort");
  std::string ciphertext;
  encryptor.update(std::string_view(plaintext).substr(0, 1000), ciphertext);
  encryptor.update(std::string_view(plaintext).substr(1000), ciphertext);
  // The tag exists only after the last piece, so finish() has to precede the decryption below.
  const std::string tag = encryptor.finish(ciphertext);
  EXPECT_EQ(encryptor.key_salt().size(), 32u);
  EXPECT_EQ(encryptor.nonce().size(), 16u);
  EXPECT_TRUE(aes_decrypt_with_password(ciphertext, encryptor.key_salt(), tag, encryptor.nonce(), "Pässwort") ==
              plaintext);
  // The password is converted in the constructor, so a bad one fails before any data is encrypted.
  EXPECT_THROW(PasswordEncryptor("pass\u20ACword"), kelm::exceptions::ValueError);
}

}  // namespace
}  // namespace kelm::crypto
