/*
 * Checks the WIM reader at three levels: the parser on fixed lines, the whole path on a real WIM
 * file, and the error texts. The middle test captures and appends images with wimlib, so it needs
 * wimlib-imagex on the machine. The others do not need the program to be installed.
 */
#include "legacy/tools/wim.hpp"

#include <gtest/gtest.h>

#include "common/package/wim.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "legacy/system/posix/posix.hpp"

namespace kelm::legacy::tools {
namespace {

using types::List;
using types::Map;
using types::Value;

system::System posix_layer() { return system::System("posix", system::posix_operations(), system::posix_hooks()); }

// The lines form four blocks. The header has no name and the last block lacks its closing empty
// line, so two images remain.
TEST(WimTest, BlocksWithNamesBecomeImagesAndTheHeaderIsDropped) {
  const std::vector<std::string> lines = {
      "WIM Information:",
      "----------------",
      "Path:           /srv/install.wim",
      "Image Count:    2",
      "",
      "Available Images:",
      "-----------------",
      "Index:                  1",
      "Name:                   Windows 10 Pro",
      "Description:            a: b",
      "Languages:              de-DE en-US",
      "Default Language:       de-DE",
      "",
      "Index:                  2",
      "Name:                   Windows 10 Home",
      "Languages:              en-US,de-DE,",
      "name:                   Windows 10 Home N",
      "",
      "",
      "Index: 3",
      "Name: not ended by an empty line",
  };
  const std::vector<Map> images = read_image_information(lines);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].at("name"), Value("Windows 10 Pro"));
  // The second colon of the line belongs to the value.
  EXPECT_EQ(images[0].at("description"), Value("a: b"));
  EXPECT_EQ(images[0].at("default language"), Value("de-DE"));
  EXPECT_EQ(images[0].at("languages"), Value(List{"de-DE", "en-US"}));
  // The comma-separated form gives the same set; a repeated key replaces the value.
  EXPECT_EQ(images[1].at("languages"), images[0].at("languages"));
  // The second block has "Name" and then "name"; both lower to the same key, so the later value
  // stands.
  EXPECT_EQ(images[1].at("name"), Value("Windows 10 Home N"));
  // The line without a colon leaves the map empty, so the first empty line ends nothing; the
  // "Index" block is then dropped for want of a name.
  EXPECT_TRUE(read_image_information({"no colon here", "", "Index: 1", ""}).empty());
}

// Builds a WIM with two images from one small tree, then reads it back both as maps and as
// WimImage records.
TEST(WimTest, ReadsTheImagesOfCapturedFiles) {
  const testing::TempDir dir;
  testing::write_file(dir.path() / "tree" / "file.txt", "content");
  const std::string wim = (dir.path() / "images.wim").string();
  package::wim_capture(dir.path() / "tree", wim, "First image", std::nullopt);
  const system::System layer = posix_layer();
  system::ExecuteOptions append;
  append.shell = false;
  const std::string tree = (dir.path() / "tree").string();
  // The colon in the second name checks, on real program output, that a value is cut from its key
  // at the first colon only.
  layer.execute(std::vector<std::string>{"wimlib-imagex", "append", tree, wim, "Second: image", "described"}, append);

  const std::vector<Map> information = getImageInformation(layer, wim);
  ASSERT_EQ(information.size(), 2u);
  EXPECT_EQ(information[1].at("description"), Value("described"));

  const std::vector<WimImage> images = parseWIM(layer, wim);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].name, "First image");
  EXPECT_EQ(images[1].name, "Second: image");
  // A captured tree with a single text file carries no language data, so the optional keys are
  // absent and the fields keep their defaults.
  EXPECT_TRUE(images[0].languages.empty());
  EXPECT_FALSE(images[0].default_language.has_value());
}

// Each failure is provoked by its own setup, since the file check runs before the program lookup
// and would otherwise hide it.
TEST(WimTest, MissingFilesAndProgramsFailWithTheirTexts) {
  const testing::TempDir dir;
  const system::System layer = posix_layer();
  const std::string missing = (dir.path() / "missing.wim").string();
  EXPECT_EQ(testing::error_of([&] { getImageInformation(layer, missing); }), "File '" + missing + "' not found!");

  // The file only has to exist: the lookup fails before its contents are read, so an empty one is
  // enough.
  testing::write_file(dir.path() / "empty.wim", "");
  // PATH now names just the temporary directory, which holds no wimlib-imagex, so the lookup fails
  // even on machines that have the program.
  const testing::ScopedEnv path("PATH", dir.path().string());
  EXPECT_EQ(testing::error_of([&] { parseWIM(layer, (dir.path() / "empty.wim").string()); }),
            "Unable to find 'wimlib-imagex': Command 'wimlib-imagex' not found in PATH");
}

}  // namespace
}  // namespace kelm::legacy::tools
