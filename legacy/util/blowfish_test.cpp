#include "legacy/util/blowfish.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/crypto/crypto_bytes.hpp"
#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "common/testing/temp_dir.hpp"
#include "legacy/util/errors.hpp"
#include "legacy/util/test_support.hpp"

namespace kelm::legacy::util {
namespace {

using testing::raised_text;

constexpr std::string_view kHostKey = "0123456789abcdef0123456789abcdef";

// What the openssl command line makes of the zero-padded text under the same key and IV.
std::string openssl_crypt(const std::filesystem::path& dir, std::string text) {
  if (text.size() % 8 != 0) text.append(8 - text.size() % 8, '\0');
  const auto in = dir / "clear";
  const auto out = dir / "crypt";
  std::ofstream(in, std::ios::binary) << text;
  system::execute({"openssl", "enc", "-bf-cbc", "-nopad", "-provider", "legacy", "-provider", "default", "-K",
                   std::string(kHostKey), "-iv", crypto::to_hex(BLOWFISH_IV), "-in", in.string(), "-out",
                   out.string()});
  std::ifstream read(out, std::ios::binary);
  return crypto::to_hex(std::string(std::istreambuf_iterator<char>(read), {}));
}

TEST(LegacyBlowfish, AgreesWithTheOpensslCommandLine) {
  if (!system::find_program("openssl", "/usr/bin:/bin")) FAIL() << "openssl is not installed (scripts/install-deps)";
  kelm::testing::TempDir dir;
  for (const std::string text : {"", "abcdefgh", "x", "Pässwort für den Depot-Benutzer"}) {
    const std::string crypt = blowfishEncrypt(kHostKey, text);
    EXPECT_EQ(crypt, openssl_crypt(dir.path(), text)) << text;
    EXPECT_EQ(crypt.size() % 16, 0u);
    EXPECT_EQ(blowfishDecrypt(kHostKey, crypt), text);
  }
  // Trailing NUL characters do not come back.
  EXPECT_EQ(blowfishDecrypt(kHostKey, blowfishEncrypt(kHostKey, std::string("ab\0\0", 4))), "ab");
}

TEST(LegacyBlowfish, ErrorsAndTheirClasses) {
  struct Case {
    std::function<void()> call;
    std::string text;
    bool blowfish_error;
  };
  const std::vector<Case> cases = {
      {[] { blowfishEncrypt("", "x"); }, "Missing key", true},
      {[] { blowfishDecrypt("", "00"); }, "Missing key", true},
      {[] { blowfishEncrypt("abc", "x"); }, "Unable to prepare key: Odd-length string", true},
      {[] { blowfishEncrypt("zz112233", "x"); }, "Unable to prepare key: Non-hexadecimal digit found", true},
      {[] { blowfishDecrypt(kHostKey, "8815494ae03fbf"); }, "Failed to decrypt", true},
      // Random blocks decrypt to bytes that are not UTF-8.
      {[] { blowfishDecrypt(kHostKey, "ffffffffffffffff"); }, "Failed to convert decrypted text to unicode.", true},
      {[] { blowfishDecrypt(kHostKey, "zz15494ae03fbf16"); }, "Non-hexadecimal digit found", false},
      {[] { blowfishEncrypt("001122", "x"); }, "Invalid key length 3 for Blowfish: 4 to 56 bytes are accepted", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(raised_text(c.call), c.text);
    try {
      c.call();
    } catch (const BlowfishError&) {
      EXPECT_TRUE(c.blowfish_error) << c.text;
    } catch (const ValueError&) {
      EXPECT_FALSE(c.blowfish_error) << c.text;
    }
  }
}

}  // namespace
}  // namespace kelm::legacy::util
