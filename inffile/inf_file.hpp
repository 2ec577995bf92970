#pragma once
// Reader of Windows driver setup information files (".inf"): the [Version] data, the
// manufacturers with their target-OS decorations, the device lines of the models sections and the
// install directives that the driver database and the registry export need (AddService, AddReg,
// Reboot). Everything else stays plain section text.
//
// One INFFile stands for one file and belongs to one caller at a time; it holds no global state,
// so different files can be parsed on several threads at once. The parser never writes.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "inffile/hardware_id.hpp"
#include "inffile/target_os_version.hpp"

namespace kelm::inffile {

// An operation that this reader knows of but does not carry out.
class NotImplementedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class INFSectionType {
  STRINGS,
  VERSION,
  MANUFACTURER,
  DD_INSTALL,
  DD_INSTALL_HW,
  SERVICE_INSTALL,
  EVENT_LOG_INSTALL,
  ADD_REGISTRY_SECTION,
  ADD_INTERFACE_SECTION,
};
// "strings", "version", "manufacturer", "DDInstall", "DDInstall.HW", "service-install-section",
// "event-log-install", "add-registry-section", "add-interface-section".
std::string_view to_string(INFSectionType type);

struct INFSection {
  // Trimmed and lower-cased.
  std::string name;
  std::optional<INFSectionType> type;
  // Logical lines after comment removal, trimming, continuation and placeholder substitution.
  std::vector<std::string> lines;
  // The section whose directive named this one most recently.
  std::optional<std::string> ref_section;
};

struct INFDriverVer {
  std::chrono::sys_days date;
  std::array<std::uint32_t, 4> version{};
};

struct INFVersion {
  std::string Class;
  // Without braces, upper case.
  std::string ClassGUID;
  std::string Provider;
  INFDriverVer DriverVer;
};

struct INFManufacturer {
  std::string name;
  std::string models_section_name;
  std::vector<INFTargetOSVersion> target_os_version;
};

// Every directive names the section that holds its line.
struct INFAddRegDirective {
  std::string section;
  std::string reg_root;
  std::string subkey;
  // Unset when the line has no third field.
  std::optional<std::string> value_entry_name;
  std::optional<std::uint32_t> flags;
  std::vector<std::string> values;
  std::optional<std::string> security_descriptor_string;

  // The fields as error messages show the directive.
  std::string repr() const;
};

struct INFDelRegDirective {
  std::string section;
  std::string reg_root;
  std::string subkey;
  std::optional<std::string> value_entry_name;
  std::optional<std::uint32_t> flags;
};

struct INFBitRegDirective {
  std::string section;
  std::string reg_root;
  std::string subkey;
  std::optional<std::string> value_entry_name;
  std::optional<std::uint32_t> flags;
  std::optional<std::string> byte_mask;
  std::optional<std::string> byte_to_modify;
};

struct INFRebootDirective {
  std::string section;
};

struct INFServiceTriggerInstall {
  std::optional<std::string> TriggerType;
  std::optional<std::string> Action;
  std::optional<std::string> SubType;
  std::optional<std::string> DataItem;
  std::optional<std::string> FailureActions;
};

struct INFServiceFailureActionsInstall {
  std::optional<std::string> ResetPeriod;
  std::optional<std::string> NonCrashFailures;
  std::optional<std::string> Action;
};

struct INFServiceInstallDirective {
  std::string section;
  std::string ServiceName;
  std::optional<std::int64_t> flags;
  std::optional<std::string> DisplayName;
  std::optional<std::string> Description;
  std::optional<std::int64_t> ServiceType;
  std::optional<std::int64_t> StartType;
  std::optional<std::int64_t> ErrorControl;
  std::optional<std::string> ServiceBinary;
  std::optional<std::string> StartName;
  std::optional<std::string> LoadOrderGroup;
  std::optional<std::string> Dependencies;
  std::optional<std::string> Security;
  std::optional<std::string> RequiredPrivileges;
  std::optional<std::string> ServiceSidType;
  std::optional<std::string> DelayedAutoStart;
  std::optional<std::string> AddTrigger;
  std::optional<std::string> BootFlags;
  std::vector<INFAddRegDirective> AddReg;
  std::vector<INFDelRegDirective> DelReg;
  std::vector<INFBitRegDirective> BitReg;
};

using INFInstallDirective = std::variant<INFAddRegDirective, INFRebootDirective, INFServiceInstallDirective>;

struct INFDevice {
  std::string description;
  std::string manufacturer;
  // The lower-case name of the install section used.
  std::string configuration;
  std::optional<INFHardwareID> hardware_id;
  std::vector<INFHardwareID> compatible_ids;
  // The decoration of the models section that lists the device; unset for the undecorated one.
  std::optional<INFTargetOSVersion> target_os_version;
  // Shared by the devices of one install section: a driver lists hundreds of devices that install
  // alike.
  std::shared_ptr<const std::vector<INFInstallDirective>> directives;

