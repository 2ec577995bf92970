#include "legacy/system/posix/harddisk.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "common/exceptions/errors.hpp"
#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "common/testing/stub_system.hpp"
#include "legacy/system/posix/posix.hpp"
#include "legacy/system/select/select.hpp"

namespace kelm::legacy::system {
namespace {

using ::testing::ElementsAre;
using types::Map;

bool have(const char* program) {
  return kelm::system::find_program(program, ::getenv("PATH") ? ::getenv("PATH") : "").has_value();
}

std::string shell(const std::vector<std::string>& args) {
  return kelm::system::execute(args).standard_output;
}

// A 64 MiB image file and its two partition nodes, which serve as the partitions' images; the
// programs that touch the machine itself are recording stubs.
class HarddiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sfdisk judges the tables written here: without it nothing is checked.
    if (!have("sfdisk")) FAIL() << "sfdisk is not installed (scripts/install-deps installs fdisk)";
    if (!have("blkid") || !have("xxd")) GTEST_SKIP() << "blkid or xxd is not installed";
    std::filesystem::resize_file(touch(image_), 64 << 20);
    for (const char* n : {"1", "2"}) std::filesystem::resize_file(touch(image_ + n), 4096);
  }
  static const std::string& touch(const std::string& path) {
    kelm::testing::write_file(path, "");
    return path;
  }

  kelm::testing::StubSystem stubs_{{"modprobe", "partprobe", "ms-sys"}, {"modprobe", "partprobe", "ms-sys"}};
  kelm::testing::TempDir dir_;
  std::string image_ = dir_ / "disk.img";
  System layer_ = select_system("linux");
};

// Records the arguments its hooks receive and replaces the type of setPartitionId.
class RecordingHook : public SystemSpecificHook {
 public:
  std::vector<std::string> seen;
  CreatePartitionArguments pre_Harddisk_createPartition(Harddisk&, CreatePartitionArguments a) override {
    seen.push_back("pre create " + a.start + " " + a.end + " " + a.fs);
    return a;
  }
  void post_Harddisk_createPartition(Harddisk&, const CreatePartitionArguments& a) override {
    seen.push_back("post create " + a.start + " " + a.end);
  }
  void error_Harddisk_createPartition(Harddisk&, const CreatePartitionArguments&, const std::exception& e) override {
    seen.push_back(std::string("error create ") + e.what());
  }
  PartitionIdArguments pre_Harddisk_setPartitionId(Harddisk&, PartitionIdArguments a) override {
    a.id = "linux-swap";
    return a;
  }
  void post_Harddisk_deletePartition(Harddisk&, std::int64_t partition) override {
    seen.push_back("post delete " + std::to_string(partition));
  }
};

