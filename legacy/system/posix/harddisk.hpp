#pragma once
// A whole disk of the POSIX layer: its size, geometry and primary partitions as `sfdisk` lists
// them, MBR partition tables written through `sfdisk`, single bytes of the MBR written directly,
// boot code through `ms-sys`, and the start sector in an NTFS boot sector. The device is a path,
// so an image file serves as well as a block device; a partition's node is the disk path followed
// by the partition number.
//
// The operations that change the disk or read boot records run the layer's hooks as
// "Harddisk_<operation>". One object is used by one thread at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/types/value.hpp"
#include "legacy/system/layer.hpp"

namespace kelm::legacy::system {

class Harddisk {
 public:
  // Runs `modprobe edd` (whose failure only is logged), reads the partition table and the
  // rotational flag.
  Harddisk(const System& system, const std::string& device);

  void setDosCompatibility(bool comp = true) { dosCompatibility = comp; }
  void setBlockAlignment(bool align = false) { blockAlignment = align; }
  std::optional<std::string> getBusType() const { return system_->getBlockDeviceBusType(device); }
  std::optional<types::Map> getControllerInfo() const { return system_->getBlockDeviceContollerInfo(device); }
  void useBIOSGeometry();
  void readRotational();
  void getSignature();
  void setDiskLabelType(const std::string& label);
  void setPartitionId(std::int64_t partition, const std::string& id);
  void setPartitionBootable(std::int64_t partition, bool bootable);
  void readPartitionTable();
  void writePartitionTable();
  void deletePartitionTable();
  std::string readMasterBootRecord();
  void writeMasterBootRecord(const std::string& system = "auto");
  std::string readPartitionBootRecord(std::int64_t partition = 1);
  void writePartitionBootRecord(std::int64_t partition = 1, const std::string& fsType = "auto");
  const std::vector<types::Map>& getPartitions() const { return partitions; }
  // ValueError "Partition <number> does not exist".
  const types::Map& getPartition(std::int64_t number) const;
  void createPartition(const std::string& start, const std::string& end, const std::string& fs,
                       const std::string& type = "primary", bool boot = false, bool lba = false,
                       std::optional<std::int64_t> number = std::nullopt);
  void deletePartition(std::int64_t partition);
  void setNTFSPartitionStartSector(std::int64_t partition, std::int64_t sector = 0);
  void _forceReReadPartionTable();

  // Imaging and file systems (legacy/system/posix/harddisk_imaging.cpp). Partition 0 stands for
  // the whole disk where it is allowed. Progress goes to the subject when one is given.
  void mountPartition(std::int64_t partition, const std::string& mountpoint, const types::Map& options = {});
  void umountPartition(std::int64_t partition);
  void createFilesystem(std::int64_t partition, const std::optional<std::string>& fs = std::nullopt);
  void resizeFilesystem(std::int64_t partition, std::int64_t size = 0, const std::optional<std::string>& fs = std::nullopt);
  void shred(std::int64_t partition = 0, std::int64_t iterations = 25, util::ProgressSubject* progressSubject = nullptr);
  void fill(std::int64_t partition, const std::string& infile, util::ProgressSubject* progressSubject = nullptr);
  void zeroFill(std::int64_t partition = 0, util::ProgressSubject* progressSubject = nullptr) {
    fill(partition, "/dev/zero", progressSubject);
  }
  void randomFill(std::int64_t partition = 0, util::ProgressSubject* progressSubject = nullptr) {
    fill(partition, "/dev/urandom", progressSubject);
  }
  // An image argument beginning with "|" pipes the image into that shell command line; the map
  // holds "TotalTime", "AveRate" and "AveUnit" of the tool's summary ("n/a" without one).
  types::Map saveImage(std::int64_t partition, const std::string& imageFile,
                       util::ProgressSubject* progressSubject = nullptr);
  // An image argument ending with "|" reads the image from that shell command line.
  void restoreImage(std::int64_t partition, const std::string& imageFile,
                    util::ProgressSubject* progressSubject = nullptr);

  const System& system() const { return *system_; }

  std::string device;
  std::string model;
  std::optional<std::int64_t> signature;
  std::int64_t totalCylinders = 0;
  std::int64_t totalSectors = 0;
  std::int64_t cylinders = 0;
  std::int64_t heads = 0;
  std::int64_t sectors = 0;
  std::int64_t bytesPerSector = 512;
  std::int64_t bytesPerCylinder = 0;
  std::optional<std::string> label;
  std::int64_t size = -1;
  std::vector<types::Map> partitions;
  std::optional<std::string> ldPreload;
  bool dosCompatibility = true;
  bool blockAlignment = false;
  bool rotational = true;

 private:
  // Runs a program located with `which`; exit status 1 is accepted when `accept_one`.
  std::vector<std::string> run(const std::string& program, std::vector<std::string> args, bool lc_all_c,
                               bool preload, bool accept_one, const std::string& input = {}) const;
  void parse_listing(const std::vector<std::string>& lines);
  void parse_sector_listing(const std::vector<std::string>& lines);
  void write_partition_table();
  void read_partition_table();
  void write_byte(std::int64_t offset, unsigned char value) const;
  types::Map* find_partition(std::int64_t number);
  // The device node of a partition record.
  std::string partition_device(std::int64_t number) const;

  const System* system_;
};

// The disks that `sfdisk -s` lists (or the given lines of such a listing); RuntimeError
// "No harddisks found!" without one.
std::vector<Harddisk> getHarddisks(const System& system, const std::optional<std::vector<std::string>>& data = std::nullopt);

}  // namespace kelm::legacy::system
