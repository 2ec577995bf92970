#include "legacy/util/config_file.hpp"

#include <gtest/gtest.h>

#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"

namespace kelm::legacy::util {
namespace {

using kelm::testing::TempDir;
using kelm::testing::write_file;
using Lines = std::vector<std::string>;

struct CommentCase {
  std::string line;
  std::string content;
};

TEST(ConfigFile, CutsCommentsOutsideQuotesAndEscapes) {
  const CommentCase cases[] = {
      {"key = 'a#b' # c", "key = 'a#b' "},
      {"a\\#b # c", "a\\#b "},
      {"x = 'a;b' ; note", "x = 'a;b' "},
      {"path = c:\\dir\\;x", "path = c:\\dir\\;x"},
      {"x = \"a;b\" ; note", "x = \"a;b\" "},
      {"x = 'unclosed ; rest", "x = 'unclosed ; rest"},
      {"x = 1 # a ; b", "x = 1 "},
      {"x = 'q\"' ; c", "x = 'q\"' ; c"},  // an odd count of double quotes keeps the line whole
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConfigFile::cut_comment(c.line, {";", "#"}), c.content) << c.line;
  }
}

TEST(ConfigFile, ParseDropsBlankAndCommentLines) {
  TempDir dir;
  ConfigFile file(dir / "unused");
  EXPECT_FALSE(file.parsed());
  EXPECT_EQ(file.parse({"  a = 1 ; c\n", "\n", "  # comment\n", " ;x\n", "b\t\n", "'#' # d\n"}),
            (Lines{"a = 1 ", "b", "'#' "}));
  EXPECT_TRUE(file.parsed());
  EXPECT_EQ(file.getLines().size(), 6u);

  ConfigFile unstripped(dir / "unused", 2000, {"#"}, false);
  EXPECT_EQ(unstripped.parse({"  a ; b  \n", "  # x\n"}), (Lines{"  a ; b"}));
}

TEST(ConfigFile, ParseWithoutLinesReadsTheFile) {
  TempDir dir;
  write_file(dir / "f", "one\n# two\nthree ; four\n");
  ConfigFile file(dir / "f");
  EXPECT_EQ(file.parse({}), (Lines{"one", "three "}));
}

}  // namespace
}  // namespace kelm::legacy::util
