/*
 * Checks the text helpers mostly through tables of input and expected result, with the edge cases
 * next to the plain ones. The loops that use SCOPED_TRACE add the input to a failure's message,
 * since the line number alone would not tell the cases apart. Views in the tables point at string
 * literals, so they stay valid throughout.
 */
#include "common/utils/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kelm::utils {
namespace {

using Parts = std::vector<std::string>;
using Lines = std::vector<std::string_view>;

TEST(Text, Trim) {
  struct Case {
    std::string_view text, chars, trimmed;
  };
  // Covers text that is trimmed away entirely, and a set of characters other than blanks, where
  // the inner "a" stops the trimming from both sides.
  const Case cases[] = {
      {" \t a b \r\n\f\v", kBlanks, "a b"},
      {"", kBlanks, ""},
      {" \n\t ", kBlanks, ""},
      // Header values lose spaces and tabs only.
      {"\t id=1 \r", kSpaceAndTab, "id=1 \r"},
      {"xxaxx", "x", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(trim(c.text, c.chars), c.trimmed);
  }
}

TEST(Text, PercentDecode) {
  struct Case {
    std::string_view text, decoded;
  };
  // "%00" needs an expected view with an explicit length, as one made from a plain literal would
  // stop at the NUL. In "%%41" the first sign has no two digits behind it and stays, while the
  // second begins "%41".
  const Case cases[] = {
      {"a%20b%2Fc%2f", "a b/c/"},
      {"%00%ff", std::string_view("\0\xff", 2)},
      // A "%" without two hex digits behind it stays as it is.
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%4g", "%zz%4g"},
      {"%%41", "%A"},
      {"a+b", "a+b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(percent_decode(c.text), c.decoded);
  }
}

TEST(Text, Split) {
  struct Case {
    std::string_view text, separator;
    Parts parts;
  };
  // Separators at either end give empty parts there. The two-byte ones must be matched whole and
  // skipped whole. In the literals, "\x1f" and "b" are written apart because a hex escape would
  // take the "b" as another digit.
  const std::vector<Case> cases = {
      {"a,b,,c", ",", {"a", "b", "", "c"}},
      {",a,", ",", {"", "a", ""}},
      {"", ",", {""}},
      {"abc", ",", {"abc"}},
      {"a\x1e\x1f" "b\x1e\x1f", "\x1e\x1f", {"a", "b", ""}},
      {"a::b", "::", {"a", "b"}},
      {"abc", "", {"abc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(split(c.text, c.separator), c.parts);
  }
  // The length 3 keeps the text behind the NUL, which is the separator here.
  EXPECT_EQ(split(std::string_view("a\0b", 3), '\0'), (Parts{"a", "b"}));
}

TEST(Text, CamelCaseKeysBecomeSnakeCase) {
  const struct {
    const char* key;
    const char* expected;
  } cases[] = {
      {"connectionPoolSize", "connection_pool_size"}, {"address", "address"}, {"fixedAddressFormat", "fixed_address_format"},
      {"dhcpdOnDepot", "dhcpd_on_depot"},             {"URL", "_u_r_l"},     {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(camel_to_snake(c.key), c.expected);
}

TEST(Text, SplitLines) {
  struct Case {
    std::string_view text;
    // The expected lines without and with their ends; joining `kept` gives back `text`.
    Lines dropped, kept;
  };
  // In "\r\r\n" the first CR stands alone and the second pairs with the LF, which makes two lines
  // and not three.
  const std::vector<Case> cases = {
      {"a\nb\r\nc\rd", {"a", "b", "c", "d"}, {"a\n", "b\r\n", "c\r", "d"}},
      {"a\n", {"a"}, {"a\n"}},
      {"\n\n", {"", ""}, {"\n", "\n"}},
      {"", {}, {}},
      {"\r\r\n", {"", ""}, {"\r", "\r\n"}},
      // Other boundaries of Unicode are no line ends here.
      {"a\vb\xc2\x85" "c", {"a\vb\xc2\x85" "c"}, {"a\vb\xc2\x85" "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(split_lines(c.text), c.dropped);
    EXPECT_EQ(split_lines(c.text, LineEnds::keep), c.kept);
  }
}

TEST(Text, SplitUnicodeLinesAtEveryLineBoundary) {
  // Each boundary stands between two different letters, so one that is missed or cut at the wrong
  // byte shows up as a wrong line.
  EXPECT_EQ(split_unicode_lines("a\nb\rc\r\nd\ve\ff\x1cg\x1dh\x1ei\xc2\x85j\xe2\x80\xa8k\xe2\x80\xa9l", LineEnds::keep),
            (Lines{"a\n", "b\r", "c\r\n", "d\v", "e\f", "f\x1c", "g\x1d", "h\x1e", "i\xc2\x85", "j\xe2\x80\xa8",
                   "k\xe2\x80\xa9", "l"}));
  // Dropping an end removes its whole sequence, three bytes for U+2028 and two for NEL, and the
  // final NEL adds no empty line.
  EXPECT_EQ(split_unicode_lines("a\xe2\x80\xa8" "b\xc2\x85"), (Lines{"a", "b"}));
  EXPECT_EQ(split_unicode_lines("\n\n", LineEnds::keep), (Lines{"\n", "\n"}));
  // A dagger shares the first bytes of the separators, a lone 0xC2 those of NEL.
  EXPECT_EQ(split_unicode_lines("\xe2\x80\xa0x"), (Lines{"\xe2\x80\xa0x"}));
  // The text stops where the second byte of NEL would be, so the lookahead must cope with the end.
  EXPECT_EQ(split_unicode_lines("x\xc2"), (Lines{"x\xc2"}));
}

TEST(Text, JoinedLinesKeepEmptyLinesAndEndWithoutLineBreak) {
  EXPECT_EQ(joined_lines({}), "");
  EXPECT_EQ(joined_lines({"one"}), "one");
  // Four lines take three breaks, and the empty first line still gets its own.
  EXPECT_EQ(joined_lines({"", "two", "", "four"}), "\ntwo\n\nfour");
}

TEST(Text, DedentRemovesTheIndentationSharedByLinesWithText) {
  const struct {
    std::string_view text;
    std::string_view dedented;
  } cases[] = {
      {"    a\n      b\n    c", "a\n  b\nc"},
      {"\n    a\n\n    b\n", "\na\n\nb\n"},
      // Lines of blanks alone neither count nor keep their blanks.
      {"  a\n \n\t\n  b", "a\n\n\nb"},
      // A tab and blanks share no indentation.
      {"\ta\n  b", "\ta\n  b"},
      {"", ""},
      {"x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(dedent(c.text), c.dedented);
  }
}

}  // namespace
}  // namespace kelm::utils
