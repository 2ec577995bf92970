/*
 * Builds package files from a small source tree and reads them back, checking member names,
 * versions, dependencies, progress and error texts. The fixture lays out a fresh tree for each of
 * its tests, and its `build` runs a new `KelmPackage` over that tree. A build may also write a
 * `control` file into the source tree, so later steps of a test depend on the builds before them.
 * The last test does without the fixture and packs its older archives by hand with the `cpio`
 * program.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "common/exceptions/errors.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/package/archive.hpp"
#include "common/package/kelm_package.hpp"
#include "common/system/process.hpp"

namespace kelm::package {
namespace {

namespace fs = std::filesystem;
using kelm::testing::read_file;
using kelm::testing::TempDir;
using kelm::testing::write_file;

// The dependency names a version but no condition, so a reader has to fill in "=". The format
// arguments follow the order of the text, not of the parameters: ("tool", "1.0", "2") reads back
// as version 1.0-2.
std::string control_toml(const std::string& id, const std::string& product_version, const std::string& package_version) {
  return fmt::format("[Package]\nversion = \"{}\"\ndepends = [{{ package = \"base\", version = \"1.0\" }}]\n\n"
                     "[Product]\ntype = \"localboot\"\nid = \"{}\"\nname = \"A tool\"\nversion = \"{}\"\n",
                     package_version, id, product_version);
}

// Takes its arguments in the same order as `control_toml`, so a test can make this form newer or
// older than the TOML one by changing `package_version` alone.
std::string control_legacy(const std::string& id, const std::string& product_version, const std::string& package_version) {
  return fmt::format("[Package]\nversion: {}\n\n[Product]\ntype: localboot\nid: {}\nname: A tool\nversion: {}\n",
                     package_version, id, product_version);
}

// The member names of a package file.
std::vector<std::string> members(const fs::path& package_file) {
  TempDir scratch;
  // Only the outer tar is unpacked, so the inner archives show up as plain files under their
  // member names.
  extract_archive(package_file, scratch.path());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(scratch.path())) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order; sorting lets the callers compare with literal lists.
  std::sort(names.begin(), names.end());
  return names;
}

using kelm::testing::error_of;

class PackageBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(source_ / "KELM");
    fs::create_directories(source_ / "CLIENT_DATA" / "files");
    fs::create_directories(source_ / "SERVER_DATA");
    write_file(source_ / "KELM" / "control.toml", control_toml("tool", "1.0", "2"));
    write_file(source_ / "KELM" / "setup.sh", "#!/bin/sh\n");
    write_file(source_ / "CLIENT_DATA" / "files" / "a.txt", "plain a");
    // The default exclusions drop this file, which leaves SERVER_DATA with nothing to pack
    // although the directory is not empty.
    write_file(source_ / "SERVER_DATA" / "Thumbs.db", "excluded only");
    fs::create_directories(out_);
  }
  // Takes the options by value, so setting the destination leaves the caller's object as it was
  // and tests can change and reuse it between builds.
  fs::path build(CreatePackageOptions options = {}) {
    options.destination = out_;
    return KelmPackage().create_package_archive(source_, options);
  }
  // Must stay ahead of the two paths below: members are initialised in declaration order, and both
  // paths are made from it.
  TempDir dir_;
  const fs::path source_ = dir_ / "tool";
  const fs::path out_ = dir_ / "out";
};

TEST_F(PackageBuild, BuildsAndReadsBack) {
  // The file name does not show the compression, so each round replaces the package of the one
  // before, which the default `overwrite` allows. From the second round on, `control` already lies
  // beside control.toml; both say 1.0-2, so it does not count as newer.
  for (const std::string compression : {"zstd", "gz", "bz2"}) {
    CreatePackageOptions options;
    options.compression = compression;
    const fs::path package_file = build(options);
    EXPECT_EQ(package_file, out_ / "tool_1.0-2.kelm");
    // SERVER_DATA holds only an excluded file: no archive.
    EXPECT_EQ(members(package_file),
              (std::vector<std::string>{"CLIENT_DATA.tar." + compression, "KELM.tar." + compression}));
    // Read straight from the source directory, as the reference for the values that come back out
    // of the package file.
    KelmPackage source;
    source.find_and_parse_control_file(source_ / "KELM");
    const KelmPackage read(package_file, dir_.path());
    ASSERT_TRUE(read.product);
    EXPECT_EQ(read.product->get("id"), types::Value("tool"));
    EXPECT_EQ(read.product->values(), source.product->values());
    EXPECT_EQ(read.package_dependencies, (std::vector<PackageDependency>{{"base", "1.0", "="}}));
    EXPECT_EQ(read.version(), "1.0-2");
  }
  // The older control file is written beside control.toml by default.
  EXPECT_TRUE(fs::exists(source_ / "KELM" / "control"));
}

TEST_F(PackageBuild, EmptyDataDirectoryStillGivesAnArchive) {
  // CLIENT_DATA itself stays, now empty, and is still packed, unlike SERVER_DATA, whose only file
  // is excluded.
  fs::remove_all(source_ / "CLIENT_DATA" / "files");
  EXPECT_EQ(members(build()), (std::vector<std::string>{"CLIENT_DATA.tar.zstd", "KELM.tar.zstd"}));
}

TEST_F(PackageBuild, CustomVariants) {
  fs::create_directories(source_ / "KELM.site1");
  // Package version 7 against the plain file's 2 makes each version check below tell which control
  // file was read.
  write_file(source_ / "KELM.site1" / "control.toml", control_toml("tool", "1.0", "7"));
  CreatePackageOptions options;
  options.custom_name = "site1";
  const fs::path package_file = build(options);
  EXPECT_EQ(package_file.filename(), "tool_1.0-7~site1.kelm");
  // CLIENT_DATA has no site1 variant, yet its plain directory is packed too, because `custom_only`
  // is off.
  EXPECT_EQ(members(package_file),
            (std::vector<std::string>{"CLIENT_DATA.tar.zstd", "KELM.site1.tar.zstd", "KELM.tar.zstd"}));

  // Unpacking: the custom control data wins, in one KELM folder or in folders of their own.
  const KelmPackage read(package_file);
  EXPECT_EQ(read.version(), "1.0-7");
  KelmPackage unpacked;
  unpacked.extract_package_archive(package_file, dir_ / "plain");
  EXPECT_EQ(unpacked.version(), "1.0-7");
  // Only the plain KELM holds setup.sh. Finding it together with version 1.0-7 shows that both
  // archives went into one folder and that the custom control.toml replaced the plain one.
  EXPECT_TRUE(fs::exists(dir_ / "plain" / "KELM" / "setup.sh"));
  EXPECT_FALSE(fs::exists(dir_ / "plain" / "KELM.site1"));
  ExtractPackageOptions separated;
  separated.custom_separated = true;
  unpacked.extract_package_archive(package_file, dir_ / "separated", separated);
  EXPECT_TRUE(fs::exists(dir_ / "separated" / "KELM.site1" / "control.toml"));
  EXPECT_TRUE(fs::exists(dir_ / "separated" / "CLIENT_DATA" / "files" / "a.txt"));

  // The same name again, now without the plain directories.
  options.custom_only = true;
  EXPECT_EQ(members(build(options)), (std::vector<std::string>{"KELM.site1.tar.zstd"}));

  options.custom_name = "missing";
  options.custom_only = false;
  // Only the start is compared, since the message goes on with the temporary path and the
  // directories found.
  EXPECT_THAT(error_of([&] { build(options); }), ::testing::StartsWith("No directories matching custom name 'missing'"));
}

TEST_F(PackageBuild, ControlFileChoice) {
  // Package version 3 against 2 in control.toml stops the build. Versions decide this, not file
  // times: the 1.0-1 file written next is the more recent on disk and is accepted.
  write_file(source_ / "KELM" / "control", control_legacy("tool", "1.0", "3"));
  EXPECT_EQ(error_of([&] { build(); }), "Control file is newer. Please update the control.toml file.");
  write_file(source_ / "KELM" / "control", control_legacy("tool", "1.0", "1"));
  build();
  // Rewritten from the TOML data.
  KelmPackage legacy;
  // A path without the ".toml" suffix is parsed as the older form, so this reads the file that the
  // build has just rewritten from 1.0-1 to 1.0-2.
  legacy.parse_control_file(source_ / "KELM" / "control");
  EXPECT_EQ(legacy.version(), "1.0-2");

  // Only the older form: read, and no TOML file made unless asked for.
  fs::remove(source_ / "KELM" / "control.toml");
  // The 2 comes from the `control` file that the build above rewrote; the text written by this
  // test said 1.
  EXPECT_EQ(build().filename(), "tool_1.0-2.kelm");
  EXPECT_FALSE(fs::exists(source_ / "KELM" / "control.toml"));
  fs::remove(source_ / "KELM" / "control");
  EXPECT_EQ(error_of([&] { build(); }), "No control file found.");
}

TEST_F(PackageBuild, OverwriteAndProgress) {
  // Keeps each report as a (completed, total) pair, so that the last one can be checked for
  // completeness.
  struct Recorder : ArchiveProgressListener {
    void progress_changed(const ArchiveProgress& progress) override {
      seen.emplace_back(progress.completed(), progress.total());
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  } recorder;
  CreatePackageOptions options;
  options.progress_listener = &recorder;
  const fs::path package_file = build(options);
  ASSERT_FALSE(recorder.seen.empty());
  EXPECT_EQ(recorder.seen.back().first, recorder.seen.back().second);
  options.overwrite = false;
  // The package of the first build still lies in the output directory, so the second build has to
  // refuse it by its full path.
  EXPECT_EQ(error_of([&] { build(options); }), "Package archive '" + package_file.string() + "' already exists.");
}

TEST_F(PackageBuild, NewProductIdRewritesTheControlFileRead) {
  const fs::path package_file = build();
  KelmPackage package;
  ExtractPackageOptions options;
  // Has capitals on purpose: normalising as a product id turns it into "other_tool".
  options.new_product_id = "Other_Tool";
  package.extract_package_archive(package_file, dir_ / "unpacked", options);
  EXPECT_EQ(package.product->get("id"), types::Value("other_tool"));
  KelmPackage reread;
  // Read again from disk by a second object, which shows that the new id reached the file and not
  // only `package`.
  reread.parse_control_file(dir_ / "unpacked" / "KELM" / "control.toml");
  EXPECT_EQ(reread.product->get("id"), types::Value("other_tool"));
}

TEST_F(PackageBuild, PackageDependenciesAsJson) {
  KelmPackage package;
  package.set_package_dependencies_from_json(R"([{"package": "base", "version": "1.0", "condition": null}])");
  // The null condition comes back as "=", because an entry with a version is completed while it is
  // read.
  EXPECT_EQ(package.get_package_dependencies_as_json(),
            R"([{"package": "base", "version": "1.0", "condition": "="}])");
}

// Older packages hold cpio archives.
TEST(OlderPackage, CpioArchivesAreRead) {
  TempDir dir;
  fs::create_directories(dir / "KELM");
  write_file(dir / "KELM" / "control", control_legacy("old", "2.0", "1"));
  // The byte \xff is not valid UTF-8. The changelog check below expects it to be dropped and the
  // rest of the line kept.
  write_file(dir / "KELM" / "changelog", "old (2.0-1)\n\xff * first\n");
  system::ProcessOptions cpio;
  cpio.args = {"cpio", "-o", "-H", "newc"};
  // Running inside KELM gives the members the bare names "control" and "changelog", without a
  // directory in front.
  cpio.cwd = (dir / "KELM").string();
  cpio.stdin_mode = system::Stdio::pipe;
  cpio.stdout_mode = system::Stdio::pipe;
  cpio.stderr_mode = system::Stdio::pipe;
  // In this mode cpio takes the names of the files to pack from its standard input, one per line,
  // and writes the archive to standard output.
  const system::ProcessOutput archive = system::Popen(cpio).communicate("control\nchangelog\n");
  ASSERT_EQ(archive.exit_code, 0) << archive.standard_error;
  write_file(dir / "KELM.cpio", archive.standard_output);
  create_archive(dir / "old_2.0-1.kelm",
                 {ArchiveFile(dir / "KELM.cpio", static_cast<std::int64_t>(archive.standard_output.size()), "/KELM.cpio")});
  const KelmPackage package(dir / "old_2.0-1.kelm");
  EXPECT_EQ(package.version(), "2.0-1");
  EXPECT_EQ(package.changelog, "old (2.0-1)\n * first\n");

  // A member whose name, without its archive endings, would lead out of the destination.
  create_archive(dir / "bad.kelm", {ArchiveFile(dir / "KELM.cpio", 10, "/...tar")});
  ExtractPackageOptions separated;
  separated.custom_separated = true;
  KelmPackage bad;
  // Taking ".tar" off "...tar" leaves "..", so the folder for this archive would be dest/inner/..,
  // which is dest itself.
  EXPECT_EQ(error_of([&] { bad.extract_package_archive(dir / "bad.kelm", dir / "dest" / "inner", separated); }),
            "Refused package archive member '...tar'");
  // This is where the control file would have landed had the member been unpacked.
  EXPECT_FALSE(fs::exists(dir / "dest" / "control"));

  // The only member is a bare control file instead of a KELM archive. The constructor reads the
  // control data at once, so it is the constructor that throws.
  create_archive(dir / "none.kelm", {ArchiveFile(dir / "KELM" / "control", 10, "/control")});
  EXPECT_THROW(KelmPackage(dir / "none.kelm"), std::exception);
}

}  // namespace
}  // namespace kelm::package
