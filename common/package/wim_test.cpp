/*
 * Tests the reading of wimlib-imagex output in two ways. Recorded outputs from the testdata
 * folder, partly edited in memory, go straight to the parser and pin down values, precedence and
 * error texts. The last two tests run the installed program on a temporary folder, which also
 * covers the argument order, the pipe and the exit status.
 */
#include "common/package/wim.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/exceptions/errors.hpp"
#include "common/system/execute.hpp"
#include "common/testing/temp_dir.hpp"

namespace kelm::package {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_days;
using namespace std::chrono_literals;

// The source tree is taken from the environment if set, else from the path this file was compiled
// under. A recording that cannot be opened gives an empty string, which then shows up as a missing
// field in the parser rather than as a file error.
std::string recorded(const std::string& name) {
  const char* source = std::getenv("VOZARERID_SOURCE_DIR");
  const fs::path root = source != nullptr ? fs::path(source) / "common/package" : fs::path(__FILE__).parent_path();
  std::ifstream in(root / "testdata" / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Catches ValueError alone, so an exception of another type fails the test by itself. The text for
// success cannot equal an expected message.
std::string error_of(const std::string& output) {
  try {
    (void)parse_wim_info(output);
  } catch (const exceptions::ValueError& error) {
    return error.what();
  }
  return "<no error>";
}

// Any failure of the version call counts as not installed, whether the program is absent or does
// not run.
bool have_wimlib_imagex() {
  try {
    (void)system::execute({"wimlib-imagex", "--version"});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

TEST(WimInfoTest, ReadsTheFileAndWindowsImagesOfARecordedOutput) {
  const WIMInfo info = parse_wim_info(recorded("wim_info_install.txt"));
  EXPECT_EQ(info.guid, "3a1b");
  EXPECT_EQ(info.version, 68864);
  EXPECT_EQ(info.part_number, 1);
  EXPECT_EQ(info.total_parts, 1);
  EXPECT_EQ(info.image_count, 2);
  EXPECT_EQ(info.chunk_size, 0x8000);
  EXPECT_EQ(info.boot_index, 0);
  // This size is above 2147483647 and the image's total bytes are above 4294967295, so both need
  // the 64-bit fields.
  EXPECT_EQ(info.size, 3836233728);
  EXPECT_EQ(info.compression, "LZMS");
  ASSERT_EQ(info.images.size(), 2U);

  // The vector counts from 0 and the program from 1, so position 1 holds index 2.
  const WIMImageInfo& pro = info.images[1];
  EXPECT_EQ(pro.index, 2);
  EXPECT_EQ(pro.name, "Windows 10 Pro");
  EXPECT_EQ(pro.display_name, "Windows 10 Pro");
  EXPECT_EQ(pro.directory_count, 19680);
  EXPECT_EQ(pro.total_bytes, 15173329661);
  EXPECT_EQ(pro.hard_link_bytes, 6453000112);
  EXPECT_EQ(pro.creation_time, sys_days(2020y / 1 / 16) + 7h + 45min + 49s);
  EXPECT_EQ(pro.last_modification_time, sys_days(2020y / 1 / 16) + 8h + 1min + 12s);
  EXPECT_TRUE(pro.wimboot_compatible);
  EXPECT_FALSE(info.images[0].wimboot_compatible);
  ASSERT_TRUE(pro.windows_info);
  const WIMImageWindowsInfo& windows = *pro.windows_info;
  EXPECT_EQ(windows.architecture, "x86_64");
  EXPECT_EQ(windows.edition_id, "Professional");
  EXPECT_EQ(windows.product_name, "Microsoft® Windows® Operating System");
  EXPECT_THAT(windows.languages, ::testing::ElementsAre("en-US", "de-DE"));
  EXPECT_EQ(windows.default_language, "de-DE");
  EXPECT_EQ(windows.system_root, "WINDOWS");
  EXPECT_EQ(windows.major_version, 10);
  EXPECT_EQ(windows.minor_version, 0);
  EXPECT_EQ(windows.build, 19041);
  EXPECT_EQ(windows.service_pack_build, 1);
  EXPECT_EQ(windows.hal, "acpiapic");
  EXPECT_EQ(windows.product_suite, "Terminal Server");
}

TEST(WimInfoTest, ImagesWithoutWindowsFieldsHaveNoWindowsInformation) {
  const WIMInfo info = parse_wim_info(recorded("wim_info_boot.txt"));
  EXPECT_EQ(info.chunk_size, 32768);
  EXPECT_EQ(info.boot_index, 1);
  ASSERT_EQ(info.images.size(), 1U);
  EXPECT_FALSE(info.images[0].windows_info);
  EXPECT_EQ(info.images[0].hard_link_bytes, 0);
  // The optional must hold an empty string: an optional without a value does not equal "". A key
  // printed with nothing after it is thus kept apart from a key not printed.
  EXPECT_EQ(info.images[0].description, "");
  EXPECT_EQ(info.images[0].creation_time, sys_days(2026y / 12 / 2) + 16h + 29min + 50s);
}

TEST(WimInfoTest, LaterLinesReplaceEarlierOnesAndUnknownKeysAreIgnored) {
  std::string output = recorded("wim_info_boot.txt");
  // These lines land after the image's index, so they belong to the image: the name replaces the
  // earlier one, while the GUID is no longer a file key there.
  output += "GUID: 0xffff\nName: Renamed\nFlags: whatever\nno colon here\n";
  const WIMInfo info = parse_wim_info(output);
  // File keys after the first image are ignored.
  EXPECT_EQ(info.guid, "9c0cbd5ff3a3a84aa9b7c16c4a5e0b3e");
  EXPECT_EQ(info.images[0].name, "Renamed");
}

TEST(WimInfoTest, RefusesMissingFieldsAndMalformedValues) {
  const std::string install = recorded("wim_info_install.txt");
  // Removes the first match and its newline. The text must match the recording to the blank; if it
  // does not, find() gives npos and erase() throws, so an outdated case cannot pass unnoticed.
  // replace() below behaves the same.
  const auto without = [&](const std::string& line) {
    std::string text = install;
    text.erase(text.find(line), line.size() + 1);
    return text;
  };
  const auto replaced = [&](const std::string& line, const std::string& by) {
    std::string text = install;
    text.replace(text.find(line), line.size(), by);
    return text;
  };
  // Each case spoils one line of an otherwise good recording, so the message can only come from
  // that line. Missing image fields name their image, while malformed values name just the key.
  const struct {
    std::string output;
    std::string error;
  } cases[] = {
      {without("System Root:            WINDOWS"), "Missing field 'system_root' in WIM information of image 1"},
      {without("GUID:           0x3a1b"), "Missing field 'guid' in WIM information"},
      {without("Name:                   Windows 10 Pro"), "Missing field 'name' in WIM information of image 2"},
      {replaced("Index:                  2", "Index: two"), "Invalid value 'two' of 'index' in WIM information"},
      {replaced("Part Number:    1/1", "Part Number: 1"), "Invalid value '1' of 'part_number' in WIM information"},
      {replaced("Build:                  19041", "Build: 19041a"),
       "Invalid value '19041a' of 'build' in WIM information"},
      {replaced("Creation Time:          Thu Jan 16 07:40:02 2020 UTC", "Creation Time: 2020-01-16 07:40:02"),
       "Invalid value '2020-01-16 07:40:02' of 'creation_time' in WIM information"},
      {replaced("Creation Time:          Thu Jan 16 07:40:02 2020 UTC", "Creation Time: Thu Jan 32 07:40:02 2020 UTC"),
       "Invalid value 'Thu Jan 32 07:40:02 2020 UTC' of 'creation_time' in WIM information"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.output), c.error) << c.output;
}

TEST(WimInfoTest, CapturesFoldersAndReadsTheImagesOfTheRealProgram) {
  // A missing program fails the test instead of skipping it, so a machine without it cannot look
  // like a pass. FAIL also leaves the test function.
  if (!have_wimlib_imagex()) FAIL() << "wimlib-imagex is not installed (scripts/install-deps installs wimtools)";
  kelm::testing::TempDir dir;
  fs::create_directories(dir.path() / "source/sub");
  kelm::testing::write_file(dir.path() + "/source/sub/file.txt", "content");
  const fs::path wim = dir.path() / "test.wim";
  // The flags stay at their defaults: no boot mark, links kept as links, Unix data stored.
  wim_capture(dir.path() / "source", wim, "First image", "The first one");
  const WIMInfo info = wim_info(wim);
  EXPECT_EQ(info.image_count, 1);
  EXPECT_EQ(info.part_number, 1);
  EXPECT_EQ(info.total_parts, 1);
  EXPECT_FALSE(info.guid.empty());
  EXPECT_EQ(info.guid.find("0x"), std::string::npos);
  EXPECT_GT(info.size, 0);
  ASSERT_EQ(info.images.size(), 1U);
  EXPECT_EQ(info.images[0].index, 1);
  EXPECT_EQ(info.images[0].name, "First image");
  EXPECT_EQ(info.images[0].description, "The first one");
  EXPECT_EQ(info.images[0].file_count, 1);
  // "content" is seven bytes, and the folder holds no other file.
  EXPECT_EQ(info.images[0].total_bytes, 7);
  // The capture time is not known beforehand, so only a lower bound is checked.
  EXPECT_GT(info.images[0].creation_time, sys_days(2020y / 1 / 1));
  EXPECT_FALSE(info.images[0].windows_info);

  // Capturing again makes a new file; a description alone goes with an empty name.
  wim_capture(dir.path() / "source", wim, std::nullopt, "Only a description", true, true, false);
  const WIMInfo second = wim_info(wim);
  // One image, not two, shows that the first capture was replaced. The new GUID below confirms it.
  ASSERT_EQ(second.images.size(), 1U);
  EXPECT_EQ(second.images[0].description, "Only a description");
  // Comes from the boot flag: the only image, number 1, is marked bootable.
  EXPECT_EQ(second.boot_index, 1);
  EXPECT_NE(second.guid, info.guid);
}

TEST(WimInfoTest, AFailingRunReportsTheProgramsCodeAndOutput) {
  if (!have_wimlib_imagex()) FAIL() << "wimlib-imagex is not installed (scripts/install-deps installs wimtools)";
  kelm::testing::TempDir dir;
  try {
    (void)wim_info(dir.path() / "missing.wim");
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    // The status and the fixed words are compared exactly. The program's own text may vary, so it
    // only has to mention the file, which shows that its output reached the message.
    EXPECT_THAT(error.what(), ::testing::StartsWith("Failed to execute wimlib-imagex: 47 - "));
    EXPECT_THAT(error.what(), ::testing::HasSubstr("missing.wim"));
  }
}

}  // namespace
}  // namespace kelm::package
