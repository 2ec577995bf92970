/*
 * Checks the parts of `KelmPackage` that need no package file: composing and splitting file names,
 * refusing to write a control file without a product, and choosing the source directories. The
 * name and control file tests run tables of cases, while the directory tests create empty
 * directories, as `get_dirs` goes by their names. Error texts are compared in full, so a change of
 * wording has to be made here too.
 */
#include "common/package/kelm_package.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/exceptions/errors.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/temp_dir.hpp"

namespace kelm::package {
namespace {

namespace fs = std::filesystem;
using kelm::testing::TempDir;

TEST(PackageFileName, NameRuleAndRefusals) {
  EXPECT_EQ(package_archive_name("tool", "1.0", "3"), "tool_1.0-3.kelm");
  EXPECT_EQ(package_archive_name("tool", "1.0", "3", "site1"), "tool_1.0-3~site1.kelm");
  // An empty `expected` marks a name that must be refused. "my_tool_2.1-1.kelm" is split at its
  // last "_", which keeps "my_tool" whole, while "tool_1.0-3-4.kelm" fails for the second "-" in
  // its versions.
  const struct {
    std::string file;
    PackageFileName expected;
  } cases[] = {
      {"tool_1.0-3.kelm", {"tool", "1.0", "3"}},
      {"my_tool_2.1-1.kelm", {"my_tool", "2.1", "1"}},
      {"/var/lib/kelm/repository/tool_1.0-2~site1.kelm", {"tool", "1.0", "2~site1"}},
      {"tool_1.0-3", {}},  // without a suffix, ".0-3" is taken for one
      {"tool_1.0.kelm", {}},
      {"tool-1.0-3.kelm", {}},
      {"_1.0-3.kelm", {}},
      {"tool_1.0-3-4.kelm", {}},
  };
  for (const auto& c : cases) {
    if (c.expected.id.empty()) {
      try {
        package_data_from_archive(c.file);
        // Reached only when nothing was thrown; an exception of another type leaves the loop and
        // fails the test as well.
        ADD_FAILURE() << c.file;
      } catch (const exceptions::ValueError& error) {
        // The message names the file with its suffix but without its directory.
        EXPECT_EQ(error.what(), "Invalid package file name '" + fs::path(c.file).filename().string() + "'");
      }
    } else {
      EXPECT_EQ(package_data_from_archive(c.file), c.expected) << c.file;
    }
  }
}

// Without a product nothing is written, whichever way the older control file is asked for.
TEST(PackageControlFile, OlderFileNeedsAProduct) {
  TempDir dir;
  // Built without a package file, so `product` is still null.
  const KelmPackage package;
  const struct {
    const char* call;
    std::function<void()> generate;
  } cases[] = {
      {"generate_control_file_legacy", [&] { package.generate_control_file_legacy(dir / "control"); }},
      {"generate_control_file", [&] { package.generate_control_file(dir / "control"); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kelm::testing::error_of<exceptions::ValueError>(c.generate),
              "Product information is missing. Cannot generate control file.")
        << c.call;
    // The file must not even exist empty, so the product has to be checked before the file is
    // opened. The path has no ".toml" suffix, which leads `generate_control_file` to the older
    // form too.
    EXPECT_FALSE(fs::exists(dir / "control")) << c.call;
  }
}

class GetDirs : public ::testing::Test {
 protected:
  void make(std::initializer_list<const char*> names) {
    for (const char* name : names) fs::create_directories(dir_ / name);
  }
  // Returns an empty string when nothing is thrown, so an unexpected success shows up as a
  // mismatch with the expected text.
  std::string error_of(const std::optional<std::string>& custom_name, bool custom_only = false) {
    try {
      get_dirs(dir_.path(), custom_name, custom_only);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }
  TempDir dir_;
};

TEST_F(GetDirs, KindsInOrderCustomFirst) {
  make({"KELM", "KELM.site1", "CLIENT_DATA", "SERVER_DATA.site1", "CLIENT_DATA.other"});
  const auto p = [&](const char* name) { return dir_ / name; };
  // Without a custom name the ".site1" and ".other" directories are passed over, which leaves
  // SERVER_DATA out altogether.
  EXPECT_EQ(get_dirs(dir_.path()), (PackageDirs{{"KELM", {p("KELM")}}, {"CLIENT_DATA", {p("CLIENT_DATA")}}}));
  // SERVER_DATA comes before CLIENT_DATA here: the custom directories are found first, and
  // CLIENT_DATA has only a plain one for site1.
  EXPECT_EQ(get_dirs(dir_.path(), "site1"), (PackageDirs{{"KELM", {p("KELM.site1"), p("KELM")}},
                                                          {"SERVER_DATA", {p("SERVER_DATA.site1")}},
                                                          {"CLIENT_DATA", {p("CLIENT_DATA")}}}));
  EXPECT_EQ(get_dirs(dir_.path(), "site1", true),
            (PackageDirs{{"KELM", {p("KELM.site1")}}, {"SERVER_DATA", {p("SERVER_DATA.site1")}}}));
  // Custom data without custom control files: the plain KELM.
  EXPECT_EQ(get_dirs(dir_.path(), "other", true),
            (PackageDirs{{"CLIENT_DATA", {p("CLIENT_DATA.other")}}, {"KELM", {p("KELM")}}}));
}

TEST_F(GetDirs, Refusals) {
  make({"KELM", "CLIENT_DATA"});
  // Refused although both directories here would be valid without the flag.
  EXPECT_EQ(error_of(std::nullopt, true), "custom_only requires custom_name to be set.");
  EXPECT_EQ(error_of("site1"), "No directories matching custom name 'site1' found in '" + dir_.path().string() +
                                   "', available directories: ['KELM', 'CLIENT_DATA']");
  fs::remove(dir_ / "KELM");
  EXPECT_EQ(error_of(std::nullopt),
            "KELM directory not found in '" + dir_.path().string() + "', available directories: ['CLIENT_DATA']");
  make({"CLIENT_DATA.site1"});
  // CLIENT_DATA.site1 now matches the name, so the search gets past the "No directories matching"
  // error and fails for want of a KELM directory, naming both forms it would accept.
  EXPECT_EQ(error_of("site1"), "KELM.site1 and KELM directory not found in '" + dir_.path().string() +
                                   "', available directories: ['CLIENT_DATA.site1', 'CLIENT_DATA']");
}

}  // namespace
}  // namespace kelm::package
