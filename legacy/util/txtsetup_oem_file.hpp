#pragma once
// The txtsetup.oem file of a Windows text-mode setup driver disk: which PCI devices a driver
// component supports, the service it installs, the files of which disk it needs and the registry
// values it sets. Written back with CR LF line ends in the Windows-1250 code page; read as UTF-8
// when the bytes are UTF-8, else in that code page.

#include <optional>
#include <string>
#include <vector>

#include "common/types/value.hpp"
#include "legacy/util/config_file.hpp"

namespace kelm::legacy::util {

struct TxtSetupDevice {
  std::string vendor;
  std::optional<std::string> device;
  std::optional<std::string> extra;  // the rest of the hardware id after the device
  std::string type = "PCI";
  std::string serviceName;
  std::string componentName;
  std::string componentId;
  bool operator==(const TxtSetupDevice&) const = default;
};

struct TxtSetupFile {
  std::string fileType;
  std::string diskName;
  std::string filename;
  std::string componentName;
  std::string componentId;
  std::optional<std::string> optionName;
  bool operator==(const TxtSetupFile&) const = default;
};

struct TxtSetupComponentOption {
  std::string componentName;
  std::string description;
  std::string componentId;
  std::optional<std::string> optionName;
  bool operator==(const TxtSetupComponentOption&) const = default;
};

struct TxtSetupDefault {
  std::string componentName;
  std::string componentId;
  bool operator==(const TxtSetupDefault&) const = default;
};

struct TxtSetupDisk {
  std::string diskName;
  std::string description;
  std::string tagfile;
  std::string driverDir;
  bool operator==(const TxtSetupDisk&) const = default;
};

struct TxtSetupConfig {
  std::string keyName;
  std::string valueName;
  std::string valueType;
  std::string value;
  std::string componentId;
  bool operator==(const TxtSetupConfig&) const = default;
};

class TxtSetupOemFile : public ConfigFile {
 public:
  explicit TxtSetupOemFile(const types::Value& filename, const types::Value& lockFailTimeout = kDefaultLockFailTimeout);

  // ValueError for a line that lacks its "=" or fields, and when the file lists no device or no
  // disk; the object then stays unparsed.
  void parse(const std::vector<std::string>& lines = {});

  const std::vector<TxtSetupDevice>& getDevices();
  // Bad ids raise ValueError.
  bool isDeviceKnown(const types::Value& vendorId, const types::Value& deviceId, const types::Value& deviceType = {});
  // The first device of the vendor and device (or listed without device) whose component suits
  // the architecture ("x86", "x64", "arm64" or "all"); ValueError when there is none.
  const TxtSetupDevice& getDevice(const types::Value& vendorId, const types::Value& deviceId,
                                  const types::Value& deviceType = {}, const types::Value& architecture = "x86");
  // "<driver directory>/<file name>" of the device component's files, of the given types only
  // when types are given.
  std::vector<std::string> getFilesForDevice(const types::Value& vendorId, const types::Value& deviceId,
                                             const types::Value& deviceType = {},
                                             const std::vector<std::string>& fileTypes = {},
                                             const types::Value& architecture = "x86");
  const TxtSetupComponentOption& getComponentOptionsForDevice(const types::Value& vendorId,
                                                              const types::Value& deviceId,
                                                              const types::Value& deviceType = {},
                                                              const types::Value& architecture = "x86");
  // Makes the first option the default when the file names none and drops "dll" files.
  void applyWorkarounds();
  // Replaces the file; a character the code page cannot hold raises ValueError before the file
  // is touched.
  void generate();

  const std::vector<TxtSetupFile>& files() const { return files_; }
  const std::vector<std::string>& componentNames() const { return component_names_; }
  const std::vector<TxtSetupComponentOption>& componentOptions() const { return component_options_; }
  const std::vector<TxtSetupDefault>& defaultComponentIds() const { return defaults_; }
  const std::vector<std::string>& serviceNames() const { return service_names_; }
  const std::vector<TxtSetupDisk>& driverDisks() const { return disks_; }
  const std::vector<TxtSetupConfig>& configs() const { return configs_; }

 protected:
  void parse_file() override { parse(); }

 private:
  std::vector<std::string> read_file_lines();
  void clear();

  std::vector<TxtSetupDevice> devices_;
  std::vector<TxtSetupFile> files_;
  std::vector<std::string> component_names_;
  std::vector<TxtSetupComponentOption> component_options_;
  std::vector<TxtSetupDefault> defaults_;
  std::vector<std::string> service_names_;
  std::vector<TxtSetupDisk> disks_;
  std::vector<TxtSetupConfig> configs_;
};

}  // namespace kelm::legacy::util
