/*
 * Checks the Blowfish helpers against fixed ciphertexts, a round trip of non-ASCII text and the
 * error texts for refused input.
 */
#include "server/utils/blowfish.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/exceptions/errors.hpp"

namespace vozarerid::utils {
namespace {

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// Any other exception passes through and fails the test; a call that throws nothing yields the
// marker text, which matches no expected message.
std::string value_error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const kelm::exceptions::ValueError& error) {
    return error.what();
  }
  return "<no ValueError>";
}

TEST(Blowfish, MatchesOpenSslCommandLineAndRoundTrips) {
  // openssl enc -bf-cbc -K <key> -iv 57584e4d35393230 -nopad over the zero-padded text
  struct Case {
    std::string cleartext;
    std::string crypt;
  };
  // Blocks are 8 bytes: 9 characters are padded to 16 bytes, hence 32 hex digits, and the equal
  // first block gives the same first 16 digits.
  const std::vector<Case> cases = {
      {"", ""},
      {"abcdefgh", "8815494ae03fbf16"},
      {"abcdefghi", "8815494ae03fbf16f337459cbbdedc02"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(blowfish_encrypt(kKey, c.cleartext), c.crypt);
    EXPECT_EQ(blowfish_decrypt(kKey, c.crypt), c.cleartext);
  }
  EXPECT_EQ(blowfish_decrypt(kKey, blowfish_encrypt(kKey, "Pässwort für den Depot-Benutzer")),
            "Pässwort für den Depot-Benutzer");
}

TEST(Blowfish, RefusedInput) {
  EXPECT_EQ(value_error_of([] { blowfish_encrypt("", "x"); }), "Missing key");
  EXPECT_EQ(value_error_of([] { blowfish_decrypt("", "00"); }), "Missing key");
  EXPECT_EQ(value_error_of([] { blowfish_encrypt("xyz0", "x"); }), "Key is not hexadecimal");
  // 14 digits are 7 bytes, less than a block; the next text has a block's length but is not
  // hexadecimal.
  EXPECT_EQ(value_error_of([] { blowfish_decrypt(kKey, "8815494ae03fbf"); }), "Invalid crypt");
  EXPECT_EQ(value_error_of([] { blowfish_decrypt(kKey, "zz15494ae03fbf16"); }), "Invalid crypt");
}

}  // namespace
}  // namespace vozarerid::utils