TEST_F(HarddiskTest, PartitionTableWrittenAndReadBack) {
  auto hook = std::make_shared<RecordingHook>();
  addSystemHook(hook);
  Harddisk disk(layer_, image_);
  EXPECT_TRUE(disk.getPartitions().empty());
  EXPECT_EQ(disk.size, 64 << 20);
  EXPECT_EQ(disk.totalSectors, 131072);
  EXPECT_EQ(disk.bytesPerSector, 512);
  disk.setBlockAlignment(true);
  // A start of 0 becomes 2048, an end on a block boundary moves to the end of its block, the
  // second partition starts after the first one and ends on the disk's last sector.
  disk.createPartition("0", "50%", "ext4", "primary", true);
  disk.createPartition("50%", "100%", "ntfs");
  removeSystemHook(hook.get());
  EXPECT_THAT(hook->seen, ElementsAre("pre create 0 50% ext4", "post create 2048 67583", "pre create 50% 100% ntfs",
                                      "post create 67584 131071"));
  EXPECT_EQ(shell({"sfdisk", "--dump", image_}).substr(shell({"sfdisk", "--dump", image_}).find(image_ + "1")),
            image_ + "1 : start=        2048, size=       65536, type=83, bootable\n" + image_ +
                "2 : start=       67584, size=       63488, type=7\n");
  const Map& first = disk.getPartition(1);
  EXPECT_EQ(first.at("device"), types::Value(image_ + "1"));
  EXPECT_EQ(first.at("secStart"), types::Value(2048));
  EXPECT_EQ(first.at("secEnd"), types::Value(67583));
  EXPECT_EQ(first.at("secSize"), types::Value(65536));
  EXPECT_EQ(first.at("type"), types::Value("83"));
  EXPECT_EQ(first.at("boot"), types::Value(true));
  EXPECT_EQ(disk.getPartition(2).at("type"), types::Value("7"));
  EXPECT_EQ(disk.getPartition(2).at("fs"), types::Value("ntfs"));
  EXPECT_EQ(disk.getPartition(2).at("boot"), types::Value(false));
  EXPECT_THROW(disk.getPartition(3), exceptions::ValueError);

  // A new object reads the same table; its partitions keep their numbers.
  Harddisk again(layer_, image_);
  EXPECT_EQ(again.getPartitions().size(), 2u);
  EXPECT_EQ(again.getPartition(2).at("secStart"), types::Value(67584));
  EXPECT_EQ(again.getPartition(2).at("cylSize"), types::Value(63488));

  // Signature and boot record.
  disk.getSignature();
  const std::string dump = shell({"sfdisk", "--dump", image_});
  EXPECT_NE(dump.find(fmt::format("label-id: 0x{:08x}", *disk.signature)), std::string::npos) << dump;
  const std::string mbr = disk.readMasterBootRecord();
  ASSERT_EQ(mbr.size(), 512u);
  EXPECT_EQ(mbr.substr(510), "\x55\xaa");
  EXPECT_EQ(disk.readPartitionBootRecord(2), std::string(512, '\0').substr(0, 512));
}

TEST_F(HarddiskTest, MbrBytesAndNtfsStartSector) {
  shell({"sh", "-c", "printf '2048,63488,83\\n65536,,7\\n' | sfdisk -q --no-reread " + image_});
  Harddisk disk(layer_, image_);
  disk.setPartitionBootable(2, true);
  disk.setPartitionId(1, "fat32");
  // Entry 1 at 446 (boot flag, type at 450), entry 2 at 462 (type at 466).
  const auto byte_at = [&](int offset) { return shell({"xxd", "-s", std::to_string(offset), "-l", "1", "-p", image_}); };
  EXPECT_EQ(byte_at(446) + byte_at(450) + byte_at(462) + byte_at(466), "00\n0c\n80\n07\n");
  disk.setPartitionBootable(2, false);
  disk.setPartitionId(2, "0B");
  EXPECT_EQ(byte_at(446) + byte_at(450) + byte_at(462) + byte_at(466), "00\n0c\n00\n0b\n");
  for (auto [partition, id] : {std::pair{0, "83"}, {5, "83"}}) {
    EXPECT_THROW(disk.setPartitionId(partition, id), exceptions::ValueError);
  }
  EXPECT_THROW(disk.setPartitionId(1, "zfs"), exceptions::ValueError);
  EXPECT_THROW(disk.setDiskLabelType("amiga"), exceptions::ValueError);
  disk.setDiskLabelType("MSDOS");
  EXPECT_EQ(disk.label, "msdos");

  // The start sector (65536 = 0x10000) at byte 28 of the partition's boot sector.
  disk.setNTFSPartitionStartSector(2);
  EXPECT_EQ(shell({"xxd", "-s", "28", "-l", "4", "-p", image_ + "2"}), "00000100\n");
  disk.setNTFSPartitionStartSector(1, 0x12345678);
  EXPECT_EQ(shell({"xxd", "-s", "28", "-l", "4", "-p", image_ + "1"}), "78563412\n");

  // A pre hook replaces the arguments: the type becomes linux-swap (82).
  auto hook = std::make_shared<RecordingHook>();
  addSystemHook(hook);
  disk.setPartitionId(1, "ntfs");
  disk.deletePartition(3);
  removeSystemHook(hook.get());
  EXPECT_EQ(byte_at(450), "82\n");
  // Deleting a partition that does not exist only warns; its post hook does not run.
  EXPECT_TRUE(hook->seen.empty());
}

