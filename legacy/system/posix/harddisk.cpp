/*
 * Manages one disk and its DOS partition table by running external tools such as sfdisk, partprobe
 * and ms-sys and by reading or patching single bytes on the device. The table is held as a list of
 * records, built from one sfdisk listing and completed from a second one in sectors. Changes go
 * the other way: the list is edited, written out through sfdisk, the kernel is asked to reread it,
 * and the list is rebuilt from the disk. Public operations pass through pre, post and error hooks,
 * and pre hooks may replace the arguments where the operation takes some. At the end, a scan
 * function turns sfdisk output into a list of disk objects.
 */
#include "legacy/system/posix/harddisk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/system/text_file.hpp"
#include "common/types/force.hpp"
#include "common/types/patterns.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/text.hpp"
#include "legacy/system/posix/posix.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::system {
namespace {

using types::Map;
using types::Value;
using util::general_logger;

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Uses the overload with an error code, so a path that cannot be examined counts as absent instead
// of raising an exception.
bool node_exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// The device path as a literal part of a pattern.
std::string literal(const std::string& text) {
  // Every character that is not a letter or digit gets a backslash, so a dot or dash in an image
  // path matches only itself: "/tmp/a.img" becomes "\/tmp\/a\.img".
  std::string out;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) out += '\\';
    out += c;
  }
  return out;
}

// Reads the leading digits and ignores what follows, because sfdisk may mark rounded values with a
// sign: "1023-" gives 1023. A field without leading digits gives 0, and so does a number too large
// for 64 bits, since from_chars then leaves the value untouched.
std::int64_t digits_of(std::string_view field) {
  std::int64_t value = 0;
  std::size_t end = 0;
  while (end < field.size() && std::isdigit(static_cast<unsigned char>(field[end]))) ++end;
  std::from_chars(field.data(), field.data() + end, value);
  return value;
}

// Tells an empty column or a bare "-" from a real 0, which digits_of cannot do because it returns
// 0 for both.
bool has_digits(std::string_view field) { return !field.empty() && std::isdigit(static_cast<unsigned char>(field[0])); }

// Stricter than digits_of: after trimming, the entire text must be one number. "1024" is accepted,
// while "1024 blocks", an empty line or an overflowing value gives nullopt, so callers can skip
// lines of tool output that are not plain numbers.
std::optional<std::int64_t> whole_number(std::string_view text) {
  text = utils::trim(text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads `count` bytes at `offset` of a file.
std::string read_bytes(const std::string& path, std::int64_t offset, std::size_t count) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw kelm::system::SystemError(fmt::format("Failed to open '{}': {}", path, std::strerror(errno)));
  std::string data(count, '\0');
  const ssize_t n = ::pread(fd, data.data(), count, offset);
  // Saved before close, which may itself change errno and so spoil the message below.
  const int error = errno;
  ::close(fd);
  if (n < 0) throw kelm::system::SystemError(fmt::format("Failed to read '{}': {}", path, std::strerror(error)));
  // A read that reaches the end of the file returns fewer bytes than asked, so the string shrinks
  // to what was read. Callers that need the exact count must check the size.
  data.resize(static_cast<std::size_t>(n));
  return data;
}

// The caller picks the access mode through flags. The callers here pass O_RDWR or O_WRONLY without
// O_CREAT, so a missing device node is an error and no ordinary file is created in its place.
void write_bytes(const std::string& path, std::int64_t offset, std::string_view data, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) throw kelm::system::SystemError(fmt::format("Failed to open '{}': {}", path, std::strerror(errno)));
  const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
  const int error = errno;
  ::close(fd);
  // A partial write is treated as a failure too; there is no retry for the remaining bytes.
  if (n != static_cast<ssize_t>(data.size())) {
    throw kelm::system::SystemError(fmt::format("Failed to write '{}': {}", path, std::strerror(error)));
  }
}

std::string hex_bytes(std::string_view bytes) {
  std::string text;
  // The inner cast to unsigned char prevents sign extension: a byte 0xff prints as "ff" and not as
  // "ffffffff".
  for (char c : bytes) text += fmt::format("{:02x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
  return text;
}

// A missing key and a value that is not an integer both read as 0. Callers must therefore use
// contains() where 0 is a meaningful value, or treat 0 as "not set".
std::int64_t int_at(const Map& record, std::string_view key) {
  const Value* value = record.find(key);
  return value != nullptr && value->is_int() ? value->as_int() : 0;
}

// Runs a hook-free operation between the pre, post and error hooks of the disk operation.
template <class Pre, class Work, class Post, class Error>
void with_hooks(const HookList& hooks, Pre&& pre, Work&& work, Post&& post, Error&& error) {
  // Pre hooks run outside the try block, so an exception from one of them stops the operation
  // without calling the error hooks. The same holds for post hooks. Only failures of the work
  // itself are reported, and they are then rethrown to the caller.
  for (const auto& hook : hooks.snapshot()) pre(*hook);
  try {
    work();
  } catch (const std::exception& failure) {
    for (const auto& hook : hooks.snapshot()) error(*hook, failure);
    throw;
  }
  for (const auto& hook : hooks.snapshot()) post(*hook);
}

}  // namespace

// The order matters: useBIOSGeometry decides whether later sfdisk calls get LD_PRELOAD, so it
// comes before the table is read. Only a pointer to the System is kept, so that object must
// outlive the disk. Construction is not purely passive, since reading an unrecognized table writes
// an empty one.
Harddisk::Harddisk(const System& system, const std::string& device_path)
    : device(types::forceFilename(Value(device_path))), system_(&system) {
  useBIOSGeometry();
  readPartitionTable();
  readRotational();
}

