/*
 * Exercises Pattern and MatchGroups against small patterns: where a match may start, what the
 * dollar sign accepts, how text is decoded, how groups are filled, and which exception a pattern
 * that does not compile raises in each mode.
 */
#include "common/types/patterns.hpp"

#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"

namespace kelm::types {
namespace {

TEST(PatternTest, MatchesFromTheStartAndDollarIsTheVeryEnd) {
  const Pattern anchored("[a-z]+$");
  EXPECT_TRUE(anchored.matches("abc"));
  EXPECT_FALSE(anchored.matches("1abc"));  // no search further in the text
  EXPECT_FALSE(anchored.matches("abc\n"));
  const Pattern prefix("[a-z]+");
  EXPECT_TRUE(prefix.matches("abc def"));
}

TEST(PatternTest, OutsidePatternsAreSearchedAndRefusedAsValues) {
  const Pattern search("b+c", PatternMode::search);
  EXPECT_TRUE(search.matches("abbcd"));
  EXPECT_FALSE(search.matches("acb"));
  try {
    Pattern("a(", PatternMode::search);
    FAIL() << "no error";
  } catch (const exceptions::ValueError& error) {
    // Only the fixed start is compared, since the reason after it is PCRE2's own wording.
    EXPECT_TRUE(std::string(error.what()).starts_with("Invalid regular expression 'a(': ")) << error.what();
  }
}

TEST(PatternTest, WordCharactersAreUnicodeAndBadUtf8NeverMatches) {
  const Pattern word(R"(\w+$)");
  EXPECT_TRUE(word.matches("straße"));
  EXPECT_TRUE(word.matches("日本語"));
  // The byte c3 opens a two-byte UTF-8 sequence that never finishes.
  EXPECT_FALSE(word.matches("stra\xc3"));
  const Pattern space(R"(\S+$)");
  // The literal is split because a hex escape would otherwise take the b as a further digit.
  EXPECT_FALSE(space.matches("a\xc2\xa0" "b"));  // a no-break space is white space
}

TEST(PatternTest, GroupsOfAMatch) {
  const Pattern pattern("([a-z]+)(-([0-9]+))?$");
  MatchGroups groups;
  ASSERT_TRUE(pattern.match("abc-12", groups));
  EXPECT_EQ(groups[0], "abc-12");
  EXPECT_EQ(groups[1], "abc");
  EXPECT_EQ(groups[3], "12");
  // Reusing the same groups shows that the 12 from the previous match is cleared.
  ASSERT_TRUE(pattern.match("abc", groups));
  EXPECT_TRUE(groups.matched(1));
  EXPECT_FALSE(groups.matched(3));
  EXPECT_EQ(groups[3], "");
  EXPECT_FALSE(pattern.match("1", groups));
}

TEST(PatternTest, BadPatternIsAProgrammingError) { EXPECT_THROW(Pattern("(unclosed"), std::logic_error); }

}  // namespace
}  // namespace kelm::types
