/*
 * Tests reading and rewriting of zsync control files in a temporary directory. The first test
 * feeds handwritten files and compares the header, the checksum bytes and the rewritten file
 * exactly. The second takes one control file from zsyncmake and one from generate(), rewrites the
 * first, and has the zsync program rebuild the data file from both; it is skipped where the
 * programs are not installed.
 */
#include "legacy/util/zsync_file.hpp"

#include <gtest/gtest.h>

#include "common/testing/temp_dir.hpp"
#include "legacy/util/test_support.hpp"
#include "rangepatch/zsync_file.hpp"

namespace kelm::legacy::util {
namespace {

using kelm::testing::read_file;
using kelm::testing::TempDir;
using kelm::testing::write_file;
using testing::outside_program;
using testing::raised_text;

// Checksum bytes that hold line ends, an empty line, a colon and bytes that are no UTF-8.
const std::string kChecksums("\x00\n\n\xff\xfe:\r\n\x01", 9);

TEST(ZsyncFile, RewritesTheHeaderWithoutMtimeAndKeepsTheChecksums) {
  TempDir dir;
  // The input mixes CRLF and LF line ends, blanks around a key and its value, and a repeated URL.
  // The rewritten file shows them evened out: LF only, "Blocksize: 2048", and the last URL in the
  // place of the first.
  write_file(dir / "a.zsync", "zsync: 0.6.2\r\nFilename: a.bin\nMTime: Tue, 15 Dec 2026 10:00:00 +0000\n"
                              "  Blocksize :  2048  \nLength: 9\nURL: a.bin\nURL: b.bin\n\n" + kChecksums);
  ZsyncFile file(dir / "a.zsync");
  file.parse();
  EXPECT_EQ(file.header(), (std::vector<std::pair<std::string, std::string>>{{"zsync", "0.6.2"},
                                                                            {"Filename", "a.bin"},
                                                                            {"MTime", "Tue, 15 Dec 2026 10:00:00 +0000"},
                                                                            {"Blocksize", "2048"},
                                                                            {"Length", "9"},
                                                                            {"URL", "b.bin"}}));
  EXPECT_EQ(file.data(), kChecksums);
  file.generate();
  EXPECT_EQ(read_file(dir / "a.zsync"),
            "zsync: 0.6.2\nFilename: a.bin\nBlocksize: 2048\nLength: 9\nURL: b.bin\n\n" + kChecksums);

  // The bad line comes after two good ones, and parsed() must still be false once parse() has
  // raised.
  write_file(dir / "b.zsync", "zsync: 0.6.2\nmtime: x\nno colon here\n\n");
  ZsyncFile bad(dir / "b.zsync");
  EXPECT_EQ(raised_text([&] { bad.parse(); }), "Bad header line 'no colon here' in zsync file '" + dir / "b.zsync'");
  EXPECT_FALSE(bad.parsed());

  // Nothing wrote c.zsync before, so generate() starts without a file here and leaves just the
  // empty line that ends the header.
  ZsyncFile empty(dir / "c.zsync");
  empty.generate();
  EXPECT_EQ(read_file(dir / "c.zsync"), "\n");
}

// The rewritten control files, made by zsyncmake and by our own writer, still let zsync rebuild
// the data file from a local copy and verify it.
TEST(ZsyncFile, RewrittenControlFilesStillRebuildTheData) {
  const auto zsync = outside_program("zsync");
  const auto zsyncmake = outside_program("zsyncmake");
  if (!zsync || !zsyncmake) GTEST_SKIP() << "zsync or zsyncmake is not installed (package zsync)";
  TempDir dir;
  std::string data;
  // Fixed arithmetic gives the same text on each run; the largest product, 19999 * 7919 =
  // 158372081, fits an int.
  for (int i = 0; i < 20000; ++i) data += std::to_string(i * 7919 % 10007) + (i % 13 == 0 ? "\n" : " ");
  write_file(dir / "data.bin", data);
  system::execute({*zsyncmake, "-o", dir / "made.zsync", "-u", "data.bin", dir / "data.bin"});
  // Without an mtime line in zsyncmake's output, the check for its absence below would prove
  // nothing.
  ASSERT_NE(read_file(dir / "made.zsync").find("MTime: "), std::string::npos);

  ZsyncFile made(dir / "made.zsync");
  made.parse();
  made.generate();
  ZsyncFile ours(dir / "ours.zsync");
  ours.generate(dir / "data.bin");
  for (const char* control : {"made.zsync", "ours.zsync"}) {
    const std::string text = read_file(dir / control);
    EXPECT_EQ(text.find("MTime"), std::string::npos) << control;
    // The package subsystem's reader of control files reads the same header and checksums.
    const auto info = rangepatch::parse_zsync_file(text);
    EXPECT_EQ(info.length, data.size()) << control;
    EXPECT_FALSE(info.mtime) << control;
    EXPECT_EQ(info.block_info.size(), info.block_count()) << control;
    const std::string out = dir / (std::string(control) + ".out");
    // Any exit code is let through so that the check below can report it together with zsync's
    // error output.
    const auto result = system::execute({*zsync, "-q", "-i", dir / "data.bin", "-o", out, dir / control},
                                        system::AllowedExitCodes::any());
    EXPECT_EQ(result.exit_code, 0) << control << result.standard_error;
    EXPECT_EQ(read_file(out), data) << control;
  }
}

}  // namespace
}  // namespace kelm::legacy::util