// Central place for starting tools. The program name is put in front of the arguments, resolved
// through which() except for modprobe, and no shell is involved, so device paths need no quoting.
// With accept_one, exit code 1 is not treated as a failure.
std::vector<std::string> Harddisk::run(const std::string& program, std::vector<std::string> args, bool lc_all_c,
                                       bool preload, bool accept_one, const std::string& input) const {
  args.insert(args.begin(), program == "modprobe" ? program : system_->which(program));
  ExecuteOptions options;
  options.shell = false;
  if (accept_one) options.ignoreExitCode = types::List{1};
  // The listings are parsed by their English words, such as "cylinders" and "Units", so a
  // translated output would not match the patterns.
  if (lc_all_c) options.env["LC_ALL"] = "C";
  // Has an effect only when useBIOSGeometry has set ldPreload; otherwise the preload flag is
  // ignored.
  if (preload && ldPreload) options.env["LD_PRELOAD"] = *ldPreload;
  options.stdin_data = input;
  return system_->execute(args, options).lines;
}

void Harddisk::useBIOSGeometry() {
  try {
    run("modprobe", {"edd"}, false, false, false);
  } catch (const std::exception& failure) {
    // Without the edd module the disk stays usable: the failure is logged, ldPreload stays unset
    // and sfdisk runs without the override library.
    general_logger().debug("Failed to load edd module: {}", failure.what());
    return;
  }
  if (x86_64()) {
    general_logger().info("Don't load geo_override.so on 64bit architecture.");
  } else {
    ldPreload = std::string(GEO_OVERWRITE_SO);
    general_logger().info("Using geo_override.so for all disks.");
  }
}

// Looks up the kernel's rotational flag in sysfs. Any failure is only logged and the member keeps
// the value it had, so an image file or an unusual path does not prevent the disk object from
// being created.
void Harddisk::readRotational() {
  try {
    const auto components = utils::split(device, '/');
    std::string name;
    if (components.size() > 3) {
      if (utils::to_lower(components[2]) != "cciss") {
        general_logger().error("Unknown device, fallback to default: rotational");
        return;
      }
      // Sysfs replaces the slash inside a device name with an exclamation mark, so
      // "/dev/cciss/c0d0" is looked up as "cciss!c0d0".
      for (std::size_t i = 2; i < components.size(); ++i) name += (i > 2 ? "!" : "") + components[i];
      const std::string file = "/sys/block/" + name + "/queue/rotational";
      if (!node_exists(utils::fixed_path(file))) {
        throw kelm::system::SystemError("rotational file '" + file + "' not found!");
      }
    } else if (components.size() == 3) {
      name = components[2];
    } else {
      return;
    }
    const std::string text = kelm::system::read_text_file(utils::fixed_path("/sys/block/" + name + "/queue/rotational"));
    for (const auto& line : utils::split(text, '\n')) {
      // The first line that is a plain number decides, with 0 meaning not rotational; blank lines
      // are passed over.
      if (auto value = whole_number(line)) {
        rotational = *value != 0;
        break;
      }
    }
  } catch (const std::exception& failure) {
    general_logger().error("Checking if the device {} is rotational failed: {}", device, failure.what());
  }
}

void Harddisk::getSignature() {
  // The DOS disk signature occupies the four bytes at offset 440 of the first sector, just before
  // the partition entries.
  const std::string bytes = read_bytes(device, 440, 4);
  if (bytes.size() != 4) throw kelm::system::SystemError("Failed to read the disk signature of '" + device + "'");
  std::int64_t value = 0;
  // The signature is stored with its lowest byte first, so the loop runs from the last byte to the
  // first. Bytes 78 56 34 12 on disk give 0x12345678.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  signature = value;
}

// Checks the name without regard to case and stores it in lower case. Only the member changes;
// nothing is written to the disk here.
void Harddisk::setDiskLabelType(const std::string& label_text) {
  const std::string lower = utils::to_lower(label_text);
  static const std::vector<std::string> kLabels = {"bsd", "gpt", "loop", "mac", "mips", "msdos", "pc98", "sun"};
  if (std::find(kLabels.begin(), kLabels.end(), lower) == kLabels.end()) {
    throw exceptions::ValueError("Unknown disk label '" + label_text + "'");
  }
  label = lower;
}

void Harddisk::write_byte(std::int64_t offset, unsigned char value) const {
  write_bytes(device, offset, std::string(1, static_cast<char>(value)), O_RDWR);
}

// Patches the type byte of a primary partition directly in the boot sector. The id may be two hex
// digits or one of the filesystem names listed below. The records in partitions are not refreshed
// here, so they show the new type only after the table is read again.
void Harddisk::setPartitionId(std::int64_t partition, const std::string& id) {
  PartitionIdArguments args{partition, id};
  with_hooks(
      system_->hooks(), [&](SystemSpecificHook& hook) { args = hook.pre_Harddisk_setPartitionId(*this, args); },
      [&] {
        // Validation comes after the pre hooks because they may have replaced the number. The
        // limit also keeps the computed offset inside the four entries of the boot sector.
        if (args.partition < 1 || args.partition > 4) {
          throw exceptions::ValueError("Partition has to be int value between 1 and 4");
        }
        std::string type = utils::to_lower(args.id);
        const bool hex = type.size() == 2 && std::all_of(type.begin(), type.end(), [](char c) {
                           return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
                         });
        if (!hex) {
          static const std::vector<std::pair<std::vector<std::string>, std::string>> kIds = {
              {{"linux", "ext2", "ext3", "ext4", "xfs", "reiserfs", "reiser4"}, "83"},
              {{"linux-swap"}, "82"},
              {{"fat32"}, "0c"},
              {{"ntfs"}, "07"}};
          std::string found;
          for (const auto& [names, value] : kIds) {
            if (std::find(names.begin(), names.end(), type) != names.end()) found = value;
          }
          if (found.empty()) throw exceptions::ValueError("Partition type '" + args.id + "' not supported!");
          type = found;
        }
        // The entries start at byte 446, take 16 bytes each and hold the type in their fifth byte.
        // For partition 2 this gives 446 + 16 + 4 = 466. The text is known to be two hex digits by
        // now, so stoi cannot fail.
        write_byte(446 + (args.partition - 1) * 16 + 4, static_cast<unsigned char>(std::stoi(type, nullptr, 16)));
      },
      [&](SystemSpecificHook& hook) { hook.post_Harddisk_setPartitionId(*this, args); },
      [&](SystemSpecificHook& hook, const std::exception& e) { hook.error_Harddisk_setPartitionId(*this, args, e); });
}

