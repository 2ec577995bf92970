/*
 * Checks the local-file patcher and patch_file on small files in a temporary directory. A
 * FilePatcher reading the file "remote" plays the remote patcher, so the tests need no network.
 * The listener types at the top record or disturb progress reports, and the fixture supplies three
 * files with instructions that draw on each of them.
 */
#include "rangepatch/patcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/testing/temp_dir.hpp"
#include "common/testing/log_capture.hpp"
#include "rangepatch/test_files_testing.hpp"

namespace kelm::rangepatch {
namespace {

namespace fs = std::filesystem;
using kelm::testing::TempDir;
using testing::read_file;
using testing::write_file;

struct Recorder : ProgressListener {
  void progress_changed(Patcher&, std::uint64_t position, std::uint64_t total, std::uint64_t) override {
    positions.push_back(position);
    totals.push_back(total);
  }
  std::vector<std::uint64_t> positions;
  std::vector<std::uint64_t> totals;
};

struct Failing : ProgressListener {
  void progress_changed(Patcher&, std::uint64_t, std::uint64_t, std::uint64_t) override {
    throw std::runtime_error("listener broke");
  }
};

TEST(FilePatcher, CopiesEachSourceRangeToEveryInstruction) {
  TempDir dir;
  const std::string source = testing::random_bytes(200000, 1);
  write_file(dir / "source", source);
  TargetFile target(dir / "target");
  // The fields are source, source offset, target offset and size. The first and third share source
  // bytes 100 to 70099 and fill target bytes 0 to 69999 and 70010 to 140009.
  FilePatcher patcher({{0, 100, 0, 70000}, {0, 0, 70000, 10}, {0, 100, 70010, 70000}}, target, dir / "source");
  Recorder recorder;
  Failing failing;
  kelm::testing::LogCapture logs;
  // Registered first, so the recorder gets its calls only if the reporting loop survives the
  // exception.
  patcher.register_progress_listener(&failing);
  patcher.register_progress_listener(&recorder);
  // The second registration must be ignored, or each position below would appear twice.
  patcher.register_progress_listener(&recorder);
  patcher.run();
  target.close();
  EXPECT_EQ(read_file(dir / "target"), source.substr(100, 70000) + source.substr(0, 10) + source.substr(100, 70000));
  // The shared range is read once: 65536 + 4464 bytes, then the 10 bytes.
  EXPECT_EQ(recorder.positions, (std::vector<std::uint64_t>{65536, 70000, 70010}));
  EXPECT_EQ(recorder.totals.back(), 140010u);
  EXPECT_TRUE(logs.contains(logging::WARNING, "Progress listener failed: listener broke"));
}

TEST(FilePatcher, ShortSourceAndAbort) {
  TempDir dir;
  write_file(dir / "source", "0123456789");
  TargetFile target(dir / "target");
  // Asks for 10 bytes from offset 5 of a 10-byte file, so the read stops after 5; the message
  // gives the last byte inclusively, 14.
  FilePatcher short_read({{0, 5, 0, 10}}, target, dir / "source");
  try {
    short_read.run();
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to read bytes 5-14 from " + (dir / "source").string());
  }
  FilePatcher aborted({{0, 0, 0, 10}}, target, dir / "source");
  // Set before run(), the flag is seen before the first range is read.
  aborted.abort();
  EXPECT_THROW(
      {
        try {
          aborted.run();
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "Aborted");
          // Rethrown so that EXPECT_THROW sees it after the text has been checked.
          throw;
        }
      },
      std::runtime_error);
}

PatcherFactory from_file(const fs::path& remote) {
  // The path is captured by value, so the factory does not depend on the caller's argument staying
  // alive.
  return [remote](std::vector<PatchInstruction> instructions, TargetFile& target) {
    return std::make_unique<FilePatcher>(std::move(instructions), target, remote);
  };
}

// googletest builds a new fixture for each test, so files changed or deleted by one test are back
// for the next.
class PatchFile : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "old", "hello old world");
    write_file(dir_ / "other", "XYZ");
    write_file(dir_ / "remote", "hello new world");
  }
  // "hello " and " world" from old, "new" from the remote copy.
  const std::vector<PatchInstruction> instructions_{
      {0, 0, 0, 6}, {SOURCE_REMOTE, 6, 6, 3}, {0, 9, 9, 6}, {1, 0, 15, 3}};
  TempDir dir_;
};

TEST_F(PatchFile, ReplacesTheFirstInputAndDeletesTheOthers) {
  const std::string digest = patch_file({dir_ / "old", dir_ / "other"}, instructions_, from_file(dir_ / "remote"));
  EXPECT_EQ(read_file(dir_ / "old"), "hello new worldXYZ");
  EXPECT_EQ(digest.size(), 20u);
  EXPECT_FALSE(fs::exists(dir_ / "other"));
  // Leaves old and remote: other was deleted and the temporary file was renamed.
  EXPECT_THAT(std::vector<fs::path>(fs::directory_iterator(dir_.path()), {}), ::testing::SizeIs(2));
}

TEST_F(PatchFile, DigestChoiceAndKeptInputs) {
  PatchFileOptions options;
  options.output_file = dir_ / "out";
  options.delete_files = false;
  options.return_hash = std::nullopt;
  EXPECT_EQ(patch_file({dir_ / "old", dir_ / "other"}, instructions_, from_file(dir_ / "remote"), options), "");
  options.return_hash = "sha256";
  // The second run works because the first kept its inputs; it replaces the existing out.
  EXPECT_EQ(patch_file({dir_ / "old", dir_ / "other"}, instructions_, from_file(dir_ / "remote"), options).size(), 32u);
  EXPECT_EQ(read_file(dir_ / "out"), "hello new worldXYZ");
  EXPECT_TRUE(fs::exists(dir_ / "old"));
  EXPECT_TRUE(fs::exists(dir_ / "other"));
}

TEST_F(PatchFile, FailuresLeaveOutputAndInputs) {
  // A failing patcher leaves its temporary file behind and touches nothing else.
  const PatcherFactory failing = [](std::vector<PatchInstruction>, TargetFile&) -> std::unique_ptr<Patcher> {
    throw std::runtime_error("remote gone");
  };
  EXPECT_THROW(patch_file({dir_ / "old", dir_ / "other"}, instructions_, failing), std::runtime_error);
  EXPECT_EQ(read_file(dir_ / "old"), "hello old world");
  EXPECT_TRUE(fs::exists(dir_ / "other"));
  // These are old, other, remote and the temporary file, which was created before the factory was
  // called.
  EXPECT_THAT(std::vector<fs::path>(fs::directory_iterator(dir_.path()), {}), ::testing::SizeIs(4));
  // A result whose SHA-1 is not the expected one never replaces the output.
  PatchFileOptions options;
  options.expected_sha1 = std::string(40, '0');
  EXPECT_THROW(patch_file({dir_ / "old", dir_ / "other"}, instructions_, from_file(dir_ / "remote"), options),
               std::runtime_error);
  EXPECT_EQ(read_file(dir_ / "old"), "hello old world");
  EXPECT_TRUE(fs::exists(dir_ / "other"));
}

}  // namespace
}  // namespace kelm::rangepatch
