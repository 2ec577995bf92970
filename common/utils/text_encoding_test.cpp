/*
 * Checks the conversions between UTF-8, UTF-16, Latin-1 and named encodings against bytes written
 * out by hand. Decoded text is expected as UTF-8, and the strict decoders return no value for
 * malformed input.
 */
#include "common/utils/text_encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/exceptions/errors.hpp"

namespace kelm::utils {
namespace {

TEST(TextEncoding, AppendsCodePointsAsUtf8) {
  const struct {
    char32_t code_point;
    // One code point for each UTF-8 length, from one byte to four.
    std::string utf8;
  } cases[] = {{U'A', "A"}, {0xE9, "\xC3\xA9"}, {0x20AC, "\xE2\x82\xAC"}, {0x1F600, "\xF0\x9F\x98\x80"}};
  for (const auto& c : cases) {
    std::string out = "x";
    append_utf8(out, c.code_point);
    EXPECT_EQ(out, "x" + c.utf8) << static_cast<unsigned>(c.code_point);
  }
}

TEST(TextEncoding, DecodesStrictly) {
  const struct {
    // Built with explicit lengths, as the bytes include NULs. Both byte order marks, unmarked
    // little-endian and a surrogate pair decode; an odd length and unpaired surrogates do not.
    std::string bytes;
    std::optional<std::string> utf16;
  } utf16_cases[] = {
      {std::string("\xFF\xFE" "A\0", 4), "A"},
      {std::string("\xFE\xFF\0A", 4), "A"},
      {std::string("A\0\xAC\x20", 4), "A\xE2\x82\xAC"},
      {std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},
      {std::string("A\0B", 3), std::nullopt},
      {std::string("\x00\xDC", 2), std::nullopt},
      {std::string("\x3D\xD8" "A\0", 4), std::nullopt},
  };
  for (const auto& c : utf16_cases) EXPECT_EQ(decode_utf16_strict(c.bytes), c.utf16) << c.bytes;
  EXPECT_EQ(decode_utf8_strict("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(decode_utf8_strict("\xC3"), std::nullopt);
  // Each Latin-1 byte is the code point of that number, so 0x8A becomes U+008A.
  EXPECT_EQ(decode_latin1("\xE9\x8A"), "\xC3\xA9\xC2\x8A");
  EXPECT_EQ(decode_text("\xD0\xF4", "windows-1258", "strict"), "\xC4\x90\xC3\xB4");
  // U+0110, low byte first and without a byte order mark.
  EXPECT_EQ(encode_text("\xC4\x90", "UTF-16LE", "strict"), std::string("\x10\x01", 2));
  EXPECT_THROW(decode_text("x", "no-such-encoding", "strict"), exceptions::ValueError);
}

}  // namespace
}  // namespace kelm::utils