void Harddisk::setPartitionBootable(std::int64_t partition, bool bootable) {
  PartitionBootableArguments args{partition, bootable};
  with_hooks(
      system_->hooks(), [&](SystemSpecificHook& hook) { args = hook.pre_Harddisk_setPartitionBootable(*this, args); },
      [&] {
        if (args.partition < 1 || args.partition > 4) {
          throw exceptions::ValueError("Partition has to be int value between 1 and 4");
        }
        // The boot flag is the first byte of an entry, 0x80 for active and 0 for inactive;
        // partition 3 has it at 446 + 32 = 478. The flags of the other entries are left as they
        // are.
        write_byte(446 + (args.partition - 1) * 16, args.bootable ? 0x80 : 0x00);
      },
      [&](SystemSpecificHook& hook) { hook.post_Harddisk_setPartitionBootable(*this, args); },
      [&](SystemSpecificHook& hook, const std::exception& e) { hook.error_Harddisk_setPartitionBootable(*this, args, e); });
}

void Harddisk::readPartitionTable() {
  with_hooks(
      system_->hooks(), [&](SystemSpecificHook& hook) { hook.pre_Harddisk_readPartitionTable(*this); },
      [&] { read_partition_table(); },
      [&](SystemSpecificHook& hook) { hook.post_Harddisk_readPartitionTable(*this); },
      [&](SystemSpecificHook& hook, const std::exception& e) { hook.error_Harddisk_readPartitionTable(*this, e); });
}

// Rebuilds size, geometry and partition records from sfdisk. The cylinder listing must be parsed
// first, because it creates the records that the sector listing then extends. Since the list is
// cleared at the start, pointers and references obtained earlier from find_partition or
// getPartition become invalid.
void Harddisk::read_partition_table() {
  partitions.clear();
  for (const auto& line : run("sfdisk", {"--no-reread", "-s", device}, true, true, true)) {
    // sfdisk -s reports blocks of 1024 bytes, so 1048576 blocks become 1073741824 bytes. Both
    // parsers divide this size by the unit size, so it has to be known before they run.
    if (auto blocks = whole_number(line)) size = *blocks * 1024;
  }
  general_logger().info("Size of disk '{}': {} Byte / {}MB", device, size, size / 1000000);
  auto listing = run("sfdisk", {"--no-reread", "-l", device}, true, true, true);
  // A table sfdisk does not know lists no partition line. (On a block device these lines begin
  // with "/dev"; an image file's begin with its path.)
  const bool known = std::any_of(listing.begin(), listing.end(),
                                 [&](const std::string& line) { return utils::trim(line).rfind(device, 0) == 0; });
  if (!known) {
    general_logger().notice("unrecognized partition table type, writing empty partitiontable");
    // This changes the disk: a read of a device without a recognized table leaves a new table on
    // it. The listing is then taken again, because the first one describes the old state.
    run("sfdisk", {"--no-reread", device}, true, true, true, "0,0\n\n\n\n\n");
    listing = run("sfdisk", {"--no-reread", "-l", device}, true, true, true);
  }
  parse_listing(listing);
  parse_sector_listing(run("sfdisk", {"--no-reread", "-uS", "-l", device}, true, true, true));
}

