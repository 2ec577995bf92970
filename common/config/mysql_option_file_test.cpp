/*
 * Compares option_file_value() with a table of raw and written forms, then checks
 * option_file_escape() once by itself.
 */
#include "common/config/mysql_option_file.hpp"

#include <gtest/gtest.h>

namespace kelm::config {
namespace {

TEST(MysqlOptionFileTest, ValuesAreEscapedAndQuotedWhereNeeded) {
  const struct {
    std::string_view value;
    std::string_view written;
  } cases[] = {
      {"plain", "plain"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"tab\there\r", "tab\\there\\r"},
      {"has#hash", "\"has#hash\""},
      {" padded ", "\" padded \""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's", "\"it's\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(option_file_value(c.value), c.written) << c.value;
  }
  // Escaping alone adds no quotes: "#" and the double quote stay as they are and only the
  // backslash is doubled.
  EXPECT_EQ(option_file_escape("a\\b #\"c"), "a\\\\b #\"c");
}

}  // namespace
}  // namespace kelm::config
