/*
 * Checks the Blowfish helpers against output of the openssl command line, in both directions, and
 * then the messages for unusable keys and encrypted texts.
 */
#include "common/crypto/blowfish.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/exceptions/errors.hpp"
#include "common/testing/error_of.hpp"

namespace kelm::crypto {
namespace {

using kelm::testing::error_of;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

TEST(Blowfish, MatchesOpenSslCommandLineAndRoundTrips) {
  // openssl enc -bf-cbc -K <key> -iv 57584e4d35393230 -nopad over the zero-padded text
  struct Case {
    std::string cleartext;
    std::string crypt;
  };
  // Nothing, exactly one block, and one byte more. The two longer results share their first 16
  // digits because the fixed initialisation vector makes equal first blocks encrypt alike.
  const std::vector<Case> cases = {
      {"", ""},
      {"abcdefgh", "8815494ae03fbf16"},
      {"abcdefghi", "8815494ae03fbf16f337459cbbdedc02"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(blowfish_encrypt(kKey, c.cleartext), c.crypt);
    EXPECT_EQ(blowfish_decrypt(kKey, c.crypt), c.cleartext);
  }
  // 33 bytes in UTF-8, padded to 40; the seven zeros must be gone again.
  EXPECT_EQ(blowfish_decrypt(kKey, blowfish_encrypt(kKey, "Pässwort für den Depot-Benutzer")),
            "Pässwort für den Depot-Benutzer");
}

TEST(Blowfish, RefusedInput) {
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([] { blowfish_encrypt("", "x"); }), "Missing key");
  // "00" is no whole block either, but the key is checked first.
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([] { blowfish_decrypt("", "00"); }), "Missing key");
  // Four digits, so the letters are at fault and not an odd length.
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([] { blowfish_encrypt("xyz0", "x"); }), "Key is not hexadecimal");
  // Fourteen digits decode well but give only seven bytes.
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([] { blowfish_decrypt(kKey, "8815494ae03fbf"); }), "Invalid crypt");
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([] { blowfish_decrypt(kKey, "zz15494ae03fbf16"); }), "Invalid crypt");
}

}  // namespace
}  // namespace kelm::crypto