// Goes through the listing from top to bottom and depends on its order: the "Units" line sets
// bytesPerCylinder, which the partition lines after it use to compute byte offsets. A line that
// begins with the device path but does not fit the pattern is an error, so a table is not silently
// read in part.
void Harddisk::parse_listing(const std::vector<std::string>& lines) {
  static const types::Pattern kGeometry(R"(^.*?\s+(\d+)\s+cylinders,\s+(\d+)\s+heads,\s+(\d+)\s+sectors)");
  static const types::Pattern kUnits(R"(^.*?sectors\s+of\s+\d\s+\S\s+\d+\s+\S\s+(\d+)\s+bytes)");
  // The groups are: optional "p", number, boot star, start, end, size in units, a further size
  // column, type, and the rest. In "/dev/sda1 * 2048 1026047 1024000 500M 7 HPFS/NTFS/exFAT",
  // group 4 is 2048, group 5 is 1026047, group 6 is 1024000 and group 8 is "7".
  const types::Pattern partition_line("^" + literal(device) +
                                      R"((p*)(\d+)\s+(\**)\s*(\d+[+-]*)\s+(\d*[+-]*)\s+(\d+[+-]*)\s+(\d+[+-]*\S*)\s+(\S+)\s*(.*)$)");
  types::MatchGroups groups;
  for (const auto& raw : lines) {
    const std::string line(utils::trim(raw));
    const std::string lower = utils::to_lower(line);
    // rfind with position 0 can match only at the beginning, so this is a "starts with" test.
    if (lower.rfind("disk", 0) == 0) {
      for (const auto& geometry : run("sfdisk", {"-g", device}, false, false, false)) {
        if (utils::trim(geometry).empty()) continue;
        if (!kGeometry.match(geometry, groups)) {
          throw kelm::system::SystemError("Unable to get geometry for disk '" + device + "'");
        }
        cylinders = digits_of(groups[1]);
        heads = digits_of(groups[2]);
        sectors = digits_of(groups[3]);
        totalCylinders = cylinders;
      }
    } else if (lower.rfind("units", 0) == 0) {
      // A unit size of 0 is refused because the next step divides by it.
      if (!kUnits.match(line, groups) || digits_of(groups[1]) == 0) {
        throw kelm::system::SystemError("Unable to get bytes/cylinder for disk '" + device + "'");
      }
      bytesPerCylinder = digits_of(groups[1]);
      // Replaces the count taken from the geometry with one derived from the disk size, in the
      // unit this listing uses.
      totalCylinders = size / bytesPerCylinder;
    } else if (line.rfind(device, 0) == 0) {
      if (!partition_line.match(line, groups)) {
        throw kelm::system::SystemError("Unable to read partition table of disk '" + device + "'");
      }
      // A slot without an end value is unused and gets no record, so the position in partitions
      // need not match the partition number.
      if (!has_digits(groups[5])) continue;
      Map record;
      const std::string node = device + std::string(groups[1]) + std::string(groups[2]);
      record["device"] = node;
      record["number"] = digits_of(groups[2]);
      record["cylStart"] = digits_of(groups[4]);
      record["cylEnd"] = digits_of(groups[5]);
      record["cylSize"] = digits_of(groups[6]);
      record["start"] = digits_of(groups[4]) * bytesPerCylinder;
      // The listed end is inclusive, so one unit is added to get the first byte after the
      // partition. With 512-byte units, start 2048 and end 1026047 give 1048576 and 525336576, and
      // the difference equals the size of 1024000 * 512 = 524288000 bytes.
      record["end"] = (digits_of(groups[5]) + 1) * bytesPerCylinder;
      record["size"] = digits_of(groups[6]) * bytesPerCylinder;
      const std::string type = utils::to_lower(groups[8]);
      record["type"] = type;
      record["boot"] = groups[3] == "*";
      std::string fs = "unknown";
      // First guess at the filesystem from the partition type. The column may hold a hex id or the
      // first word of a type name, so both forms are compared. An answer from blkid below takes
      // precedence.
      if (type == "w95" || type == "b" || type == "c" || type == "e") fs = "fat32";
      if (type == "hpfs/ntfs/exfat" || type == "hfps/ntfs" || type == "7") fs = "ntfs";
      try {
        for (const auto& out : run("blkid", {"-o", "value", "-s", "TYPE", node}, false, false, false)) {
          if (!utils::trim(out).empty()) fs = std::string(utils::trim(out));
        }
      } catch (const std::exception& failure) {
        // blkid also fails for a partition that has no filesystem yet, which is a normal state, so
        // the guess is kept.
        general_logger().debug("blkid of '{}' failed: {}", node, failure.what());
      }
      record["fs"] = fs;
      partitions.push_back(std::move(record));
      bool found = false;
      // The device node may appear some time after the table has changed. It is checked up to 15
      // times with a second between checks, without any delay when it already exists. A node that
      // stays away causes only a warning, and the record is kept.
      for (int attempt = 0; attempt < 15 && !(found = node_exists(node)); ++attempt) pause(1);
      if (found) {
        general_logger().info("Device '{}' found", node);
      } else {
        general_logger().warning("Device '{}' not found", node);
      }
    }
  }
}

// Adds sector values to the records made by parse_listing, matched by partition number. A number
// without a record is ignored. These keys are what the writer needs when blockAlignment is on.
void Harddisk::parse_sector_listing(const std::vector<std::string>& lines) {
  static const types::Pattern kUnits(R"(^.*?sectors\s+of\s+\d\s+\S\s+\d+\s+\S\s+(\d+)\s+bytes)");
  const types::Pattern partition_line("^" + literal(device) + R"((p*)(\d+)\s+(\**)\s*(\d+[+-]*)\s+(\d*[+-]*)\s+(\d+[+-]*)\s+\S)");
  types::MatchGroups groups;
  for (const auto& raw : lines) {
    const std::string line(utils::trim(raw));
    if (utils::to_lower(line).rfind("units", 0) == 0) {
      if (!kUnits.match(line, groups) || digits_of(groups[1]) == 0) {
        throw kelm::system::SystemError("Unable to get bytes/sector for disk '" + device + "'");
      }
      bytesPerSector = digits_of(groups[1]);
      // Percent boundaries and the upper limit for new partitions rest on this total: 1073741824
      // bytes at 512 per sector are 2097152 sectors.
      totalSectors = size / bytesPerSector;
    } else if (line.rfind(device, 0) == 0) {
      if (!partition_line.match(line, groups)) {
        throw kelm::system::SystemError("Unable to read partition table (sectors) of disk '" + device + "'");
      }
      if (!has_digits(groups[5])) continue;
      if (Map* record = find_partition(digits_of(groups[2]))) {
        (*record)["secStart"] = digits_of(groups[4]);
        (*record)["secEnd"] = digits_of(groups[5]);
        (*record)["secSize"] = digits_of(groups[6]);
      }
    }
  }
}

// The pointer leads into the partitions vector and is valid only until an element is added or
// removed. An unused number gives nullptr, whereas getPartition throws for it.
Map* Harddisk::find_partition(std::int64_t number) {
  for (auto& record : partitions) {
    if (int_at(record, "number") == number) return &record;
  }
  return nullptr;
}

const Map& Harddisk::getPartition(std::int64_t number) const {
  for (const auto& record : partitions) {
    if (int_at(record, "number") == number) return record;
  }
  throw exceptions::ValueError(fmt::format("Partition {} does not exist", number));
}

void Harddisk::writePartitionTable() {
  with_hooks(
      system_->hooks(), [&](SystemSpecificHook& hook) { hook.pre_Harddisk_writePartitionTable(*this); },
      [&] { write_partition_table(); },
      [&](SystemSpecificHook& hook) { hook.post_Harddisk_writePartitionTable(*this); },
      [&](SystemSpecificHook& hook, const std::exception& e) { hook.error_Harddisk_writePartitionTable(*this, e); });
}

