#pragma once
// The hardware id databases in the pci.ids layout (usb.ids has the same one): vendor lines, device
// lines under them indented by one tab, subsystem lines by two. The class lists after the vendors
// are not read. Only a line whose first non-blank character is "#" is a comment; "#" and ";"
// elsewhere belong to the names. Bad lines are logged and skipped; the lines under a vendor or device line that was
// skipped are skipped too, so no name lands under another vendor.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/types/value.hpp"
#include "legacy/util/config_file.hpp"

namespace kelm::legacy::util {

class PciidsFile : public ConfigFile {
 public:
  explicit PciidsFile(const types::Value& filename, const types::Value& lockFailTimeout = kDefaultLockFailTimeout);

  void parse(const std::vector<std::string>& lines = {});
  // Ids are forced to 4 upper-case hexadecimal digits first (ValueError when they are not); the
  // file is parsed on first use. No value for ids the file does not list.
  std::optional<std::string> getVendor(const types::Value& vendorId);
  std::optional<std::string> getDevice(const types::Value& vendorId, const types::Value& deviceId);
  std::optional<std::string> getSubDevice(const types::Value& vendorId, const types::Value& deviceId,
                                          const types::Value& subVendorId, const types::Value& subDeviceId);

 protected:
  void parse_file() override { parse(); }

 private:
  struct Device {
    std::string name;
    // "<subvendor>:<subdevice>" to name.
    std::unordered_map<std::string, std::string> subdevices;
  };
  struct Vendor {
    std::string name;
    std::unordered_map<std::string, Device> devices;
  };
  std::unordered_map<std::string, Vendor> vendors_;
};

// The same layout and class for usb.ids.
using UsbidsFile = PciidsFile;

}  // namespace kelm::legacy::util
