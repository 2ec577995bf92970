/*
 * Reads facts about file systems and block devices from statvfs, /proc/mounts, hwinfo and lshw,
 * and unmounts with retries. Outside programs run through the System argument as plain argument
 * vectors, and their output lines are matched against patterns or split at whitespace. No result
 * is kept between calls, so a later call asks the system afresh. A device search that finds
 * nothing gives nullopt, while a failing statvfs or a last failed umount throws SystemError.
 */
#include "legacy/system/posix/disks.hpp"

#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "common/system/text_file.hpp"
#include "common/types/force.hpp"
#include "common/types/patterns.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/text.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::system::posix {
namespace {

using types::Map;
using types::Value;
using util::general_logger;

// Options of a command given as an argument vector, run without a shell.
ExecuteOptions argument_vector() {
  ExecuteOptions options;
  // With the shell on, execute would put /bin/sh -c in front, and the shell would take the second
  // element, such as a device path, as $0 instead of an argument.
  options.shell = false;
  return options;
}

// The pause between two unmount attempts.
constexpr std::chrono::seconds kUmountPause{3};

}  // namespace

bool listed_in_proc_mounts(const std::string& devOrMountpoint) {
  const std::string text = kelm::system::read_text_file(utils::fixed_path("/proc/mounts"));
  for (const auto& line : utils::split(text, '\n')) {
    const auto fields = kelm::system::split_whitespace(line);
    // Whole fields are compared, so "/mnt/" does not find a mount on "/mnt". The size tests let
    // blank lines pass without a match.
    if ((!fields.empty() && fields[0] == devOrMountpoint) || (fields.size() > 1 && fields[1] == devOrMountpoint)) {
      return true;
    }
  }
  return false;
}

namespace {

// Left-pads with zeros to four digits: "5f" becomes "005f". The min keeps the unsigned subtraction
// from wrapping when the text is longer than four.
std::string padded_id(std::string_view hex) { return std::string(4 - std::min<std::size_t>(4, hex.size()), '0') + std::string(hex); }

Map controller(std::string_view hw_path, const std::string& device, std::string_view description, std::string_view vendor,
               std::string_view product) {
  return Map{{"hwPath", std::string(hw_path)},
             {"device", device},
             {"description", std::string(description)},
             {"vendorId", types::forceHardwareVendorId(Value(padded_id(vendor)))},
             {"deviceId", types::forceHardwareDeviceId(Value(padded_id(product)))}};
}

}  // namespace

Map getDiskSpaceUsage(const System&, const std::string& path) {
  struct statvfs stats {};
  if (::statvfs(path.c_str(), &stats) != 0) {
    throw kelm::system::SystemError(fmt::format("Failed to get file-system statistics of '{}': {}", path, std::strerror(errno)));
  }
  const auto block = static_cast<std::int64_t>(stats.f_bsize);
  const auto total = static_cast<std::int64_t>(stats.f_blocks);
  // f_bavail leaves out the blocks reserved for the superuser, so those count as used: with 1000
  // blocks in total and 250 available, usage is 0.75 even if some of the rest are free.
  const auto available = static_cast<std::int64_t>(stats.f_bavail);
  // A file system without blocks has nothing in use.
  const double usage = total > 0 ? static_cast<double>(total - available) / static_cast<double>(total) : 0.0;
  Map result{{"capacity", block * total}, {"available", block * available}, {"used", block * (total - available)},
             {"usage", usage}};
  general_logger().info("Disk space usage for path '{}': {}", path, types::repr(Value(result)));
  return result;
}

bool is_mounted(const System& self, const std::string& devOrMountpoint) {
  if (self.name() != "linux") return false;
  return listed_in_proc_mounts(devOrMountpoint);
}

void mount(const System&, const std::string&, const std::string&, const Map&) {
  struct utsname uts {};
  ::uname(&uts);
  throw NotImplementedError(std::string("mount not implemented on ") + uts.sysname);
}

void umount(const System& self, const std::string& devOrMountpoint, std::int64_t max_attempts) {
  if (!self.is_mounted(devOrMountpoint)) {
    general_logger().info("'{}' not mounted, no need to umount", devOrMountpoint);
    return;
  }
  // The loop has no condition of its own and is left by the return or the throw. With max_attempts
  // 3, the first two failures are each followed by the pause and the third throws; with 0 or less,
  // umount is still tried once.
  for (std::int64_t attempt = 1;; ++attempt) {
    try {
      self.execute(std::vector<std::string>{self.which("umount"), devOrMountpoint}, argument_vector());
      general_logger().info("'{}' umounted", devOrMountpoint);
      return;
    } catch (const std::exception& failure) {
      if (attempt >= max_attempts) {
        general_logger().error("Failed to umount '{}': {}", devOrMountpoint, failure.what());
        throw kelm::system::SystemError(fmt::format("Failed to umount '{}': {}", devOrMountpoint, failure.what()));
      }
      general_logger().warning("Failed to umount '{}' (attempt #{}): {}", devOrMountpoint, attempt, failure.what());
      std::this_thread::sleep_for(kUmountPause);
    }
  }
}