// Turns the records into an sfdisk script and applies it. The script describes the complete table,
// so a partition missing from the list disappears from the disk. Start and size come from the
// sector or the cylinder keys, depending on blockAlignment.
void Harddisk::write_partition_table() {
  const char* start_key = blockAlignment ? "secStart" : "cylStart";
  const char* size_key = blockAlignment ? "secSize" : "cylSize";
  // Each partition goes in under its own number (sfdisk takes it from the trailing digits of the
  // name before ":"); an empty slot is simply left out. Positional lines would let a later
  // partition slide into a free slot, and every call by number would then hit the wrong one.
  std::string disk_path = std::filesystem::absolute(device).string();
  // Names of disks that end in a digit need a "p" before the partition number: "/dev/nvme0n1"
  // gives "/dev/nvme0n1p1", while "/dev/sda" gives "/dev/sda1".
  if (!disk_path.empty() && std::isdigit(static_cast<unsigned char>(disk_path.back()))) disk_path += 'p';
  std::string input = "label: dos\n";
  for (std::int64_t slot = 1; slot <= 4; ++slot) {
    const Map* record = find_partition(slot);
    // A record must carry the keys of the current mode. One that lacks them is treated like an
    // empty slot and does not reach the script.
    if (record == nullptr || !record->contains(start_key) || !record->contains(size_key) || !record->contains("type")) {
      general_logger().debug("Partition {} not found, leaving its slot empty", slot);
      continue;
    }
    // A typical result is "/dev/sda1 : start=2048, size=1024000, type=7", followed by ", bootable"
    // when the flag is set.
    input += fmt::format("{}{} : start={}, size={}, type={}", disk_path, slot, int_at(*record, start_key),
                         int_at(*record, size_key),
                         record->at("type").is_string() ? record->at("type").as_string() : "");
    if (const Value* boot = record->find("boot"); boot != nullptr && boot->truthy()) input += ", bootable";
    input += "\n";
  }
  input += "\n";
  if (blockAlignment) {
    run("sfdisk", {"-L", "--no-reread", "-uS", "-f", device}, false, true, true, input);
  } else {
    run("sfdisk", {"-L", "--no-reread", device}, false, true, true, input);
  }
  // The kernel must learn the new layout before anyone relies on the partition nodes; the pause
  // afterwards gives the nodes time to settle.
  _forceReReadPartionTable();
  pause(2);
}

// Asks the kernel through partprobe to take over the table. The first attempt treats exit code 1
// as a failure. After five seconds a second one runs without the preload library and accepts that
// code; if it fails as well, its exception goes to the caller.
void Harddisk::_forceReReadPartionTable() {
  try {
    run("partprobe", {device}, false, true, false);
  } catch (const std::exception&) {
    general_logger().error("Forcing kernel reread partion table failed, waiting 5 sec. and try again");
    pause(5);
    try {
      run("partprobe", {device}, false, false, true);
    } catch (const std::exception&) {
      general_logger().error("Reread Partiontabel failed the second time, given up.");
      throw;
    }
  }
}

void Harddisk::deletePartitionTable() {
  with_hooks(
      system_->hooks(), [&](SystemSpecificHook& hook) { hook.pre_Harddisk_deletePartitionTable(*this); },
      [&] {
        general_logger().info("Deleting partition table on '{}'", device);
        // Clears the entire first sector, which holds the boot code and disk signature as well as
        // the four partition entries.
        write_bytes(device, 0, std::string(512, '\0'), O_WRONLY);
        _forceReReadPartionTable();
        label.reset();
        partitions.clear();
        // Runs with its own hooks, nested inside those of the deletion. If sfdisk finds no known
        // table after the wipe, this read also puts a new empty one on the disk.
        readPartitionTable();
      },
      [&](SystemSpecificHook& hook) { hook.post_Harddisk_deletePartitionTable(*this); },
      [&](SystemSpecificHook& hook, const std::exception& e) { hook.error_Harddisk_deletePartitionTable(*this, e); });
}

std::string Harddisk::readMasterBootRecord() {
  std::string result;
  with_hooks(
      system_->hooks(), [&](SystemSpecificHook& hook) { hook.pre_Harddisk_readMasterBootRecord(*this); },
      [&] { result = read_bytes(device, 0, 512); },
      [&](SystemSpecificHook& hook) { result = hook.post_Harddisk_readMasterBootRecord(*this, std::move(result)); },
      [&](SystemSpecificHook& hook, const std::exception& e) { hook.error_Harddisk_readMasterBootRecord(*this, e); });
  return result;
}

// Reads the first 512 bytes of the partition's own device node, not of the disk. The node name
// comes from the records, so an unknown number throws before anything is opened.
std::string Harddisk::readPartitionBootRecord(std::int64_t partition) {
  std::string result;
  with_hooks(
      system_->hooks(),
      [&](SystemSpecificHook& hook) { partition = hook.pre_Harddisk_readPartitionBootRecord(*this, partition); },
      [&] {
        const Value& node = getPartition(partition).at("device");
        result = read_bytes(node.as_string(), 0, 512);
      },
      [&](SystemSpecificHook& hook) {
        result = hook.post_Harddisk_readPartitionBootRecord(*this, partition, std::move(result));
      },
      [&](SystemSpecificHook& hook, const std::exception& e) {
        hook.error_Harddisk_readPartitionBootRecord(*this, partition, e);
      });
  return result;
}

