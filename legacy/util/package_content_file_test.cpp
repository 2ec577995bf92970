/*
 * Runs the content list both ways: a generated list is compared with digests from the md5sum
 * program and read back, and hand-written lines cover forms that generate() does not produce. The
 * error texts for bad lines and the parsed() flag are checked at the end.
 */
#include "legacy/util/package_content_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/logging/logger.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"
#include "legacy/util/test_support.hpp"
#include "legacy/util/text_encoding.hpp"

namespace kelm::legacy::util {
namespace {

using kelm::testing::LogCapture;
using kelm::testing::read_file;
using kelm::testing::TempDir;
using kelm::testing::write_file;
using testing::outside_program;
using testing::raised_text;

TEST(PackageContentFile, ListsDirectoriesFilesAndLinksWithTheirDigests) {
  TempDir dir;
  const std::string data = dir / "CLIENT_DATA";
  write_file(data + "/sub/it's.txt", "hello");
  write_file(data + "/a.bin", std::string(600000, 'x'));
  std::filesystem::create_directory_symlink("sub", data + "/link_dir");
  std::filesystem::create_symlink("a.bin", data + "/link_file");
  std::filesystem::create_symlink("nowhere", data + "/dangling");
  PackageContentFile file(dir / "product.files");
  file.setProductClientDataDir(data);
  file.setClientDataFiles({"sub", "sub/it's.txt", "a.bin", "link_dir", "link_file", "dangling", "missing"});
  LogCapture log("kelm.general");
  file.generate();
  // The dangling link and the missing path each log one error and get no line, which leaves the
  // five of seven entries counted below.
  EXPECT_EQ(log.at_least(logging::ERROR).size(), 2u);

  const auto md5sum = outside_program("md5sum");
  if (!md5sum) GTEST_SKIP() << "md5sum is not installed (package coreutils)";
  const auto digest = [&](const std::string& path) {
    // md5sum prints the 32 hex digits first and the file name after them.
    return system::execute({*md5sum, path}).standard_output.substr(0, 32);
  };
  // Links appear as "d" or "f" with the size and digest of their target, and the quote in the name
  // is escaped.
  EXPECT_EQ(read_file(dir / "product.files"),
            "d 'sub' 0 \n"
            "f 'sub/it\\'s.txt' 5 " + digest(data + "/sub/it's.txt") + "\n"
            "f 'a.bin' 600000 " + digest(data + "/a.bin") + "\n"
            "d 'link_dir' 0 \n"
            "f 'link_file' 600000 " + digest(data + "/a.bin") + "\n");

  // Read back: names with quotes come back as they were, directories with size 0.
  const auto entries = file.parse();
  EXPECT_EQ(entries.at("sub/it's.txt"), (PackageContentEntry{"f", 5, digest(data + "/sub/it's.txt"), ""}));
  EXPECT_EQ(entries.at("link_dir"), (PackageContentEntry{"d", 0, "", ""}));
  EXPECT_EQ(entries.size(), 5u);
}

TEST(PackageContentFile, ReadsEveryKindOfLine) {
  // The file need not exist, because parse() reads it only when it gets no lines.
  PackageContentFile file(std::string("/nonexistent/x.files"));
  const auto entries = file.parse(split_lines(
      "d 'dir' 0 \n"
      "f 'no digest' 12\n"
      "l 'link' 0 'it\\'s there'\n"
      "f 'twice' 1 aaaa\n"
      "f 'twice' 2 bbbb\n"
      "f 'unclosed\n"));
  EXPECT_EQ(entries.at("dir"), (PackageContentEntry{"d", 0, "", ""}));
  // A last field without a blank behind it is not read as a size, so "12" lands in the digest.
  EXPECT_EQ(entries.at("no digest"), (PackageContentEntry{"f", 0, "12", ""}));
  EXPECT_EQ(entries.at("link"), (PackageContentEntry{"l", 0, "", "it's there"}));
  EXPECT_EQ(entries.at("twice"), (PackageContentEntry{"f", 2, "bbbb", ""}));
  EXPECT_EQ(entries.at("unclosed"), (PackageContentEntry{"f", 0, "", ""}));
  EXPECT_EQ(raised_text([&] { file.parse({"f\n"}); }), "Bad content line 'f'");
  EXPECT_EQ(raised_text([&] { file.parse({"f 'a' x1 digest\n"}); }), "Bad size 'x1' in content line 'f 'a' x1 digest'");
  // The earlier successful parse no longer counts once a later one has raised.
  EXPECT_FALSE(file.parsed());
}

}  // namespace
}  // namespace kelm::legacy::util
