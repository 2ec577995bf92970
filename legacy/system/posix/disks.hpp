#pragma once
// The POSIX layer's disk facts: file-system space, mount state from "/proc/mounts" (below the
// fixed-path root), unmounting with retries, and the bus type and storage controller of a block
// device from `hwinfo` and `lshw`.

#include "legacy/system/layer.hpp"

namespace kelm::legacy::system::posix {

types::Map getDiskSpaceUsage(const System& self, const std::string& path);
// True when the argument is the device or the mount point of a line of "/proc/mounts" (escapes
// such as "\040" not undone); false on systems other than Linux.
bool is_mounted(const System& self, const std::string& devOrMountpoint);
// Fails with NotImplementedError "mount not implemented on <system name>".
void mount(const System& self, const std::string& dev, const std::string& mountpoint, const types::Map& options);
// Runs `umount` until it succeeds, up to `max_attempts` times with 3 s between attempts; nothing
// when the argument is not mounted. SystemError "Failed to umount '<argument>': <failure>".
void umount(const System& self, const std::string& devOrMountpoint, std::int64_t max_attempts);
std::optional<std::string> getBlockDeviceBusType(const System& self, const std::string& device);
std::optional<types::Map> getBlockDeviceContollerInfo(const System& self, const std::string& device,
                                                      const std::optional<std::vector<std::string>>& lshwoutput);

// True when a line of "/proc/mounts" names the argument as its device or mount point.
bool listed_in_proc_mounts(const std::string& devOrMountpoint);
// The bus type of `device` in `hwinfo --disk --cdrom` output.
std::optional<std::string> bus_type_from_hwinfo(const std::vector<std::string>& lines, const std::string& device);

}  // namespace kelm::legacy::system::posix