void Harddisk::writeMasterBootRecord(const std::string& system_name) {
  std::string system = system_name;
  with_hooks(
      system_->hooks(), [&](SystemSpecificHook& hook) { system = hook.pre_Harddisk_writeMasterBootRecord(*this, system); },
      [&] {
        system = utils::to_lower(system);
        // Assumed when ms-sys cannot be asked or gives no usable version; the choice of option
        // below depends on it.
        std::string version = "2.1.3";
        try {
          const auto lines = run("ms-sys", {"-v"}, false, false, false);
          // The version follows a 14-character prefix: in "ms-sys version 2.1.3", position 14 is
          // the blank before the number, and trimming leaves "2.1.3".
          if (!lines.empty() && lines[0].size() > 14 && !utils::trim(lines[0].substr(14)).empty()) {
            version = std::string(utils::trim(lines[0].substr(14)));
          }
        } catch (const std::exception&) {
        }
        // Used for any system name not recognized below, which leaves the choice of boot record to
        // ms-sys.
        std::string option = "-w";
        if (system == "win2000" || system == "winxp" || system == "win2003" || system == "nt5") {
          option = "--mbr";
        } else if (system == "vista" || system == "win7" || system == "nt6") {
          // Version 2.1.3 gets one common option for this group. With another version, "vista"
          // selects --mbrvista, while "win7" and "nt6" select --mbr7.
          option = version == "2.1.3" ? "--mbrnt60" : (system == "vista" ? "--mbrvista" : "--mbr7");
        } else if (system == "win9x" || system == "win95" || system == "win98") {
          option = "--mbr95b";
        } else if (system == "dos" || system == "winnt") {
          option = "--mbrdos";
        }
        general_logger().info("Writing master boot record on '{}' (system: {})", device, system);
        try {
          run("ms-sys", {option, device}, false, true, false);
        } catch (const std::exception& failure) {
          general_logger().error("Failed to write mbr: {}", failure.what());
          throw kelm::system::SystemError(fmt::format("Failed to write mbr: {}", failure.what()));
        }
      },
      [&](SystemSpecificHook& hook) { hook.post_Harddisk_writeMasterBootRecord(*this, system); },
      [&](SystemSpecificHook& hook, const std::exception& e) { hook.error_Harddisk_writeMasterBootRecord(*this, system, e); });
}

void Harddisk::writePartitionBootRecord(std::int64_t partition, const std::string& fsType) {
  PartitionBootRecordArguments args{partition, fsType};
  with_hooks(
      system_->hooks(),
      [&](SystemSpecificHook& hook) { args = hook.pre_Harddisk_writePartitionBootRecord(*this, args); },
      [&] {
        const std::string type = utils::to_lower(args.fsType);
        // Apart from "auto", the filesystem name itself becomes the option: "NTFS" is lowered and
        // passed as "--ntfs". No list of names is checked here, so an unsupported one is left for
        // ms-sys to reject.
        const std::string option = type == "auto" ? "-w" : "--" + type;
        try {
          const std::string node = getPartition(args.partition).at("device").as_string();
          pause(10);
          const auto lines = run("ms-sys", {"-p", option, node}, false, true, false);
          // Normal termination is not enough; the first output line must confirm the write. The
          // exception thrown here is caught just below, so it is logged and wrapped like an
          // unknown partition or a failed command.
          if (lines.empty() || lines[0].find("successfully") == std::string::npos) {
            throw kelm::system::SystemError(lines.empty() ? std::string("no output") : lines[0]);
          }
        } catch (const std::exception& failure) {
          general_logger().error("Cannot write partition boot record: {}", failure.what());
          throw kelm::system::SystemError(fmt::format("Cannot write partition boot record: {}", failure.what()));
        }
      },
      [&](SystemSpecificHook& hook) { hook.post_Harddisk_writePartitionBootRecord(*this, args); },
      [&](SystemSpecificHook& hook, const std::exception& e) {
        hook.error_Harddisk_writePartitionBootRecord(*this, args, e);
      });
}

// Writes the partition's start sector into the NTFS boot record, where the field for hidden
// sectors lies at byte 28. A boot loader uses it to find the partition on the disk, so it must
// agree with the partition table after a partition was moved or restored from an image.
void Harddisk::setNTFSPartitionStartSector(std::int64_t partition, std::int64_t sector) {
  NTFSStartSectorArguments args{partition, sector};
  with_hooks(
      system_->hooks(),
      [&](SystemSpecificHook& hook) { args = hook.pre_Harddisk_setNTFSPartitionStartSector(*this, args); },
      [&] {
        const Map& record = getPartition(args.partition);
        const std::string node = record.contains("device") ? record.at("device").as_string()
                                                           : device + std::to_string(args.partition);
        // Sector 0 means "take it from the table". The value found is stored in args, so the post
        // hooks see the sector really used. If the record has no sector start either, nothing is
        // written.
        if (args.sector == 0) args.sector = int_at(record, "secStart");
        if (args.sector == 0) {
          general_logger().error("Failed to get partition start sector of partition '{}'", node);
          throw kelm::system::SystemError(fmt::format("Failed to get partition start sector of partition '{}'", node));
        }
        general_logger().info("Setting Partition start sector to {} in NTFS boot record on partition '{}'", args.sector,
                              node);
        general_logger().debug("Current value: {}", hex_bytes(read_bytes(node, 28, 4)));
        std::string value(4, '\0');
        for (int i = 0; i < 4; ++i) {
          // The field is four bytes wide with the lowest byte first: sector 2048, which is 0x800,
          // is written as 00 08 00 00.
          value[static_cast<std::size_t>(i)] = static_cast<char>((static_cast<std::uint64_t>(args.sector) >> (8 * i)) & 0xff);
        }
        write_bytes(node, 28, value, O_WRONLY);
        general_logger().debug("New value: {}", hex_bytes(read_bytes(node, 28, 4)));
      },
      [&](SystemSpecificHook& hook) { hook.post_Harddisk_setNTFSPartitionStartSector(*this, args); },
      [&](SystemSpecificHook& hook, const std::exception& e) {
        hook.error_Harddisk_setNTFSPartitionStartSector(*this, args, e);
      });
}

