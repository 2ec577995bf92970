#include "common/utils/placeholders.hpp"

#include <gtest/gtest.h>

namespace kelm::utils {
namespace {

TEST(ReplacePlaceholders, EntriesInOrder) {
  struct Case {
    const char* text;
    Placeholders placeholders;
    const char* expected;
  } cases[] = {
      {"a", {{"a", "b"}, {"b", "c"}}, "c"},
      {"a", {{"b", "c"}, {"a", "b"}}, "b"},
      {"%host% at %port%", {{"%host%", "server"}, {"%port%", "4447"}}, "server at 4447"},
      {"%a% %b%", {{"%a%", "%b%"}, {"%b%", "x"}}, "x x"},
      {"%a% %b%", {{"%b%", "x"}, {"%a%", "%b%"}}, "%b% x"},
      {"a.c abc", {{".", "!"}}, "a!c abc"},
      {"aaa", {{"aa", "b"}}, "ba"},
      {"xyx", {{"x", ""}}, "y"},
      {"text", {}, "text"},
      {"", {{"a", "b"}}, ""},
      {"ab", {{"", "-"}}, "-a-b-"},
      {"\xc3\xa4", {{"", "-"}}, "-\xc3\xa4-"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_placeholders(c.text, c.placeholders), c.expected) << c.text;
}

}  // namespace
}  // namespace kelm::utils
