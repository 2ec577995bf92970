#pragma once
// A Windows driver INF file read for the hardware its driver supports: the PCI, HD audio, USB and
// ACPI ids of its model sections, the device class and the names of its source disks. Content
// is never refused: lines that give no device are logged and skipped.

#include <string>
#include <vector>

#include "common/types/value.hpp"
#include "legacy/util/config_file.hpp"

namespace kelm::legacy::util {

struct InfDevice {
  std::string path;    // the directory of the INF file
  std::string class_;  // lower-cased; "???" when the file names none
  std::string vendor;  // 4 upper-case hexadecimal digits, as written for ACPI
  std::string device;
  std::string type;  // "HDAUDIO", "PCI", "USB" or "ACPI"

  // {path, class, vendor, device, type}.
  types::Map asMap() const;
  bool operator==(const InfDevice&) const = default;
};

class InfFile : public ConfigFile {
 public:
  explicit InfFile(const types::Value& filename, const types::Value& lockFailTimeout = kDefaultLockFailTimeout);

  void parse(const std::vector<std::string>& lines = {});
  const std::vector<InfDevice>& getDevices();
  const std::vector<std::string>& getSourceDisksNames();
  // A device of the type (any type without one) and vendor whose device is the given one. Ids
  // that are not 4 hexadecimal digits are logged and give false.
  bool isDeviceKnown(const types::Value& vendorId, const types::Value& deviceId,
                     const types::Value& deviceType = {});

 protected:
  void parse_file() override { parse(); }

 private:
  std::vector<InfDevice> devices_;
  std::vector<std::string> source_disks_names_;
};

}  // namespace kelm::legacy::util
