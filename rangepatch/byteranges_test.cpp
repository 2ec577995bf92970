/*
 * Checks the range value parser, the boundary lookup and the multipart parser, with exact error
 * texts. Parser output is gathered by a small handler that writes each part as one string, so a
 * whole body compares with a list of strings. The parser tests cover a body cut in two at every
 * position and bodies that are broken or too long.
 */
#include "rangepatch/byteranges.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/testing/error_of.hpp"

namespace kelm::rangepatch {
namespace {

using kelm::testing::error_of;

TEST(ParseContentRange, ValuesAndErrors) {
  const ContentRange range = parse_content_range("bytes 0-1023/4096");
  EXPECT_EQ(range.start, 0u);
  EXPECT_EQ(range.end, 1023u);
  EXPECT_EQ(range.complete_length, 4096u);
  EXPECT_EQ(parse_content_range("bytes 5-5/*").complete_length, std::nullopt);
  // Each row breaks one rule; the wrong unit is the one error without the "Failed to parse"
  // prefix.
  const struct {
    std::string value;
    std::string error;
  } cases[] = {
      {"items 0-1/2", "Invalid Content-Range unit items"},
      {"bytes", "Failed to parse Content-Range: no range"},
      {"bytes 10/20", "Failed to parse Content-Range: no '-' in '10'"},
      {"bytes a-1/2", "Failed to parse Content-Range: invalid number 'a'"},
      {"bytes 1-/2", "Failed to parse Content-Range: invalid number ''"},
      {"bytes 9-1/20", "Failed to parse Content-Range: range '9-1' ends before it starts"},
      {"bytes 0-1/x", "Failed to parse Content-Range: invalid number 'x'"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { parse_content_range(c.value); }), c.error) << c.value;
}

TEST(MultipartBoundary, FromContentType) {
  EXPECT_TRUE(is_multipart_byteranges("Multipart/Byteranges; boundary=x"));
  EXPECT_FALSE(is_multipart_byteranges("application/octet-stream"));
  EXPECT_EQ(multipart_boundary("multipart/byteranges; boundary=00000000001"), "00000000001");
  // The quotes are dropped but the blank inside them stays; the trailing blank and the charset
  // parameter must not matter.
  EXPECT_EQ(multipart_boundary("multipart/byteranges;charset=x; boundary=\"a b\" "), "a b");
  EXPECT_EQ(error_of([] { multipart_boundary("multipart/byteranges"); }), "No boundary found in Content-Type");
}

struct Collected : MultipartHandler {
  void part_headers(int part_number, const CaseInsensitiveDict& headers) override {
    const std::string* range = headers.find("content-range");
    // Starts an entry such as "0:bytes 10-14/100:", to which part_data appends the body; a part
    // without the header shows "-".
    parts.push_back(std::to_string(part_number) + ":" + (range != nullptr ? *range : "-") + ":");
  }
  void part_data(std::string_view data) override {
    ASSERT_FALSE(data.empty());
    parts.back() += data;
  }
  std::vector<std::string> parts;
};

// The first part's body holds "\r\n-", the start of a delimiter that does not go on, which must
// come out as data.
const std::string kBody =
    "\r\n--B\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 10-14/100\r\n\r\n"
    "ab\r\n-\r\n--B\r\nContent-Range: bytes 0-2/100\r\n\r\nxyz\r\n--B--\r\nepilogue";

TEST(MultipartParser, PartsAtEverySplitPoint) {
  const std::vector<std::string> expected{"0:bytes 10-14/100:ab\r\n-", "1:bytes 0-2/100:xyz"};
  // The first and last splits feed an empty piece before or after the whole body.
  for (std::size_t split = 0; split <= kBody.size(); ++split) {
    Collected handler;
    MultipartParser parser("B", handler);
    parser.feed(kBody.substr(0, split));
    parser.feed(kBody.substr(split));
    parser.finish();
    EXPECT_EQ(handler.parts, expected) << split;
  }
  // The first delimiter may come without a line break in front.
  Collected handler;
  MultipartParser parser("B", handler);
  parser.feed(kBody.substr(2));
  parser.finish();
  EXPECT_EQ(handler.parts, expected);
}

TEST(MultipartParser, BrokenBodies) {
  // The 70000-byte rows exceed the 65536-byte limit, so feed() fails before finish() is reached;
  // the others are refused by finish().
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "Failed to read multipart"},
      {"no delimiter at all", "Failed to read multipart"},
      {"--B\r\nContent-Range: bytes 0-1/2\r\n", "Failed to read multipart"},
      {"--B\r\nContent-Range: bytes 0-1/2\r\n\r\nab", "Failed to read data"},
      {"--B\r\n" + std::string(70000, 'h'), "Failed to read multipart"},
      {std::string(70000, 'x'), "Failed to read multipart"},
  };
  for (const auto& c : cases) {
    Collected handler;
    EXPECT_EQ(error_of([&] {
                MultipartParser parser("B", handler);
                parser.feed(c.body);
                parser.finish();
              }),
              c.error)
        << c.body.substr(0, 40);
  }
}

}  // namespace
}  // namespace kelm::rangepatch