// Computes boundaries in the unit of the current mode, picks a number, trims the range against its
// neighbours, then writes the table and reads it back. The new entry is a provisional record that
// lives only until the read at the end replaces it with what sfdisk reports.
void Harddisk::createPartition(const std::string& start_text, const std::string& end_text, const std::string& fs_text,
                               const std::string& type_text, bool boot_flag, bool lba_flag,
                               std::optional<std::int64_t> given_number) {
  CreatePartitionArguments args{start_text, end_text, fs_text, type_text, boot_flag, lba_flag};
  with_hooks(
      system_->hooks(), [&](SystemSpecificHook& hook) { args = hook.pre_Harddisk_createPartition(*this, args); },
      [&] {
        const std::string fs = utils::to_lower(args.fs);
        const std::string type = utils::to_lower(args.type);
        std::string id;
        const bool hex = fs.size() == 2 && std::all_of(fs.begin(), fs.end(), [](char c) {
                           return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
                         });
        if (hex) {
          id = fs;
        } else if (fs == "ext2" || fs == "ext3" || fs == "ext4" || fs == "xfs" || fs == "reiserfs" ||
                   fs == "reiser4" || fs == "linux") {
          id = "83";
        } else if (fs == "linux-swap") {
          id = "82";
        } else if (fs == "fat32") {
          id = "c";
        } else if (fs == "ntfs") {
          id = "7";
        } else {
          throw exceptions::ValueError("Filesystem '" + fs + "' not supported!");
        }
        // Only entries of the boot sector's own table are handled, so extended and logical
        // partitions are refused.
        if (type != "primary") throw exceptions::ValueError("Type '" + type + "' not supported!");

        // Fixed once, so that all calculations below use the same unit.
        const bool sector_mode = blockAlignment;
        // Turns a boundary text into sectors or cylinders. Case and blanks do not matter, so "10
        // GB" equals "10gb". Only whole numbers work: "1.5g" is split into 1 and the unit ".5g"
        // and is refused. In sector mode with 512-byte sectors, "100M" gives 100 * 1048576 / 512 =
        // 204800.
        const auto convert = [&](const std::string& text) -> std::int64_t {
          std::string value;
          for (char c : utils::to_lower(text)) {
            if (c != ' ') value += c;
          }
          std::size_t digits = 0;
          while (digits < value.size() && std::isdigit(static_cast<unsigned char>(value[digits]))) ++digits;
          if (digits == 0) throw exceptions::ValueError("Bad partition boundary '" + text + "'");
          const double n = static_cast<double>(digits_of(value));
          const std::string unit = value.substr(digits);
          const double sector_bytes = static_cast<double>(bytesPerSector);
          const double cylinder_bytes = static_cast<double>(bytesPerCylinder);
          double result = 0;
          if (unit == "m" || unit == "mb") {
            result = n * 1048576.0 / (sector_mode ? sector_bytes : cylinder_bytes);
          } else if (unit == "g" || unit == "gb") {
            result = n * 1073741824.0 / (sector_mode ? sector_bytes : cylinder_bytes);
          } else if (unit == "%") {
            // Percentages refer to the whole disk, not to the free space: "50%" of 2097152 sectors
            // is 1048576.
            result = n / 100.0 * static_cast<double>(sector_mode ? totalSectors : totalCylinders);
          } else if (unit == "s") {
            result = sector_mode ? n : n * sector_bytes / cylinder_bytes;
          } else if (unit == "c") {
            result = sector_mode ? n * cylinder_bytes / sector_bytes : n;
          } else if (unit.empty()) {
            // A bare number counts as cylinders, even in sector mode, where it is converted.
            result = sector_mode ? n * cylinder_bytes / sector_bytes : n;
          } else {
            throw exceptions::ValueError("Bad partition boundary '" + text + "'");
          }
          return static_cast<std::int64_t>(std::nearbyint(result));
        };
        std::int64_t start = convert(args.start);
        std::int64_t end = convert(args.end);
        if (sector_mode) {
          // Rounds the start up to the next multiple of 2048 sectors, which is 1 MiB with 512-byte
          // sectors. A start of 3000 has remainder 952 and moves to 4096.
          if (start % 2048 != 0) start += 2048 - start % 2048;
          // Moves the end to the last sector of its 2048-sector block, so the next partition can
          // begin on a boundary. An end of 5000 becomes 6143, and an end of 204800, already a
          // multiple, becomes 206847.
          end = end + 2048 - end % 2048 - 1;
          if (start < 2048) start = 2048;
          if (end >= totalSectors) end = totalSectors - 1;
        } else {
          if (start < 0) start = 0;
          if (end >= totalCylinders) end = totalCylinders - 1;
        }
        const char* start_key = sector_mode ? "secStart" : "cylStart";
        const char* end_key = sector_mode ? "secEnd" : "cylEnd";
        // A given number of 0 counts as not given; the default is one more than the number of
        // existing records.
        std::int64_t number = given_number.value_or(0) != 0 ? *given_number
                                                             : static_cast<std::int64_t>(partitions.size()) + 1;
        for (const auto& record : partitions) {
          // If an existing partition starts at or behind the new end, the new one takes the number
          // just before it. With only partition 2 on the disk, the default would be 2; a range
          // that lies in front of it gets number 1 instead. This can also lower a number the
          // caller asked for.
          if (record.contains(start_key) && int_at(record, start_key) >= end && int_at(record, "number") - 1 <= number) {
            number = int_at(record, "number") - 1;
          }
        }
        if (const Map* before = find_partition(number - 1); before != nullptr && before->contains(end_key)) {
          // Both ends are inclusive, so the first free position is one after the previous end: if
          // that is 206847, the start moves to 206848.
          if (start <= int_at(*before, end_key)) start = int_at(*before, end_key) + 1;
        }
        if (const Map* after = find_partition(number + 1); after != nullptr && after->contains(start_key)) {
          if (end >= int_at(*after, start_key)) end = int_at(*after, start_key) - 1;
        }
        if (start < 2048) start = 2048;
        // Checked only now because the search above can move the number, even down to 0 when the
        // range lies in front of partition 1.
        if (number < 1 || number > 4) throw exceptions::ValueError(fmt::format("Cannot create partition {}", number));
        const char* unit = sector_mode ? "sec" : "cyl";
        general_logger().info("Creating partition on '{}': number: {}, type '{}', filesystem '{}', start: {} {}, end: {} {}.",
                              device, number, id, fs, start, unit, end, unit);
        const std::int64_t unit_bytes = sector_mode ? bytesPerSector : bytesPerCylinder;
        // There is no "device" key, since the node does not exist yet. The record must be in the
        // list before the table is written, because the writer takes all its entries from there.
        Map record{{"number", number},
                   {start_key, start},
                   {end_key, end},
                   {sector_mode ? "secSize" : "cylSize", end - start + 1},
                   {"start", start * unit_bytes},
                   {"end", end * unit_bytes},
                   {"size", (end - start + 1) * unit_bytes},
                   {"type", id},
                   {"fs", fs},
                   {"boot", args.boot},
                   {"lba", args.lba}};
        partitions.push_back(std::move(record));
        // Post hooks thus receive the final, adjusted boundaries instead of the text the caller
        // passed in.
        args.start = std::to_string(start);
        args.end = std::to_string(end);
        writePartitionTable();
        readPartitionTable();
      },
      [&](SystemSpecificHook& hook) { hook.post_Harddisk_createPartition(*this, args); },
      [&](SystemSpecificHook& hook, const std::exception& e) { hook.error_Harddisk_createPartition(*this, args, e); });
}

