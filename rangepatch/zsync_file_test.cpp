/*
 * Checks the control file parser on small inputs written out by hand, with the exact error text
 * for each malformed one. Times are converted both ways, and the header writer must refuse a value
 * that would break its line structure.
 */
#include "rangepatch/zsync_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace kelm::rangepatch {
namespace {

// Lacks Length and the closing empty line, so a test can append further header lines.
const std::string kHeader = "zsync: 0.6.2\nFilename: a\nMTime: Tue, 15 Dec 2026 17:04:05 +0000\nBlocksize: 4\n";

TEST(ParseZsyncFile, ReadsHeaderAndBlocks) {
  // Two blocks of 2 + 3 checksum bytes make the explicit length of 10. The literals are split
  // because "\x02abc" would be read as one long hex escape.
  const std::string data = kHeader + "Length: 6\nHash-Lengths: 1,2,3\nURL: a\nX-Other: y\n\n" +
                           std::string("\x01\x02" "abc" "\x03\x04" "def", 10);
  const ZsyncFileInfo info = parse_zsync_file(data);
  EXPECT_EQ(info.filename, "a");
  EXPECT_EQ(info.mtime, parse_http_time("Tue, 15 Dec 2026 17:04:05 +0000"));
  ASSERT_EQ(info.block_info.size(), 2u);
  EXPECT_EQ(info.block_info[0].rsum, 0x0102u);
  EXPECT_EQ(info.block_info[1].offset, 4u);
  EXPECT_EQ(info.block_info[1].size, 2u);
  // Only 3 checksum bytes are stored, so the fourth must be the zero that BlockInfo starts with.
  EXPECT_EQ(std::string(info.block_info[1].checksum.begin(), info.block_info[1].checksum.begin() + 4),
            std::string("def\0", 4));
}

TEST(ParseZsyncFile, RefusesWhatIsNoControlFile) {
  const struct {
    std::string data;
    std::string error;
  } cases[] = {
      {"", "header not ended by an empty line"},
      {"zsync: 0.6.2\nBlocksize: 4\n", "header not ended by an empty line"},
      {"zsync 0.6.2\n\n", "header line without ':' 'zsync 0.6.2'"},
      {"Blocksize: 4\nLength: 0\n\n", "no zsync version line"},
      {"zsync: 1\nLength: 0\n\n", "Blocksize and Length are required"},
      {"zsync: 1\nBlocksize: 0\nLength: 0\n\n", "bad Blocksize 0"},
      {"zsync: 1\nBlocksize: x\nLength: 0\n\n", "bad Blocksize 'x'"},
      {"zsync: 1\nBlocksize: 4\nLength: -1\n\n", "bad Length '-1'"},
      {"zsync: 1\nBlocksize: 4\nLength: 0\nHash-Lengths: 1,5,16\n\n", "bad Hash-Lengths 1,5,16"},
      {"zsync: 1\nBlocksize: 4\nLength: 0\nHash-Lengths: 1,4\n\n", "bad Hash-Lengths '1,4'"},
      {"zsync: 1\nBlocksize: 4\nLength: 0\nSHA-1: 12\n\n", "bad SHA-1 '12'"},
      {"zsync: 1\nBlocksize: 4\nLength: 0\nMTime: yesterday\n\n", "bad MTime 'yesterday'"},
      // A length that claims more blocks than there are checksums allocates nothing.
      {"zsync: 1\nBlocksize: 1\nLength: 18446744073709551615\n\nxx",
       "18446744073709551615 block checksums announced, 2 bytes of checksums present"},
  };
  for (const auto& c : cases) {
    try {
      parse_zsync_file(c.data);
      // Reached only when the parser accepted the input.
      ADD_FAILURE() << c.data;
    } catch (const ZsyncFileError& error) {
      EXPECT_EQ(std::string(error.what()), "Invalid zsync control file: " + c.error);
    }
  }
}

TEST(HttpTime, RoundTrip) {
  EXPECT_EQ(format_http_time(0), "Thu, 01 Jan 1970 00:00:00 +0000");
  // The same instant as second 0, written in a zone one hour ahead.
  EXPECT_EQ(parse_http_time("Thu, 01 Jan 1970 01:00:00 +0100"), 0);
  EXPECT_EQ(parse_http_time(format_http_time(1797267845)), 1797267845);
  EXPECT_EQ(parse_http_time("Thu, 01 Foo 1970 00:00:00 +0000"), std::nullopt);
}

TEST(FormatZsyncHeader, RefusesLineBreaksInValues) {
  ZsyncFileInfo info;
  // Written unchecked, this name would read back as a Filename line followed by a SHA-1 line.
  info.filename = "a\nSHA-1: 0";
  EXPECT_THROW(format_zsync_header(info), ZsyncFileError);
}

}  // namespace
}  // namespace kelm::rangepatch
