/*
 * Checks get_random_string by properties that hold for any draw, since no exact text can be
 * expected: the length, the permitted characters and how often mandatory ones occur. Two tests
 * repeat 50 rounds so that a fault showing only in some arrangements has a chance to appear.
 */
#include "common/utils/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace kelm::utils {
namespace {

bool only_from(const std::string& text, std::string_view alphabet) {
  return std::all_of(text.begin(), text.end(), [&](char c) { return alphabet.find(c) != std::string_view::npos; });
}

TEST(RandomStringTest, DrawsFromTheAlphabet) {
  EXPECT_EQ(get_random_string(0), "");
  for (std::size_t length : {1u, 16u, 100u}) {
    const std::string text = get_random_string(length);
    EXPECT_EQ(text.size(), length);
    EXPECT_TRUE(only_from(text, kDefaultRandomAlphabet)) << text;
  }
  const std::string hex = get_random_string(64, "0123456789abcdef");
  EXPECT_TRUE(only_from(hex, "0123456789abcdef")) << hex;
  // Two fair draws of 32 out of 62 characters agree with probability 62^-32, so an equal pair
  // means the source repeats itself.
  EXPECT_NE(get_random_string(32, kLettersAndDigits), get_random_string(32, kLettersAndDigits));
}

TEST(RandomStringTest, EveryMandatoryCharacterOccurs) {
  const std::string_view mandatory = "/^@?-";
  for (int round = 0; round < 50; ++round) {
    const std::string text = get_random_string(32, kLettersAndDigits, mandatory);
    ASSERT_EQ(text.size(), 32u);
    // No mandatory character is in kLettersAndDigits, so each can only come from the mandatory
    // set: exactly once, which leaves 32 - 5 = 27 drawn ones.
    for (char c : mandatory) EXPECT_EQ(std::count(text.begin(), text.end(), c), 1) << text;
    EXPECT_EQ(std::count_if(text.begin(), text.end(),
                            [&](char c) { return kLettersAndDigits.find(c) != std::string_view::npos; }),
              27)
        << text;
  }
}

TEST(RandomStringTest, ShorterThanTheMandatoryCharacters) {
  std::set<std::string> seen;
  for (int round = 0; round < 50; ++round) {
    const std::string text = get_random_string(3, kLettersAndDigits, "/^@?-");
    ASSERT_EQ(text.size(), 3u);
    EXPECT_TRUE(only_from(text, "/^@?-")) << text;
    // Three different characters: the five mandatory ones are cut to the length, not drawn with
    // repetition.
    EXPECT_EQ(std::set<char>(text.begin(), text.end()).size(), 3u) << text;
    seen.insert(text);
  }
  EXPECT_GT(seen.size(), 1u);  // shuffled, not always the first three
}

TEST(RandomStringTest, EmptyAlphabetIsRefused) { EXPECT_ANY_THROW(get_random_string(4, "")); }

}  // namespace
}  // namespace kelm::utils