// Removes the records with this number, writes the remaining table and reads it back. The other
// partitions keep their numbers, because the writer places each one in its own slot.
void Harddisk::deletePartition(std::int64_t partition) {
  const auto& hooks = system_->hooks();
  for (const auto& hook : hooks.snapshot()) partition = hook->pre_Harddisk_deletePartition(*this, partition);
  try {
    general_logger().info("Deleting partition '{}' on '{}'", partition, device);
    std::optional<std::string> removed_device;
    bool removed = false;
    for (auto it = partitions.begin(); it != partitions.end();) {
      if (int_at(*it, "number") != partition) {
        ++it;
        continue;
      }
      removed = true;
      const Value* node = it->find("device");
      // A record may lack a node name, in which case there is no node whose disappearance could be
      // awaited.
      removed_device = node != nullptr && node->is_string() ? std::optional(node->as_string()) : std::nullopt;
      it = partitions.erase(it);
    }
    if (!removed) {
      general_logger().warning("Cannot delete non existing partition '{}'.", partition);
      // Leaves the whole method, so neither the disk nor the post hooks are touched. Inside
      // with_hooks a return would end only the callback, and the post hooks would still run.
      return;
    }
    writePartitionTable();
    readPartitionTable();
    if (removed_device) {
      // Waits up to five seconds for the old node to vanish, so that callers do not find a stale
      // device. If it remains, the method still finishes normally.
      for (int attempt = 0; attempt < 5 && node_exists(*removed_device); ++attempt) pause(1);
    }
  } catch (const std::exception& failure) {
    for (const auto& hook : hooks.snapshot()) hook->error_Harddisk_deletePartition(*this, partition, failure);
    throw;
  }
  for (const auto& hook : hooks.snapshot()) hook->post_Harddisk_deletePartition(*this, partition);
}

// Builds a Harddisk for each disk found, either from lines supplied by the caller or by scanning.
// Creating the objects reads each table, with all the effects this has. The result is never empty,
// because finding no disk is an error. The System must outlive the returned objects.
std::vector<Harddisk> getHarddisks(const System& system, const std::optional<std::vector<std::string>>& data) {
  std::vector<Harddisk> disks;
  std::vector<std::string> lines;
  ExecuteOptions options;
  options.shell = false;
  options.ignoreExitCode = types::List{1};
  if (data) {
    lines = *data;
  } else if (node_exists(utils::fixed_path("/dev/cciss"))) {
    general_logger().notice("HP Smart Array detected, trying to workarround scan problem.");
    for (const auto& entry : std::filesystem::directory_iterator(utils::fixed_path("/dev/cciss"))) {
      const std::string name = entry.path().filename().string();
      // The directory holds disks and their partitions side by side. A disk such as "c0d0" has
      // four characters and is kept, while its partition "c0d0p1" has six and is skipped.
      if (name.size() >= 5) continue;
      const std::string dev = "/dev/cciss/" + name;
      const auto out = system.execute(std::vector<std::string>{system.which("sfdisk"), "--no-reread", "-s", dev}, options).lines;
      // The block count serves only the debug message here; the Harddisk object determines its
      // size itself.
      const std::int64_t blocks = types::forceInt(Value(out.empty() ? std::string() : std::string(utils::trim(out[0]))));
      general_logger().debug("Found disk =>>> dev: '{}', size: {:0.2f} GB", dev, static_cast<double>(blocks) / 1000000);
      disks.emplace_back(system, dev);
    }
    if (disks.empty()) throw kelm::system::SystemError("No harddisks found!");
    return disks;
  } else {
    lines = system.execute(std::vector<std::string>{system.which("sfdisk"), "--no-reread", "-s"}, options).lines;
  }
  for (const auto& line : lines) {
    const std::string trimmed(utils::trim(line));
    // Skips lines that name no device, such as the total that sfdisk prints at the end.
    if (trimmed.rfind("/dev", 0) != 0) continue;
    const auto parts = utils::split(trimmed, ':');
    // A line such as "/dev/sda: 488386584" splits into the path and the number of 1024-byte
    // blocks. Any other number of parts means the output is not in the expected form, and the scan
    // stops with an error.
    if (parts.size() != 2) throw exceptions::ValueError("Bad sfdisk line '" + trimmed + "'");
    const std::int64_t blocks = types::forceInt(Value(std::string(utils::trim(parts[1]))));
    general_logger().debug("Found disk =>>> dev: '{}', size: {:0.2f} GB", parts[0], static_cast<double>(blocks) / 1000000);
    disks.emplace_back(system, parts[0]);
  }
  if (disks.empty()) throw kelm::system::SystemError("No harddisks found!");
  return disks;
}

}  // namespace kelm::legacy::system
