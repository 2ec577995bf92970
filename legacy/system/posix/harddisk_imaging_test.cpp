/*
 * Checks how a Harddisk creates file systems, saves and restores images, shreds and fills, using
 * ordinary files in a temporary directory. SetUp writes a partition table into the disk image and
 * lays zero-filled files beside it under the node names, so real tools can work on them; modprobe,
 * partprobe and dd_rescue are stubs. The imaging tests keep a copy of a partition, wipe it,
 * restore it and compare bytes. A Recorder attached to the progress subject collects the reported
 * messages and states for the checks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/exceptions/errors.hpp"
#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "common/testing/stub_system.hpp"
#include "legacy/system/posix/harddisk.hpp"
#include "legacy/system/posix/posix.hpp"
#include "legacy/system/select/select.hpp"
#include "legacy/util/subjects.hpp"

namespace kelm::legacy::system {
namespace {

using ::testing::ElementsAre;
using types::Map;

bool installed(const char* program) {
  return kelm::system::find_program(program, ::getenv("PATH") ? ::getenv("PATH") : "").has_value();
}

std::string run_tool(const std::vector<std::string>& args) { return kelm::system::execute(args).standard_output; }

// Records the states and messages of a progress subject.
class Recorder : public util::ProgressObserver {
 public:
  std::vector<std::int64_t> states;
  std::vector<std::string> messages;
  void progressChanged(util::ProgressSubject&, std::int64_t state, double, double, std::int64_t, std::int64_t) override {
    states.push_back(state);
  }
  void messageChanged(util::MessageSubject&, const std::string& message) override { messages.push_back(message); }
};

// A 64 MiB disk image with two partitions whose nodes are image files of the partitions' sizes.
class ImagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing sfdisk fails the test, while the other tools merely skip it. Both macros return
    // from SetUp, and GoogleTest then does not run the test body.
    if (!installed("sfdisk")) FAIL() << "sfdisk is not installed (scripts/install-deps installs fdisk)";
    for (const char* program : {"sfdisk", "blkid", "mkfs.ext4", "mkfs.vfat", "mkfs.ntfs", "ntfsclone", "ntfsresize",
                                "partclone.ext4", "partclone.restore", "shred", "cmp"}) {
      if (!installed(program)) GTEST_SKIP() << program << " is not installed";
    }
    blank(image_, 64);
    // Sizes are in sectors of 512 bytes: 81920 make 40 MiB and 32768 make 16 MiB, the sizes of the
    // two node files below. The second partition starts where the first ends, 2048 + 81920 =
    // 83968.
    run_tool({"sh", "-c", "printf '2048,81920,83\\n83968,32768,7\\n' | sfdisk -q --no-reread " + image_});
    blank(image_ + "1", 40);
    blank(image_ + "2", 16);
  }
  static void blank(const std::string& path, int mib) {
    // Removing the file and growing a new empty one leaves nothing but zero bytes, so no content
    // of an earlier step survives. The shift turns MiB into bytes: 40 << 20 is 41943040.
    std::filesystem::remove(path);
    kelm::testing::write_file(path, "");
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(mib) << 20);
  }
  static bool same_bytes(const std::string& a, const std::string& b) {
    // cmp ends with 1 when the files differ, which is an answer here and not a failure, so 1 is
    // listed beside 0.
    return kelm::system::execute({"cmp", a, b}, {0, 1}).exit_code == 0;
  }

  kelm::testing::StubSystem stubs_{{"modprobe", "partprobe", "dd_rescue"}, {"modprobe", "partprobe", "dd_rescue"}};
  kelm::testing::TempDir dir_;
  // Members are initialised in the order of their declaration, so dir_ has to stay above image_,
  // which is built from it.
  std::string image_ = dir_ / "disk.img";
  System layer_ = select_system("linux");
};

TEST_F(ImagingTest, FileSystemsAreMadeAndRecognised) {
  Harddisk disk(layer_, image_);
  disk.createFilesystem(1, std::string("FAT32"));
  EXPECT_EQ(run_tool({"blkid", "-o", "value", "-s", "TYPE", image_ + "1"}), "vfat\n");
  disk.createFilesystem(1, std::string("ext4"));
  EXPECT_EQ(disk.getPartition(1).at("fs"), types::Value("ext4"));
  disk.createFilesystem(2);  // the partition's own: ntfs from its type
  EXPECT_EQ(run_tool({"blkid", "-o", "value", "-s", "TYPE", image_ + "2"}), "ntfs\n");
  EXPECT_EQ(disk.getPartition(2).at("fs"), types::Value("ntfs"));
  try {
    disk.createFilesystem(1, std::string("btrfs"));
    FAIL() << "created";
  } catch (const exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "Creation of filesystem 'btrfs' not supported!");
  }
  EXPECT_THROW(disk.resizeFilesystem(1), exceptions::ValueError);
  EXPECT_THROW(disk.createFilesystem(3, std::string("ext4")), exceptions::ValueError);
}

TEST_F(ImagingTest, PartcloneImageSavedAndRestored) {
  Harddisk disk(layer_, image_);
  disk.createFilesystem(1, std::string("ext4"));
  const std::string source = dir_ / "source.bin";
  std::filesystem::copy_file(image_ + "1", source);
  util::ProgressSubject subject("imaging");
  Recorder recorder;
  subject.attachObserver(recorder);
  const Map result = disk.saveImage(1, dir_ / "part1.pc", &subject);
  EXPECT_NE(result.at("TotalTime"), types::Value("n/a"));
  EXPECT_EQ(result.at("AveUnit"), types::Value("MB/min"));
  EXPECT_THAT(recorder.messages, ::testing::Contains("Scanning filesystem"));
  EXPECT_THAT(recorder.messages, ::testing::Contains("Creating image"));
  ASSERT_FALSE(recorder.states.empty());
  EXPECT_EQ(recorder.states.back(), 100);

  // Zeroing the partition makes sure that equal bytes afterwards can only come from the restore.
  blank(image_ + "1", 40);
  // Assigning a new Recorder empties both vectors, while the object attached to the subject stays
  // the same, so no second attachObserver is needed.
  recorder = Recorder();
  disk.restoreImage(1, dir_ / "part1.pc", &subject);
  EXPECT_TRUE(same_bytes(source, image_ + "1"));
  EXPECT_THAT(recorder.messages, ::testing::Contains("Restoring image"));
  EXPECT_EQ(recorder.states.back(), 100);

  // Through pipes at both ends.
  disk.saveImage(1, "| gzip -c > " + dir_ / "part1.pc.gz");
  blank(image_ + "1", 40);
  disk.restoreImage(1, "gzip -dc " + dir_ / "part1.pc.gz" + " |");
  EXPECT_TRUE(same_bytes(source, image_ + "1"));

  kelm::testing::write_file(dir_ / "other.img", std::string(200, 'x'));
  try {
    disk.restoreImage(1, dir_ / "other.img");
    FAIL() << "restored";
  } catch (const kelm::system::SystemError& error) {
    EXPECT_STREQ(error.what(), "Unknown image type.");
  }
}

TEST_F(ImagingTest, NtfscloneImageRestoredWithStartSectorAndSize) {
  Harddisk disk(layer_, image_);
  disk.setBlockAlignment(true);
  disk.createFilesystem(2, std::string("ntfs"));
  const std::string source = dir_ / "source.bin";
  std::filesystem::copy_file(image_ + "2", source);
  run_tool({"ntfsclone", "--save-image", "-o", dir_ / "part2.ntfsclone", image_ + "2"});
  blank(image_ + "2", 16);
  util::ProgressSubject subject("imaging");
  Recorder recorder;
  subject.attachObserver(recorder);
  disk.restoreImage(2, dir_ / "part2.ntfsclone", &subject);
  // ElementsAre asks for exactly these three messages in this order, so the resize has to follow
  // the restore.
  EXPECT_THAT(recorder.messages, ElementsAre("Restoring image", "Syncing", "Resizing filesystem to partition size"));
  EXPECT_EQ(recorder.states.back(), 100);
  // The start sector (83968 = 0x14800) went into the boot sector; every other byte is the source's.
  EXPECT_EQ(run_tool({"xxd", "-s", "28", "-l", "4", "-p", image_ + "2"}), "00480100\n");
  // Both files get zeros in the four bytes of the start sector, so that the comparison covers the
  // rest. conv=notrunc keeps dd from cutting the file off behind them.
  run_tool({"sh", "-c", "printf '\\000\\000\\000\\000' | dd of=" + image_ + "2 bs=1 seek=28 conv=notrunc status=none"});
  run_tool({"sh", "-c", "printf '\\000\\000\\000\\000' | dd of=" + source + " bs=1 seek=28 conv=notrunc status=none"});
  EXPECT_TRUE(same_bytes(source, image_ + "2"));
}

TEST_F(ImagingTest, ShredReportsItsPasses) {
  Harddisk disk(layer_, image_);
  util::ProgressSubject subject("shred");
  Recorder recorder;
  subject.attachObserver(recorder);
  disk.shred(2, 2, &subject);
  // The node file began as zeros, so a count other than 0, taken after tr drops the zero bytes,
  // shows that shred wrote to it.
  EXPECT_NE(run_tool({"sh", "-c", "head -c 65536 " + image_ + "2 | tr -d '\\000' | wc -c"}), "0\n");
  EXPECT_EQ(subject.getEnd(), 100);
  // shred reports positions only for larger targets; whatever it reported names the passes.
  for (const auto& message : recorder.messages) EXPECT_THAT(message, ::testing::StartsWith("Pass "));
  try {
    disk.shred(1, 1);
    // With the node file gone, the second call has to fail.
    std::filesystem::remove(image_ + "1");
    disk.shred(1, 1);
    FAIL() << "shredded";
  } catch (const kelm::system::SystemError& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("failed: "));
  }
}

TEST_F(ImagingTest, FillRunsDdRescueUpToTheTargetSize) {
  Harddisk disk(layer_, image_);
  util::ProgressSubject subject("fill");
  // Calls made while the Harddisk was set up are dropped, so the list checked below holds just the
  // two fills.
  stubs_.clear_calls();
  stubs_.output("dd_rescue", "dd_rescue: (info): ipos: 40960.0k, opos: 40960.0k, xferd: 40960.0k\nSummary\n");
  disk.zeroFill(1, &subject);
  // Number 0 stands for the whole disk, so the target is the image itself and the limit is 64 *
  // 1024 = 65536 KiB.
  disk.randomFill(0);
  // Partition 1 has 81920 sectors (40960 KiB); the disk 64 MiB.
  EXPECT_THAT(stubs_.calls(), ElementsAre("dd_rescue [-m] [40960k] [/dev/zero] [" + image_ + "1]",
                                          "dd_rescue [-m] [65536k] [/dev/urandom] [" + image_ + "]"));
  EXPECT_EQ(subject.getState(), 100);
  try {
    disk.fill(1, "");
    FAIL() << "filled";
  } catch (const exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "No input file given");
  }
  // A tool that ends without its summary leaves ten empty reads behind.
  stubs_.output("dd_rescue", "");
  try {
    disk.fill(1, "/dev/zero");
    FAIL() << "filled";
  } catch (const kelm::system::SystemError& error) {
    EXPECT_STREQ(error.what(), "Failed (timed out)");
  }
}

}  // namespace
}  // namespace kelm::legacy::system
