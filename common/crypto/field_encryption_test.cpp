/*
 * Tests field encryption through its public functions: the shape of the encrypted text, the choice
 * and replacement of keys, and the exact message of each refusal. The keys are state of the whole
 * process, so the tests share a fixture that restores the default entry around each of them.
 * Warnings about bad entries are read through a handler attached to the logger for a short while.
 */
#include "common/crypto/field_encryption.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "common/exceptions/errors.hpp"
#include "common/logging/capture_handler.hpp"
#include "common/logging/logger.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/full_match.hpp"

namespace kelm::crypto {
namespace {

using kelm::testing::error_of;

using kelm::exceptions::TypeError;
using kelm::exceptions::ValueError;

// 64 equal digits each, the full length of a key; they decode to 32 bytes of 0x11 and of 0x22.
const std::string kKeyA = "1111111111111111111111111111111111111111111111111111111111111111";
const std::string kKeyB = "2222222222222222222222222222222222222222222222222222222222222222";

// Resets before and after, so that neither an earlier test nor a later one depends on the keys set
// here.
class FieldEncryption : public ::testing::Test {
 protected:
  void SetUp() override { set_encryption_keys({std::string(DEFAULT_DATABASE_ENCRYPTION_KEY)}); }
  void TearDown() override { set_encryption_keys({std::string(DEFAULT_DATABASE_ENCRYPTION_KEY)}); }
};

TEST_F(FieldEncryption, RoundTripsAndTextShape) {
  const std::string encrypted = encrypt("Pässwort");
  EXPECT_TRUE(kelm::testing::full_match(encrypted, R"(ENCv1\[ALG=AESGCM\|KID=0\][A-Za-z0-9+/]+={0,2})"))
      << encrypted;
  EXPECT_EQ(decrypt(encrypted), "Pässwort");
  EXPECT_NE(encrypted, encrypt("Pässwort")) << "every value needs a fresh nonce";

  // FF and FE cannot occur in UTF-8, so this value comes back only as bytes. The length of 10
  // keeps the leading zero byte.
  const std::string bytes("\x00\xff\xfe binary", 10);
  EXPECT_EQ(decrypt(encrypt(bytes), DecryptedType::Bytes), bytes);
  // The shortest payload there is: 12 bytes of nonce and 16 of tag.
  EXPECT_EQ(decrypt(encrypt("")), "");

  // A 32-byte password under a 16-character key id fits the 128-character column.
  set_encryption_keys({"abcdefghijklmnop=" + kKeyA});
  // The head takes 21 characters up to "KID=", 16 for the id and one for "]", 38 in all; the
  // payload of 12 + 32 + 16 = 60 bytes takes 80 in Base64.
  EXPECT_EQ(encrypt(std::string(32, 'x')).size(), 118u);
}

TEST_F(FieldEncryption, KeyRotationAndLookup) {
  set_encryption_keys({"a=" + kKeyA, "b=" + kKeyB});
  const std::string under_a = encrypt("secret", "a");
  // No id given: "b=..." sorts last in the alphabet and so supplies the current key.
  const std::string under_b = encrypt("secret");
  EXPECT_TRUE(under_a.starts_with("ENCv1[ALG=AESGCM|KID=a]"));
  EXPECT_TRUE(under_b.starts_with("ENCv1[ALG=AESGCM|KID=b]"));
  EXPECT_EQ(decrypt(under_a), "secret");

  set_encryption_keys({"b=" + kKeyB});
  EXPECT_EQ(decrypt(under_b), "secret");
  // Key "a" was found and cached above, so this fails only if replacing the entries also empties
  // the cache.
  EXPECT_EQ(error_of<ValueError>([&] { decrypt(under_a); }), "Encryption key with id 'a' not found");

  // "=" sorts after "0": "1=..." comes before "10=..." in descending order.
  set_encryption_keys({"10=" + kKeyB, "1=" + kKeyA});
  EXPECT_EQ(get_encryption_key().id, "1");
  // Blanks take part in the order but not in the id.
  set_encryption_keys({" 9 = " + kKeyB, "5=" + kKeyA});
  // A blank sorts before every digit, so " 9 = ..." ends up behind "5=..." in descending order
  // although 9 is the greater id.
  EXPECT_EQ(get_encryption_key().id, "5");
  EXPECT_EQ(get_encryption_key("9").key, std::string(32, '\x22'));

  // An empty list means no keys at all; the default entry does not come back by itself.
  set_encryption_keys({});
  EXPECT_EQ(error_of<ValueError>([] { get_encryption_key(); }), "No valid encryption keys configured");
}

TEST_F(FieldEncryption, InvalidEntriesWarnWithoutShowingKeys) {
  auto capture = std::make_shared<kelm::logging::CaptureHandler>();
  auto& log = kelm::logging::get_logger("vozarerid.utils");
  log.add_handler(capture);
  // Four entries are wrong in one way each: no "=", a capital in the id, 63 digits, and a key in
  // place of the id. The valid one sorts last, so the search has to pass all the others.
  set_encryption_keys({"zz" + kKeyA, "Upper=" + kKeyA, "y=" + kKeyB.substr(1), kKeyA + "=" + kKeyB, "0=" + kKeyA});
  EXPECT_EQ(get_encryption_key().id, "0");
  // The logger outlives the test, so the handler is taken off again.
  log.remove_handler(capture.get());

  // Descending order of the entries, not the order in which they were set: "z", "y", "U", "1".
  const std::vector<std::string> expected = {
      "Invalid database encryption key format",
      "Invalid database encryption key (key id 'y')",
      "Invalid database encryption key id: 'Upper'",
      "Invalid database encryption key id of 64 characters",
  };
  EXPECT_EQ(capture->lines(), expected);
}

TEST_F(FieldEncryption, MalformedValues) {
  struct Case {
    std::string value;
    std::string error;
  };
  // The cases follow the order of the checks in decrypt(): brackets, version, parameters,
  // algorithm, Base64, length. The payload "abcd" decodes to three bytes, well under the 28
  // needed; "*" is no Base64 digit.
  const std::vector<Case> cases = {
      {"", "Invalid encrypted format"},
      {"plain password", "Invalid encrypted format"},
      {"ENCv1ALG=AESGCM]abc", "Invalid encrypted format"},
      {"ENCv2[ALG=AESGCM|KID=0]abcd", "Unsupported encryption version: 'ENCv2'"},
      // Any head of the bracket form names its version, whatever it looks like.
      {"abc[x]y", "Unsupported encryption version: 'abc'"},
      {"[ALG=AESGCM]abcd", "Unsupported encryption version: ''"},
      {"encv1[KID=0]abcd", "Unsupported encryption version: 'encv1'"},
      {"ENCv1 [KID=0]abcd", "Unsupported encryption version: 'ENCv1 '"},
      {"x[[y]]z", "Unsupported encryption version: 'x'"},
      // Without "[" before the first "]" there is no head to read a version from.
      {"abc]x[y", "Invalid encrypted format"},
      {"abc[def", "Invalid encrypted format"},
      {"ENCv1[ALG=AESGCM|KID]abcd", "Invalid encryption parameter: 'KID'"},
      {"ENCv1[ALG=DES|KID=0]abcd", "'DES' is not a valid EncryptionAlgorithm"},
      {"ENCv1[ALG=AESGCM|KID=0]a*cd", "Decryption failed: invalid Base64 data"},
      {"ENCv1[ALG=AESGCM|KID=0]abcd", "Decryption failed: data too short"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of<ValueError>([&] { decrypt(c.value); }), c.error) << c.value;
}

TEST_F(FieldEncryption, TamperingAndWrongKeysAreDetected) {
  const std::string encrypted = encrypt("secret");
  const std::size_t payload = encrypted.find(']') + 1;
  // (The last character before "==" is left out: its low bits carry nothing.)
  for (const std::size_t at : {payload, payload + 20, encrypted.size() - 4}) {
    std::string damaged = encrypted;
    // Always a different character and still valid Base64, so the failure comes from the tag and
    // not from decoding.
    damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
    EXPECT_EQ(error_of<ValueError>([&] { decrypt(damaged); }),
              "Decryption failed: authentication tag mismatch (wrong key or damaged data)")
        << damaged;
  }
  // The same id with another key: the lookup succeeds, and the tag reveals the difference.
  set_encryption_keys({"0=" + kKeyA});
  EXPECT_EQ(error_of<ValueError>([&] { decrypt(encrypted); }),
            "Decryption failed: authentication tag mismatch (wrong key or damaged data)");

  set_encryption_keys({std::string(DEFAULT_DATABASE_ENCRYPTION_KEY)});
  // Encryption takes any bytes; the default return type Text refuses them once they are decrypted.
  EXPECT_EQ(error_of<ValueError>([] { decrypt(encrypt(std::string("\xff\xfe", 2))); }), "Decryption failed: invalid UTF-8 text");
}

TEST_F(FieldEncryption, IgnoreUnencrypted) {
  EXPECT_EQ(decrypt("plain", DecryptedType::Text, true), "plain");
  EXPECT_EQ(decrypt("", DecryptedType::Text, true), "");
  // A version that is not supported counts as unencrypted too and comes back whole.
  EXPECT_EQ(decrypt("ENCv9[x]y", DecryptedType::Text, true), "ENCv9[x]y");
  EXPECT_EQ(decrypt("abc[x]y", DecryptedType::Text, true), "abc[x]y");
  // Asking for bytes changes the kind of error as well: TypeError in place of ValueError.
  EXPECT_EQ(error_of<TypeError>([] { decrypt("plain", DecryptedType::Bytes, true); }),
            "Value is not encrypted and not a string");
  // Only the format test is skipped: a damaged ENCv1 value still fails.
  EXPECT_EQ(error_of<ValueError>([] { decrypt("ENCv1[ALG=AESGCM|KID=0]abcd", DecryptedType::Text, true); }),
            "Decryption failed: data too short");
}

}  // namespace
}  // namespace kelm::crypto
