/*
 * Tests reading, splitting and writing of text files through real files in a temporary directory.
 * Expected texts are spelled as UTF-8 bytes, so a wrong decoding shows up as different bytes. The
 * read tests compare both the returned lines and the stored ones, and the write tests read the raw
 * file back.
 */
#include "legacy/util/text_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "legacy/util/errors.hpp"
#include "legacy/util/test_support.hpp"
#include "legacy/util/text_encoding.hpp"

namespace kelm::legacy::util {
namespace {

using kelm::testing::read_file;
using kelm::testing::TempDir;
using kelm::testing::write_file;
using testing::raised_text;
using Lines = std::vector<std::string>;

// The bytes are a std::string because some cases hold NULs and need an explicit length.
struct DecodingCase {
  const char* name;
  std::string bytes;
  Lines lines;
};

TEST(TextFile, ReadsWithEncodingFallbacks) {
  // In the broken pair case the little-endian units are D83D and 0078; the second is no low
  // surrogate, so the four bytes are read as Latin-1, where D8 becomes C3 98.
  const DecodingCase cases[] = {
      {"utf-8", "a\xc3\xa4\nb", {"a\xc3\xa4\n", "b"}},
      {"utf-8 with byte-order mark kept", "\xef\xbb\xbfx\n", {"\xef\xbb\xbfx\n"}},
      {"utf-16 little-endian without mark", std::string("\xe4\0\n\0b\0", 6), {"\xc3\xa4\n", "b"}},
      {"utf-16 with little-endian mark", std::string("\xff\xfe\xe4\0", 4), {"\xc3\xa4"}},
      {"utf-16 with big-endian mark", std::string("\xfe\xff\0x\xd8\x3d\xde\x00", 8), {"x\xf0\x9f\x98\x80"}},
      {"odd length is latin-1", "\xe4x\xfc", {"\xc3\xa4x\xc3\xbc"}},
      {"broken surrogate pair is latin-1", std::string("\x3d\xd8x\0", 4), {std::string("=\xc3\x98x\0", 5)}},
      {"empty", "", {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // All cases reuse one path, so the trace tells which of them failed.
    SCOPED_TRACE(c.name);
    write_file(dir / "f", c.bytes);
    TextFile file(dir / "f");
    EXPECT_EQ(file.readlines(), c.lines);
    EXPECT_EQ(file.getLines(), c.lines);
  }
}

TEST(TextFile, SplitsAtEveryUnicodeLineBoundary) {
  EXPECT_EQ(split_lines("a\nb\rc\r\nd\ve\ff\x1cg\x1dh\x1ei\xc2\x85j\xe2\x80\xa8k\xe2\x80\xa9l"),
            (Lines{"a\n", "b\r", "c\r\n", "d\v", "e\f", "f\x1c", "g\x1d", "h\x1e", "i\xc2\x85", "j\xe2\x80\xa8",
                   "k\xe2\x80\xa9", "l"}));
  EXPECT_EQ(split_lines("\n\n"), (Lines{"\n", "\n"}));
  // U+2020 shares its first two bytes, E2 80, with the line separators and must not split.
  EXPECT_EQ(split_lines("\xe2\x80\xa0x"), (Lines{"\xe2\x80\xa0x"}));
}

TEST(TextFile, WritesLinesOnlyWhenOpen) {
  TempDir dir;
  TextFile file(dir / "f");
  EXPECT_EQ(raised_text([&] { file.write("x"); }), "File not opened");
  EXPECT_EQ(raised_text([&] { file.writelines({"x"}); }), "File not opened");
  file.open("w");
  file.writelines({"one", "tw\xc3\xb6"});
  file.close();
  EXPECT_EQ(read_file(dir / "f"), "one\ntw\xc3\xb6\n");
  // The stored lines have gained their "\n" too, since writelines appends to them in place.
  EXPECT_EQ(file.getLines(), (Lines{"one\n", "tw\xc3\xb6\n"}));
  EXPECT_THROW(TextFile(dir / "missing").readlines(), std::filesystem::filesystem_error);
}

TEST(TextFile, StreamsConvertTheirEncoding) {
  TempDir dir;
  TextFile file(dir / "f");
  file.open("w", "latin-1", "replace");
  file.write("\xc3\xa4\xe2\x82\xac");  // a-umlaut and the euro sign, which latin-1 lacks
  file.close();
  EXPECT_EQ(read_file(dir / "f"), "\xe4?");
  // Byte E4 is a-umlaut in both code pages, so the text reads back although the encoding named
  // differs.
  file.open("r", "windows-1250", "strict");
  EXPECT_EQ(file.read(), "\xc3\xa4?");
  file.close();
  file.open("w", "latin-1", "strict");
  EXPECT_THROW(file.write("\xe2\x82\xac"), exceptions::ValueError);
}

}  // namespace
}  // namespace kelm::legacy::util