  // The directives of the install section, then those of its ".services" and ".hw" sections.
  const std::vector<INFInstallDirective>& install_directives() const;
  // The hardware id (when there is one), then the compatible ids.
  std::vector<INFHardwareID> hardware_ids() const;
};

class INFFile {
 public:
  // Reads nothing yet; FileNotFoundError "INF file not found: '<absolute path>'" when the path
  // does not exist. `inf_name` defaults to the file name in lower case.
  explicit INFFile(const std::filesystem::path& path, std::optional<std::string> inf_name = std::nullopt);

  // Reads and interprets the whole file, replacing every earlier result; a failure leaves the
  // object unparsed.
  void parse();
  // The same on bytes read elsewhere; the path then only names the file in messages.
  void parse_bytes(std::string_view bytes);

  // The devices of the file for `target_os_version`, at most one per hardware id (the newest
  // applicable decoration wins, then the most specific install section); parses first if needed.
  std::vector<INFDevice> get_devices(const INFTargetOSVersion& target_os_version,
                                     const std::optional<std::string>& manufacturer = std::nullopt,
                                     const std::optional<INFHardwareID>& hardware_id = std::nullopt);
  bool is_compatible(const INFTargetOSVersion& target_os_version,
                     const std::optional<INFHardwareID>& hardware_id = std::nullopt);

  const std::filesystem::path& path() const { return path_; }
  const std::string& inf_name() const { return inf_name_; }
  // "utf-16-le", "utf-16-be", "utf-8", "windows-1258" or "iso-8859-1"; empty before parsing.
  const std::string& encoding() const { return encoding_; }
  bool parsed() const { return parsed_; }
  const std::optional<INFVersion>& version() const { return version_; }
  // In file order.
  const std::vector<INFSection>& sections() const { return sections_; }
  const INFSection* section(std::string_view name) const;
  // Name and value in the order of first definition.
  const std::vector<std::pair<std::string, std::string>>& strings() const { return strings_; }
  const std::vector<INFManufacturer>& manufacturers() const { return manufacturers_; }
  // Every device line, once per install section candidate, in file-walk order.
  const std::vector<INFDevice>& devices() const { return devices_; }

  // The hash of the file's bytes, read once and then remembered.
  std::uint64_t hash();
  // "<inf_name>_<architecture INF form>_<hash in at least eight hexadecimal digits>".
  std::string get_driver_database_dir_name(Architecture architecture);

 private:
  std::filesystem::path path_;
  std::string inf_name_;
  std::string encoding_;
  bool parsed_ = false;
  std::optional<INFVersion> version_;
  std::vector<INFSection> sections_;
  std::unordered_map<std::string, std::size_t> section_index_;
  std::vector<std::pair<std::string, std::string>> strings_;
  std::vector<INFManufacturer> manufacturers_;
  std::vector<INFDevice> devices_;
  std::optional<std::uint64_t> hash_;
};

}  // namespace kelm::inffile
