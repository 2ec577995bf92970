/*
 * Checks the disk functions through the layer chosen for Linux, with a stub standing for hwinfo
 * and a hand-written listing for lshw, so the expected buses and controllers do not depend on the
 * machine. The space test asks a real file system, and therefore checks relations between the
 * numbers rather than fixed values.
 */
#include "legacy/system/posix/disks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/stub_system.hpp"
#include "legacy/system/select/select.hpp"

namespace kelm::legacy::system {
namespace {

using types::Map;

class DiskFactsTest : public ::testing::Test {
 protected:
  kelm::testing::StubSystem stubs_{{"hwinfo"}, {"hwinfo"}};
  System layer_ = select_system("linux");
};

TEST_F(DiskFactsTest, SpaceUsage) {
  const Map usage = layer_.getDiskSpaceUsage(stubs_.root());
  const std::int64_t capacity = usage.at("capacity").as_int();
  EXPECT_GT(capacity, 0);
  // Holds exactly because used is computed as the difference of the other two.
  EXPECT_EQ(usage.at("used").as_int() + usage.at("available").as_int(), capacity);
  EXPECT_GE(usage.at("usage").as_double(), 0.0);
  EXPECT_LE(usage.at("usage").as_double(), 1.0);
  EXPECT_THROW(layer_.getDiskSpaceUsage(stubs_.root() + "/missing"), kelm::system::SystemError);
}

TEST_F(DiskFactsTest, BusTypeFromHwinfo) {
  // The line with one blank ends the first entry, so "IDE" does not reach /dev/sr0 or /dev/sdb.
  // The second entry has no "Attached to" line, and its device list is replaced before "SATA" is
  // read, which leaves /dev/sg1 without a type.
  stubs_.output("hwinfo",
                "21: IDE 00.0: 10600 Disk\n"
                "  Attached to: #10 (IDE interface)\n"
                "  Device File: /dev/sda\n"
                "  Device Files: /dev/sda, /dev/disk/by-id/ata-X\n"
                " \n"
                "22: SCSI 00.0: 10602 CD-ROM\n"
                "  Device File: /dev/sr0 (/dev/sg1)\n"
                "\n"
                "23: SCSI 01.0: 10600 Disk\n"
                "  Device File: /dev/sdb\n"
                "  Attached to: #12 (SATA controller)\n");
  EXPECT_EQ(layer_.getBlockDeviceBusType("/dev/sda"), "IDE");
  EXPECT_EQ(layer_.getBlockDeviceBusType("/dev/sdb"), "SATA");
  EXPECT_EQ(layer_.getBlockDeviceBusType("/dev/sdz"), std::nullopt);
  // After an empty line the previous entry's type holds until the next "Attached to" line, so a
  // device listed before its own one gets the previous type; a blank line clears it.
  EXPECT_EQ(layer_.getBlockDeviceBusType("/dev/sg1"), std::nullopt);
  EXPECT_EQ(posix::bus_type_from_hwinfo({"  Attached to: #1 (RAID bus controller)", "", "  Device File: /dev/md0",
                                         "  Attached to: #2 (SCSI storage)"},
                                        "/dev/md0"),
            "RAID");
  // A link is replaced by its target.
  std::filesystem::create_symlink("/dev/sdb", stubs_.root() + "/disk-link");
  // Only the link itself is read, so /dev/sdb need not exist on the machine.
  EXPECT_EQ(layer_.getBlockDeviceBusType(stubs_.root() + "/disk-link"), "SATA");
}

TEST_F(DiskFactsTest, ControllerFromLshw) {
  const std::vector<std::string> listing = {
      "H/W path           Device      Class          Description",
      "/0/100/1f.2                    storage        82801 SATA Controller [AHCI mode] [8086:2922]",
      "/0/100/1f.5        scsi4       storage        RAID bus controller [1000:5f]",
      "/0/100/1f.5/0.0.0  /dev/sdb    disk           500GB Disk",
      "/0/100/1f.2/0.0.0  /dev/sda    disk           500GB Disk",
  };
  // "/0/100/1f.5/0.0.0" lies below the RAID controller, whose id "5f" comes back padded and in
  // upper case as "005F".
  EXPECT_EQ(layer_.getBlockDeviceContollerInfo("/dev/sdb", listing),
            (Map{{"hwPath", "/0/100/1f.5"}, {"device", "scsi4"}, {"description", "RAID bus controller"},
                 {"vendorId", "1000"}, {"deviceId", "005F"}}));
  // No controller with a device column above /dev/sda: the first AHCI storage line.
  EXPECT_EQ(layer_.getBlockDeviceContollerInfo("/dev/sda", listing),
            (Map{{"hwPath", "/0/100/1f.2"}, {"device", "/dev/sda"},
                 {"description", "82801 SATA Controller [AHCI mode]"}, {"vendorId", "8086"}, {"deviceId", "2922"}}));
  // With the heading and the disk's line alone there is neither a controller above nor a storage
  // line to fall back on.
  EXPECT_EQ(layer_.getBlockDeviceContollerInfo("/dev/sda", std::vector<std::string>{listing[0], listing[4]}),
            std::nullopt);
}

}  // namespace
}  // namespace kelm::legacy::system