TEST_F(HarddiskTest, CreateFailuresAndBootCode) {
  Harddisk disk(layer_, image_);
  disk.setBlockAlignment(true);
  auto hook = std::make_shared<RecordingHook>();
  addSystemHook(hook);
  EXPECT_THROW(disk.createPartition("0", "10m", "btrfs"), exceptions::ValueError);
  EXPECT_THROW(disk.createPartition("0", "10m", "ext4", "logical"), exceptions::ValueError);
  try {
    disk.createPartition("1s", "4096s", "ext4", "primary", false, false, 5);
    FAIL() << "created";
  } catch (const exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "Cannot create partition 5");
  }
  removeSystemHook(hook.get());
  EXPECT_EQ(hook->seen.back(), "error create Cannot create partition 5");
  EXPECT_TRUE(disk.getPartitions().empty());

  stubs_.clear_calls();
  stubs_.output("ms-sys", "ms-sys version 2.1.3\n");
  disk.writeMasterBootRecord("Win7");
  stubs_.output("ms-sys", "ms-sys version 2.6.0\n");
  disk.writeMasterBootRecord("win7");
  disk.writeMasterBootRecord();
  EXPECT_THAT(stubs_.calls(), ElementsAre("ms-sys [-v]", "ms-sys [--mbrnt60] [" + image_ + "]", "ms-sys [-v]",
                                          "ms-sys [--mbr7] [" + image_ + "]", "ms-sys [-v]",
                                          "ms-sys [-w] [" + image_ + "]"));
}

// The partition lines of `sfdisk --dump`, each as "<number> <start> <size> <type>".
std::vector<std::string> dumped_partitions(const std::string& image) {
  std::vector<std::string> result;
  std::istringstream dump(shell({"sfdisk", "--dump", image}));
  for (std::string line; std::getline(dump, line);) {
    if (line.rfind(image, 0) != 0) continue;
    std::string number, colon, start, size, type;
    std::istringstream(line.substr(image.size())) >> number >> colon >> start >> start >> size >> size >> type;
    result.push_back(number + " " + start.substr(0, start.size() - 1) + " " + size.substr(0, size.size() - 1) + " " +
                     type.substr(type.find('=') + 1, type.find(',') - type.find('=') - 1));
  }
  return result;
}

TEST_F(HarddiskTest, PartitionsKeepTheirNumbersAroundFreeSlots) {
  for (const char* n : {"3", "4"}) std::filesystem::resize_file(touch(image_ + n), 4096);
  shell({"sh", "-c", "printf '2048,16384,83\\n18432,16384,7\\n34816,16384,c\\n' | sfdisk -q --no-reread " + image_});
  Harddisk disk(layer_, image_);
  disk.setBlockAlignment(true);
  // A deleted partition's node goes away (the delete waits for that).
  std::filesystem::remove(image_ + "2");
  disk.deletePartition(2);
  EXPECT_THAT(dumped_partitions(image_), ElementsAre("1 2048 16384 83", "3 34816 16384 c"));
  EXPECT_EQ(disk.getPartition(3).at("secStart"), types::Value(34816));
  EXPECT_THROW(disk.getPartition(2), exceptions::ValueError);
  std::filesystem::remove(image_ + "1");
  disk.deletePartition(1);
  EXPECT_THAT(dumped_partitions(image_), ElementsAre("3 34816 16384 c"));
  touch(image_ + "1");
  // A partition created under a number behind a free slot lands in that slot, the others stay.
  disk.createPartition("26m", "30m", "ntfs", "primary", false, false, 4);
  disk.createPartition("0", "4m", "ext4", "primary", true, false, 1);
  EXPECT_THAT(dumped_partitions(image_), ElementsAre("1 2048 8192 83", "3 34816 16384 c", "4 53248 10240 7"));
  EXPECT_EQ(disk.getPartition(1).at("boot"), types::Value(true));
  EXPECT_EQ(disk.getPartition(4).at("secStart"), types::Value(53248));
}

TEST_F(HarddiskTest, AListingWithoutDisks) {
  // Only the total line: no disk (lines naming disks begin with "/dev", which tests never touch).
  try {
    getHarddisks(layer_, std::vector<std::string>{"total: 0 blocks", "  " + image_ + ":  65536"});
    FAIL() << "found";
  } catch (const kelm::system::SystemError& error) {
    EXPECT_STREQ(error.what(), "No harddisks found!");
  }
}

}  // namespace
}  // namespace kelm::legacy::system
