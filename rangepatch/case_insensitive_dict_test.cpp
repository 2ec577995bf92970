/*
 * Checks one dictionary through set, find, replace and erase with keys in varying case, then the
 * text form of a list with a duplicate key.
 */
#include "rangepatch/case_insensitive_dict.hpp"

#include <gtest/gtest.h>

namespace kelm::rangepatch {
namespace {

TEST(CaseInsensitiveDict, KeysIgnoreCaseAndKeepTheLastSpelling) {
  CaseInsensitiveDict headers;
  headers.set("Content-Type", "text/plain");
  ASSERT_NE(headers.find("content-type"), nullptr);
  EXPECT_EQ(*headers.find("content-type"), "text/plain");
  EXPECT_EQ(headers.begin()->first, "Content-Type");
  headers.set("content-type", "text/html");
  EXPECT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers.begin()->first, "content-type");
  EXPECT_EQ(headers.text(), "{'content-type': 'text/html'}");
  EXPECT_TRUE(headers.erase("CONTENT-TYPE"));
  EXPECT_FALSE(headers.erase("Content-Type"));
  EXPECT_TRUE(headers.empty());
  // "A" replaces "a" in the first place, and the quote in "it's" is escaped.
  EXPECT_EQ((CaseInsensitiveDict{{"a", "1"}, {"A", "2"}, {"b", "it's"}}).text(), "{'A': '2', 'b': 'it\\'s'}");
}

}  // namespace
}  // namespace kelm::rangepatch