std::optional<std::string> bus_type_from_hwinfo(const std::vector<std::string>& lines, const std::string& device) {
  // "s*" accepts both "Device File:" and "Device Files:"; a later line of either kind replaces the
  // list taken from an earlier one.
  static const types::Pattern kDeviceFiles(R"(^\s+Device Files*:(.*)$)");
  // Takes the first word inside the parentheses: "#12 (SATA controller)" gives "SATA".
  static const types::Pattern kAttached(R"(^\s+Attached to:\s+[^\(]+\((\S+)\s*)");
  std::vector<std::string> devices;
  std::optional<std::string> type;
  types::MatchGroups groups;
  for (const auto& line : lines) {
    // A line of blanks alone ends an entry and clears both values. A line with no characters fails
    // this test and both patterns, so the values carry on.
    if (!line.empty() && line.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
      devices.clear();
      type.reset();
    } else if (kDeviceFiles.match(line, groups)) {
      std::string rest(groups[1]);
      std::vector<std::string> parts;
      if (rest.find(',') != std::string::npos) {
        parts = utils::split(rest, ',');
      } else if (rest.find('(') != std::string::npos) {
        // "/dev/sr0 (/dev/sg1)" loses its closing parenthesis here, is split at the opening one,
        // and trimming leaves "/dev/sr0" and "/dev/sg1".
        std::replace(rest.begin(), rest.end(), ')', ' ');
        parts = utils::split(rest, '(');
      } else {
        parts = {rest};
      }
      devices.clear();
      for (const auto& part : parts) devices.push_back(std::string(utils::trim(part)));
    } else if (kAttached.match(line, groups)) {
      type = std::string(groups[1]);
    }
    // Tested after every line because an entry may give its type before or after its device names;
    // the first line at which both are known decides.
    if (type && std::find(devices.begin(), devices.end(), device) != devices.end()) {
      general_logger().info("Bus type of device '{}' is '{}'", device, *type);
      return type;
    }
  }
  return std::nullopt;
}

std::optional<std::string> getBlockDeviceBusType(const System& self, const std::string& device) {
  std::string path = device;
  std::error_code error;
  // The error_code form gives false for a missing path instead of throwing, so such a name is
  // searched for as it was given.
  if (std::filesystem::is_symlink(path, error)) {
    const std::filesystem::path target = std::filesystem::read_symlink(path, error);
    if (!error) path = target.is_absolute() ? target.string() : (std::filesystem::path(path).parent_path() / target).string();
  }
  const auto result = self.execute(std::vector<std::string>{self.which("hwinfo"), "--disk", "--cdrom"}, argument_vector());
  return bus_type_from_hwinfo(result.lines, path);
}

// Makes two passes. The first collects storage controllers that have a device column and looks for
// the disk's own line beneath one of them; the second falls back to the first AHCI or RAID
// controller without that column.
std::optional<Map> getBlockDeviceContollerInfo(const System& self, const std::string& device,
                                               const std::optional<std::vector<std::string>>& lshwoutput) {
  static const types::Pattern kWithDevice(
      R"(^(/\S+)\s+(\S+)\s+storage\s+(\S+.*)\s\[([a-fA-F0-9]{1,4}):([a-fA-F0-9]{1,4})\]$)");
  static const types::Pattern kAhci(
      R"(^(/\S+)\s+storage\s+(\S+.*[Aa][Hh][Cc][Ii].*)\s\[([a-fA-F0-9]{1,4}):([a-fA-F0-9]{1,4})\]$)");
  static const types::Pattern kRaid(
      R"(^(/\S+)\s+storage\s+(\S+.*[Rr][Aa][Ii][Dd].*)\s\[([a-fA-F0-9]{1,4}):([a-fA-F0-9]{1,4})\]$)");
  std::vector<std::string> lines;
  if (lshwoutput && !lshwoutput->empty()) {
    lines = *lshwoutput;
  } else {
    ExecuteOptions options = argument_vector();
    options.captureStderr = false;
    options.env = self.get_subprocess_environment(std::nullopt, true, true);
    lines = self.execute(std::vector<std::string>{"lshw", "-short", "-numeric"}, options).lines;
  }
  // Controllers by hardware path, in the order they were first stored.
  std::vector<std::pair<std::string, Map>> controllers;
  types::MatchGroups groups;
  for (const auto& line : lines) {
    if (kWithDevice.match(line, groups)) {
      Map found = controller(groups[1], std::string(groups[2]), groups[3], groups[4], groups[5]);
      const std::string hw_path(groups[1]);
      auto stored = std::find_if(controllers.begin(), controllers.end(), [&](const auto& c) { return c.first == hw_path; });
      if (stored != controllers.end()) {
        stored->second = std::move(found);
      } else {
        controllers.emplace_back(hw_path, std::move(found));
      }
      continue;
    }
    const auto parts = kelm::system::split_whitespace(line);
    if (parts.size() < 4 || utils::to_lower(parts[1]) != device) continue;
    // At most four parts: the fourth holds the rest of the line.
    for (const auto& [hw_path, info] : controllers) {
      // The added slash keeps "/0/1" from claiming "/0/10/0.0.0". Only controllers listed above
      // the disk's line are known at this point.
      if (parts[0].rfind(hw_path + "/", 0) == 0) return info;
    }
  }
  for (const auto& line : lines) {
    // Both patterns number their groups alike, so either match fills the same fields. The
    // controller's path is not compared with the disk's.
    if (kAhci.match(line, groups) || kRaid.match(line, groups)) {
      return controller(groups[1], device, groups[2], groups[3], groups[4]);
    }
  }
  return std::nullopt;
}

}  // namespace kelm::legacy::system::posix
