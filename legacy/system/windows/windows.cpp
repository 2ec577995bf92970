/*
 * Implements the Windows side of the system layer on top of a `WinApi` object, through which the
 * registry, account, power, drive and share calls run; firmware facts come from PowerShell
 * instead. `WindowsSystem` holds the logic, and its methods turn Win32-style results into the
 * program's own value types and exceptions. `windows_operations` wraps one shared `WindowsSystem`
 * in a table of callbacks, and `windows_layer` joins that table with the process-wide hook list
 * into a `System`. Registry keys and tokens opened here are held by a scope guard, so they are
 * closed on errors too. Some failures are only logged and answered with a default, while others
 * reach the caller, so check each method before relying on an exception.
 */
#include "legacy/system/windows/windows.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <regex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/system/execute.hpp"
#include "common/system/subprocess_environment.hpp"
#include "common/types/force.hpp"
#include "common/utils/base64.hpp"
#include "common/utils/text.hpp"
#include "legacy/system/efi_signature_list.hpp"
#include "legacy/system/windows/network.hpp"
#include "legacy/system/windows/pe_version.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::system::windows {
namespace {

using util::general_logger;

// Closes a registry key or handle when the scope ends, on every path.
class Closer {
 public:
  // `registry` selects the closing call: true for keys from the registry functions, false for
  // handles such as a process token. The guard keeps a reference to `api`, which must outlive it.
  Closer(WinApi& api, Handle handle, bool registry) : api_(api), handle_(handle), registry_(registry) {}
  // A destructor that lets an exception out ends the process, above all while another exception is
  // already unwinding, so a failed close is only logged at debug level.
  ~Closer() {
    try {
      if (registry_) {
        api_.reg_close_key(handle_);
      } else {
        api_.close_handle(handle_);
      }
    } catch (const std::exception& error) {
      general_logger().debug("Failed to close handle {}: {}", handle_, error.what());
    }
  }
  // A copy would close the same handle a second time, when it may already belong to something
  // else.
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

 private:
  WinApi& api_;
  Handle handle_;
  bool registry_;
};

// Maps the stored alternatives to script values: text stays text, a string list becomes a `List`,
// and what remains must be bytes, or `std::get` throws.
types::Value registry_value(const RegistryData& data) {
  if (const auto* text = std::get_if<std::string>(&data.data)) return *text;
  if (const auto* number = std::get_if<std::uint64_t>(&data.data)) {
    // Numbers that fit are handed out as signed 64-bit, so ordinary values have a single integer
    // type. Only those above 9223372036854775807 stay unsigned, because the cast would turn them
    // negative.
    if (*number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*number);
    }
    return *number;
  }
  if (const auto* texts = std::get_if<std::vector<std::string>>(&data.data)) {
    types::List list;
    for (const std::string& text : *texts) list.emplace_back(text);
    return list;
  }
  return std::get<types::Bytes>(data.data);
}

// Chooses the registry type from the value: booleans and integers become numbers, and everything
// else is stored as `REG_SZ` text through `forceUnicode`. A negative integer throws, since the
// number is kept unsigned.
RegistryData registry_data(const types::Value& value) {
  std::optional<std::uint64_t> number;
  if (value.is_bool()) {
    number = value.as_bool() ? 1 : 0;
  } else if (const auto* signed_number = std::get_if<std::int64_t>(&value.storage())) {
    if (*signed_number < 0) {
      throw exceptions::ValueError(fmt::format("Cannot store the negative number {} in the registry", *signed_number));
    }
    number = static_cast<std::uint64_t>(*signed_number);
  } else if (const auto* unsigned_number = std::get_if<std::uint64_t>(&value.storage())) {
    number = *unsigned_number;
  }
  // The size of the number decides the type, not its source type: 4294967295 still fits
  // `REG_DWORD`, while 4294967296 needs `REG_QWORD`. A boolean therefore ends up as a `REG_DWORD`
  // of 1 or 0.
  if (number) return {*number > 4294967295ULL ? REG_QWORD : REG_DWORD, *number};
  return {REG_SZ, types::forceUnicode(value)};
}

// Strings are shown bare, without the quoting that `repr` may add; other values go through `repr`.
std::string value_text(const types::Value& value) {
  if (const auto* text = std::get_if<std::string>(&value.storage())) return *text;
  return types::repr(value);
}

// Runs a PowerShell command (no shell, at most 10 s) and returns its trimmed output.
std::string powershell(const std::string& command) {
  const auto output = kelm::system::execute({"powershell", "-ExecutionPolicy", "ByPass", "-c", command}, {},
                                            kelm::system::Seconds(10));
  // Trimming matters to the callers: they compare the output with exact words such as "UEFI" or
  // decode it as Base64, and a trailing line break would spoil both.
  return std::string(utils::trim(output.standard_output));
}

std::string upper(std::string text) {
  // The cast to `unsigned char` is required because `toupper` is undefined for negative values,
  // which a plain `char` can hold for non-ASCII bytes.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// A function-local static is built on first use, so hooks can be registered even while other
// static objects are still being initialised. The add, remove and snapshot functions below and
// `windows_layer` all go through this one list.
HookList& windows_hooks() {
  static HookList list;
  return list;
}
void addSystemHook(HookPointer hook) { windows_hooks().add(std::move(hook)); }
void removeSystemHook(const SystemSpecificHook* hook) { windows_hooks().remove(hook); }
std::vector<HookPointer> hooks() { return windows_hooks().snapshot(); }

// Finds the release part of a hotfix name by scanning the table for the first matching row.
// Version 6.1 on "x64" gives "win7-win2008r2"; a version with no row, such as 5.1, gives
// "unknown".
std::string hotfix_release_token(int major, int minor, const std::string& architecture) {
  struct Release {
    int major;
    int minor;  // -1: any minor version
    const char* x86;
    const char* x64;
  };
  static constexpr Release kReleases[] = {
      {6, 0, "vista-win2008", "vista-win2008"}, {6, 1, "win7", "win7-win2008r2"},
      {6, 2, "win8", "win8-win2012"},           {6, 3, "win81", "win81-win2012r2"},
      {10, -1, "win10", "win10-win2016"},       {11, -1, "win11", "win11"},
  };
  for (const Release& release : kReleases) {
    // A negative `minor` in the row acts as a wildcard, so 10.0 and any other 10.x share one row,
    // while the 6.x releases need an exact match.
    if (release.major == major && (release.minor < 0 || release.minor == minor)) {
      // Any architecture other than exactly "x64" takes the x86 column.
      return architecture == "x64" ? release.x64 : release.x86;
    }
  }
  return "unknown";
}

const std::vector<std::string>& file_version_keys() {
  static const std::vector<std::string> keys = {
      "CompanyName",     "SpecialBuild",     "Comments",        "FileDescription", "FileVersion",  "InternalName",
      "LegalCopyright", "LegalTrademarks", "OriginalFilename", "PrivateBuild",    "ProductName", "ProductVersion"};
  return keys;
}

// --- Programs -----------------------------------------------------------------------------------

std::string WindowsSystem::which(const std::string& cmd) const {
  {
    // The memo is a list ordered by last use. A hit is spliced to the front, which moves the node
    // without copying it and keeps `it` valid for the return. The lock covers only this scan and
    // is released before the search below, so a slow lookup does not hold up other threads.
    const std::lock_guard lock(which_mutex_);
    for (auto it = which_memo_.begin(); it != which_memo_.end(); ++it) {
      if (it->first == cmd) {
        which_memo_.splice(which_memo_.begin(), which_memo_, it);
        return it->second;
      }
    }
  }
  const std::optional<std::string> found = api_->find_executable(cmd);
  // A miss is not remembered, so a program installed later is found on the next call. A hit is
  // kept and is not checked again, even if the file has since moved.
  if (!found) throw util::CommandNotFoundException(fmt::format("Command '{}' not found in PATH", cmd));
  const std::lock_guard lock(which_mutex_);
  // New entries go to the front, so the one dropped when the memo exceeds `kWhichMemo` is the
  // least recently used.
  which_memo_.emplace_front(cmd, *found);
  if (which_memo_.size() > kWhichMemo) which_memo_.pop_back();
  return *found;
}

// --- System facts -------------------------------------------------------------------------------

std::string WindowsSystem::getArchitecture() const {
  // A failed query is logged and answered with "x86", so callers such as `getKelmHotfixName` get a
  // usable text and need no error handling of their own.
  try {
    return api_->is_wow64_process() ? "x64" : "x86";
  } catch (const std::exception& error) {
    general_logger().error("Error determining OS-Architecture: '{}'; returning default: 'x86'", error.what());
    return "x86";
  }
}

std::string WindowsSystem::getKelmHotfixName() const {
  const std::string architecture = getArchitecture();
  const auto [major, minor] = api_->windows_version();
  // The architecture appears twice: it selects the release token and is also written out. On x64
  // with version 10.0 the name is the prefix followed by "-win10-win2016-x64-glb".
  return fmt::format("{}-{}-{}-glb", kHotfixPrefix, hotfix_release_token(major, minor, architecture), architecture);
}

std::string WindowsSystem::getHostname() const { return utils::to_lower(api_->computer_name()); }

std::string WindowsSystem::getFQDN() const {
  const std::string fqdn = utils::to_lower(api_->resolver_fqdn());
  const std::string hostname = getHostname();
  // Fewer than two dots is taken as no full domain name, so "pc1" or "pc1.local" yields just the
  // host name.
  if (std::count(fqdn.begin(), fqdn.end(), '.') < 2) return hostname;
  // Only the domain part comes from the resolver; the first label is replaced by the computer
  // name. With the computer "pc1" and the resolver answer "alias.example.org", the result is
  // "pc1.example.org".
  return hostname + fqdn.substr(fqdn.find('.'));
}

// Returns the version strings of a PE file. A file that cannot be opened or read throws, but one
// that is no PE file or has no version data gives the standard keys with empty values, so callers
// can look those keys up without checking that they exist.
std::map<std::string, std::string> WindowsSystem::getFileVersionInfo(const std::string& filename) const {
  std::map<std::string, std::string> info;
  for (const std::string& key : file_version_keys()) info[key] = "";
  std::string image;
  {
    // The inner scope closes the file before the image is parsed, so it is not held open during
    // the later work.
    std::ifstream file(filename, std::ios::binary);
    if (!file) {
      throw std::filesystem::filesystem_error("Cannot open file", filename, std::error_code(errno, std::generic_category()));
    }
    image.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (file.bad()) {
      throw std::filesystem::filesystem_error("Cannot read file", filename, std::make_error_code(std::errc::io_error));
    }
  }
  PeVersionInfo version = read_pe_version_info(image);
  if (version.status == PeVersionStatus::NotPe) {
    general_logger().warning("File {} is not a valid PE file", filename);
    return info;
  }
  if (version.status == PeVersionStatus::NoVersionInfo) {
    general_logger().warning("Could not find file version info in file {}", filename);
    return info;
  }
  // Strings that were found overwrite the empty defaults. A string whose name is not among the
  // standard keys is added as well, so the map can be larger than the default set.
  for (auto& [key, value] : version.strings) info[key] = std::move(value);
  types::Map shown;
  for (const auto& [key, value] : info) shown.append_unique(key, value);
  general_logger().debug("File version info for '{}': {}", filename, types::repr(shown));
  return info;
}

types::Value WindowsSystem::getProgramFilesDir() const {
  return getRegistryValue(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir");
}

std::string WindowsSystem::getSystemDrive() const { return api_->environment_variable("SystemDrive").value_or("c:"); }

// --- Registry -----------------------------------------------------------------------------------

std::uint32_t WindowsSystem::registry_access(std::uint32_t access, const std::string& view) const {
  // "sysnative" means the registry view that matches this process, judged by its pointer size: 8
  // bytes selects "64bit", otherwise "32bit". A view that matches neither name leaves the access
  // mask alone, and Windows then picks its default.
  const std::string effective = view == "sysnative" ? (sizeof(void*) == 8 ? "64bit" : "32bit") : view;
  if (effective == "32bit") return access | KEY_WOW64_32KEY;
  if (effective == "64bit") return access | KEY_WOW64_64KEY;
  return access;
}

types::Value WindowsSystem::getRegistryValue(Handle key, const std::string& subKey, const std::string& valueName,
                                             const std::string& view) const {
  const Handle opened = api_->reg_open_key_ex(key, subKey, 0, registry_access(KEY_READ, view));
  // The guard is created right after the open, so the key is closed even if the query throws. The
  // result is built before the guard runs.
  const Closer closer(*api_, opened, true);
  return registry_value(api_->reg_query_value_ex(opened, valueName));
}

void WindowsSystem::setRegistryValue(Handle key, const std::string& subKey, const std::string& valueName,
                                     const types::Value& value, const std::string& view) const {
  // The value is converted before the key is touched, so one that cannot be stored, such as -1,
  // throws without leaving a newly created key behind.
  const RegistryData data = registry_data(value);
  const Handle opened = api_->reg_create_key_ex(key, subKey, registry_access(KEY_WRITE, view));
  const Closer closer(*api_, opened, true);
  api_->reg_set_value_ex(opened, valueName, data);
}

void WindowsSystem::createRegistryKey(Handle key, const std::string& subKey) const {
  // Creating the key also opens it, so the returned handle must be closed although nothing is
  // written.
  const Handle created = api_->reg_create_key(key, subKey);
  const Closer closer(*api_, created, true);
}

// --- Privileges, power and the clock ------------------------------------------------------------

void WindowsSystem::adjustPrivilege(const std::string& priv, bool enable) const {
  const Handle token = api_->open_process_token(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY);
  const Closer closer(*api_, token, false);
  const std::uint64_t luid = api_->lookup_privilege_value(priv);
  api_->adjust_token_privileges(token, false, luid, enable ? SE_PRIVILEGE_ENABLED : 0);
}

// Shared path of `reboot` and `shutdown`, which differ only in the flag. `wait` may be any value
// that `forceInt` accepts; the message shows it as given, before conversion, so a bad value is
// already in the log when the conversion throws.
void WindowsSystem::power_off(const types::Value& wait, bool reboot) const {
  general_logger().notice("{} in {} seconds", reboot ? "Rebooting" : "Shutting down", value_text(wait));
  const std::int64_t seconds = types::forceInt(wait);
  // Windows refuses the shutdown call unless this privilege is enabled in the token, so the order
  // matters. `abortShutdown` needs the same step for the same reason.
  adjustPrivilege(SE_SHUTDOWN_NAME);
  api_->initiate_system_shutdown(reboot ? "Kelm reboot" : "Kelm shutdown", seconds, true, reboot);
}

void WindowsSystem::reboot(const types::Value& wait) const { power_off(wait, true); }
void WindowsSystem::shutdown(const types::Value& wait) const { power_off(wait, false); }

void WindowsSystem::abortShutdown() const {
  general_logger().notice("Aborting system shutdown");
  adjustPrivilege(SE_SHUTDOWN_NAME);
  api_->abort_system_shutdown();
}

// A missing or empty text throws, but any later problem, from a wrong format to a refusal by the
// system, is only logged. A normal return therefore does not prove that the clock was changed.
void WindowsSystem::setLocalSystemTime(const std::optional<std::string>& timestring) const {
  if (!timestring || timestring->empty()) {
    throw exceptions::ValueError(
        "Invalid timestring given. It should be in format like: '2014-07-15 13:20:24.085661'");
  }
  try {
    // The full match guarantees that each captured group is two or four digits, so the `stoi`
    // calls below cannot fail. A fraction of one to six digits is required, but it is not captured
    // or used.
    static const std::regex kFormat(R"((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.\d{1,6})");
    std::smatch match;
    if (!std::regex_match(*timestring, match, kFormat)) {
      throw exceptions::ValueError(
          fmt::format("time data '{}' does not match format '%Y-%m-%d %H:%M:%S.%f'", *timestring));
    }
    SystemTime time;
    time.year = std::stoi(match[1]);
    time.month = std::stoi(match[2]);
    time.day = std::stoi(match[3]);
    time.hour = std::stoi(match[4]);
    time.minute = std::stoi(match[5]);
    time.second = std::stoi(match[6]);
    const std::chrono::year_month_day date{std::chrono::year(time.year),
                                           std::chrono::month(static_cast<unsigned>(time.month)),
                                           std::chrono::day(static_cast<unsigned>(time.day))};
    // The pattern checks only digits, so ranges are checked here. `date.ok()` knows month lengths
    // and leap years: it rejects 2023-02-29 and accepts 2024-02-29.
    if (!date.ok() || time.hour > 23 || time.minute > 59 || time.second > 61) {
      throw exceptions::ValueError(fmt::format("time data '{}' is out of range", *timestring));
    }
    general_logger().info("Setting Systemtime Time to {}", *timestring);
    api_->set_system_time(time);
  } catch (const std::exception& error) {
    general_logger().error("Failed to set System Time: '{}'", error.what());
  }
}

// --- Firmware facts -----------------------------------------------------------------------------

bool WindowsSystem::inUEFIMode() const {
  try {
    return powershell("Write-Host $env:firmware_type") == "UEFI";
  } catch (const std::exception& error) {
    general_logger().debug("Failed to determine firmware type: {}", error.what());
    return false;
  }
}

bool WindowsSystem::getUEFISecureBootEnabled() const {
  try {
    // The cmdlet reports an error on machines without UEFI, so a result that is not exactly "True"
    // and any exception both count as not enabled.
    return powershell("Confirm-SecureBootUEFI") == "True";
  } catch (const std::exception& error) {
    general_logger().debug("Failed to determine Secure Boot status: {}", error.what());
    return false;
  }
}

// PowerShell encodes the raw bytes of the `db` variable as Base64 so that they survive text
// output, and they are decoded again here before parsing. Any failure yields an empty list, which
// looks the same as a database without certificates.
std::vector<ssl::Certificate> WindowsSystem::getUEFISecureBootCertificates() const {
  try {
    // The variable's data comes without the attribute word the Linux variables carry.
    const auto data = utils::base64_decode(powershell("[Convert]::ToBase64String((Get-SecureBootUEFI -Name db).Bytes)"));
    if (!data) throw exceptions::ValueError("The signature database is no Base64 text");
    return get_secure_boot_certificates_from_efivar_payload(*data);
  } catch (const std::exception& error) {
    general_logger().debug("Failed to get Secure Boot certificates: {}", error.what());
    return {};
  }
}

// --- Network adapters ---------------------------------------------------------------------------

std::vector<AdapterInfo> WindowsSystem::getNetworkInterfaces() const { return adapter_records(*api_); }

std::optional<std::string> WindowsSystem::getDefaultNetworkInterfaceName() const {
  return default_interface_name(*api_);
}

// --- Drives and network shares ------------------------------------------------------------------

std::string WindowsSystem::getFreeDrive(const std::string& startLetter) const {
  const std::string start = utils::to_lower(startLetter);
  if (start.size() == 1 && start[0] >= 'a' && start[0] <= 'z') {
    for (char letter = start[0]; letter <= 'z'; ++letter) {
      const std::string drive = std::string(1, letter) + ":";
      if (api_->get_drive_type(drive) == DRIVE_NO_ROOT_DIR) return drive;
    }
  }
  throw kelm::system::SystemError("No free drive available");
}

std::optional<std::string> WindowsSystem::get_available_drive_letter(const std::string& start,
                                                                     const std::string& end) const {
  // Guards the `start[0]` and `end[0]` accesses below, of which only the first characters count.
  if (start.empty() || end.empty()) return std::nullopt;
  std::string used;
  for (const std::string& drive : api_->get_logical_drive_strings()) {
    // Only the letter of each drive string is kept, in lower case, so "C:\" is noted as "c".
    if (!drive.empty()) used += static_cast<char>(std::tolower(static_cast<unsigned char>(drive[0])));
  }
  // `end` itself is not tried: from "c" to "f" the candidates are c, d and e. Unlike
  // `getFreeDrive`, the result carries no colon, and finding nothing gives an empty optional
  // instead of an exception.
  for (char letter = start[0]; letter < end[0]; ++letter) {
    if (used.find(letter) == std::string::npos) {
      general_logger().info("Available drive letter '{}' found", letter);
      return std::string(1, letter);
    }
  }
  return std::nullopt;
}

types::Map WindowsSystem::getDiskSpaceUsage(const std::string& path) const {
  // A single character is taken as a drive letter and gets its colon, so "c" becomes "c:"; longer
  // paths are passed on as they are.
  const std::string volume = path.size() == 1 ? path + ":" : path;
  const DiskFreeSpace space = api_->get_disk_free_space(volume);
  // Windows counts space in clusters. With 8 sectors of 512 bytes a cluster is 4096 bytes, so 1000
  // clusters with 250 free give a capacity of 4096000, 1024000 available, 3072000 used and a usage
  // of 0.75.
  const std::uint64_t cluster = space.sectors_per_cluster * space.bytes_per_sector;
  const std::uint64_t capacity = space.total_clusters * cluster;
  const std::uint64_t available = space.free_clusters * cluster;
  // The values are unsigned, so without this check a free count above the total would wrap round
  // to a huge number.
  const std::uint64_t used = capacity > available ? capacity - available : 0;
  types::Map usage;
  usage.insert_or_assign("capacity", capacity);
  usage.insert_or_assign("available", available);
  usage.insert_or_assign("used", used);
  // Usage is a fraction from 0 to 1, not a percentage. A volume that reports no capacity gives 0.0
  // and avoids dividing by zero.
  usage.insert_or_assign("usage", capacity == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(capacity));
  general_logger().info("Disk space usage for path '{}': {}", volume, types::repr(usage));
  return usage;
}

// Connects a network share to a drive letter. The mountpoint and the scheme of `dev` are checked
// first, then the remote name and login are built, and only then is the old connection on the
// drive dropped and the new one made. Bad input therefore fails before an existing connection is
// touched.
void WindowsSystem::mount(const std::string& dev, const std::string& mountpoint, const types::Map& options) const {
  static const std::regex kMountpoint("^([a-z]:|dynamic)$", std::regex::icase);
  if (!std::regex_match(mountpoint, kMountpoint)) {
    general_logger().error("Invalid mountpoint '{}'", mountpoint);
    throw exceptions::ValueError(fmt::format("Invalid mountpoint '{}'", mountpoint));
  }
  std::string drive = mountpoint;
  if (mountpoint == "dynamic") {
    const auto letter = get_available_drive_letter();
    if (!letter) throw kelm::system::SystemError("Dynamic mountpoint detection and no free mountpoint available");
    // The search returns a bare letter, while the connection calls below use the drive with its
    // colon.
    drive = *letter + ":";
  }
  const std::string lower_dev = utils::to_lower(dev);
  const bool smb = lower_dev.starts_with("smb://") || lower_dev.starts_with("cifs://");
  const bool webdav = lower_dev.starts_with("webdavs://") || lower_dev.starts_with("https://");
  if (!smb && !webdav) throw NotImplementedError(fmt::format("Mounting fs type '{}' not implemented", dev));

  // Reads an option as text and treats missing, null and empty alike, so an empty user name or
  // password counts as not given.
  const auto option = [&options](const char* name) -> std::optional<std::string> {
    const types::Value* value = options.find(name);
    if (value == nullptr || value->is_null()) return std::nullopt;
    std::string text = types::forceUnicode(*value);
    if (text.empty()) return std::nullopt;
    return text;
  };
  std::optional<std::string> username = option("username");
  const std::optional<std::string> password = option("password");
  // Registered before the connection is attempted, so that the log messages that follow can be
  // filtered for the password.
  if (password) logging::secret_filter().add_secrets({*password});

  std::string remote;
  if (smb) {
    static const std::regex kSmb("^(smb|cifs)://([^/]+/.+)$", std::regex::icase);
    std::smatch match;
    if (!std::regex_match(dev, match, kSmb)) throw exceptions::ValueError(fmt::format("Bad smb/cifs uri '{}'", dev));
    const std::string path = match[2];
    const std::size_t first = path.find('/');
    const std::size_t second = path.find('/', first + 1);
    remote = "\\\\" + path.substr(0, first) + "\\" + path.substr(first + 1, second - first - 1);
    if (username) {
      std::optional<std::string> domain = option("domain");
      // A login without a domain is taken as an account of this computer, so "bob" becomes the
      // host name, a backslash and "bob".
      if (!domain) domain = getHostname();
      std::string user = *username;
      // A domain written in the user name wins over the `domain` option. The domain ends at the
      // first backslash and the user starts after the last.
      if (const std::size_t slash = user.find('\\'); slash != std::string::npos) {
        domain = user.substr(0, slash);
        user = user.substr(user.rfind('\\') + 1);
      }
      username = *domain + "\\" + user;
    }
  } else {
    remote = dev;
    if (remote.starts_with("webdavs://")) remote.replace(0, 10, "https://");
  }

  try {
    try {
      // The drive may still hold an earlier connection, which would make the new one fail. The
      // flag also removes a remembered connection from the user's profile, and `true` forces the
      // disconnect even with open files.
      api_->wnet_cancel_connection2(drive, CONNECT_UPDATE_PROFILE, true);
    } catch (const WindowsError& error) {
      // A drive with no connection is the normal case here and must not stop the mount; any other
      // error code does.
      if (error.winerror() != ERROR_NOT_CONNECTED) throw;
      general_logger().debug("Failed to umount '{}': {}", drive, error.what());
    }
    general_logger().notice("Mounting '{}' to '{}'", dev, drive);
    // The password comes before the user name, as in the Windows function itself. Either may be
    // empty, in which case Windows falls back to its default credentials.
    api_->wnet_add_connection2({RESOURCETYPE_DISK, drive, remote, std::nullopt}, password, username, 0);
  } catch (const std::exception& error) {
    general_logger().error("Failed to mount '{}': {}", dev, error.what());
    throw kelm::system::SystemError(fmt::format("Failed to mount '{}': {}", dev, error.what()));
  }
}

// Unmounting a drive that is not connected succeeds quietly, so the call can be repeated. Other
// Windows errors leave with their own type and code, while any other standard exception is wrapped
// in a `SystemError`.
void WindowsSystem::umount(const std::string& mountpoint) const {
  try {
    api_->wnet_cancel_connection2(mountpoint, CONNECT_UPDATE_PROFILE, true);
  } catch (const WindowsError& error) {
    if (error.winerror() != ERROR_NOT_CONNECTED) throw;
    general_logger().debug("Failed to umount '{}': {}", mountpoint, error.what());
  } catch (const std::exception& error) {
    general_logger().error("Failed to umount '{}': {}", mountpoint, error.what());
    throw kelm::system::SystemError(fmt::format("Failed to umount '{}': {}", mountpoint, error.what()));
  }
}

// --- Local accounts -----------------------------------------------------------------------------

std::pair<std::string, std::string> WindowsSystem::local_account(const std::string& username) const {
  const std::string computer = upper(getHostname());
  std::string domain = computer;
  std::string user = username;
  if (const std::size_t slash = username.find('\\'); slash != std::string::npos) {
    domain = upper(username.substr(0, slash));
    user = username.substr(username.rfind('\\') + 1);
  }
  if (domain != computer) throw exceptions::ValueError(fmt::format("Can only handle domain {}", computer));
  return {domain, user};
}

void WindowsSystem::createUser(const std::string& username, const std::string& password,
                               const std::vector<std::string>& groups) const {
  // The password is registered with the log filter before anything else, so that no later message
  // can be written ahead of the filter knowing it.
  logging::secret_filter().add_secrets({password});
  const auto [domain, user] = local_account(username);
  const std::string server = "\\\\" + domain;
  api_->net_user_add(server, {user, password, USER_PRIV_USER, std::nullopt, UF_NORMAL_ACCOUNT | UF_SCRIPT});
  // Groups are joined one by one after the account exists. If one fails, the exception leaves the
  // account and the earlier memberships in place, so a retry meets an existing user.
  for (const std::string& group : groups) {
    general_logger().info("Adding user '{}' to group '{}'", user, group);
    api_->net_local_group_add_members(server, group, domain + "\\" + user);
  }
}

// Apart from a foreign domain, which throws, failures are logged or ignored, and a normal return
// does not prove that the account is gone; use `existsUser` to find out.
void WindowsSystem::deleteUser(const std::string& username, bool deleteProfile) const {
  const auto [domain, user] = local_account(username);
  if (deleteProfile) {
    std::optional<std::string> sid;
    try {
      // The SID must be read while the account still exists, because it is looked up by name and
      // the profile can only be deleted by SID. Without one, the profile step is skipped and the
      // account is still deleted.
      sid = getUserSid(username);
    } catch (const std::exception&) {
    }
    if (sid) {
      try {
        api_->delete_profile(*sid);
      } catch (const std::exception& error) {
        general_logger().info("Failed to delete user profile '{}' (sid {}): {}", username, *sid, error.what());
      }
    }
  }
  try {
    api_->net_user_del("\\\\" + domain, user);
  } catch (const std::exception& error) {
    general_logger().info("Failed to delete user '{}': {}", username, error.what());
  }
}

bool WindowsSystem::existsUser(const std::string& username) const {
  const auto [domain, user] = local_account(username);
  // Windows account names ignore case, so both sides are lowered before comparing.
  const std::string wanted = utils::to_lower(user);
  for (const std::string& name : api_->net_user_enum("\\\\" + domain)) {
    if (utils::to_lower(name) == wanted) return true;
  }
  return false;
}

// Unlike `local_account`, this accepts a foreign domain, since the lookup can resolve accounts
// beyond this computer. A name without a domain is looked up on the local machine.
std::string WindowsSystem::getUserSid(const std::string& username) const {
  std::string domain = upper(getHostname());
  std::string user = username;
  if (const std::size_t slash = username.find('\\'); slash != std::string::npos) {
    domain = upper(username.substr(0, slash));
    user = username.substr(username.rfind('\\') + 1);
  }
  return api_->lookup_account_name(domain + "\\" + user);
}

std::string WindowsSystem::getAdminGroupName() const {
  // The group's name depends on the language of Windows, for example "Administratoren" on a German
  // system, so it is resolved from its fixed identifier and never assumed.
  const std::string name = api_->lookup_account_sid({SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
  general_logger().info("Admin group name is '{}'", name);
  return name;
}

// --- The layer ----------------------------------------------------------------------------------

Operations windows_operations(std::shared_ptr<const WindowsSystem> windows) {
  Operations table;
  // The environment argument is ignored: the search and its memo depend on the command name alone.
  table.which = [windows](const System&, const std::string& cmd, const std::optional<Environment>&) {
    return windows->which(cmd);
  };
  // A copy of the process environment; the Windows operation takes no arguments.
  table.get_subprocess_environment = [](const System&, std::optional<Environment>, bool, bool) {
    return kelm::system::current_environment();
  };
  // The running child of `getHandle` is a Windows process with Windows pipes, which the table's
  // result (a child of the launcher) cannot carry: that mode is offered by WindowsSystem only.
  table.execute = [windows](const System& self, const Command& cmd, const ExecuteOptions& options) -> ExecuteResult {
    if (options.getHandle) {
      throw NotImplementedError(fmt::format("execute with getHandle not implemented on {}", self.name()));
    }
    return ExecuteResult{windows->execute(cmd, options).lines, std::nullopt};
  };
  table.terminateProcess = [windows](const System&, std::optional<std::int64_t> processId) {
    // The table identifies a process by its id only, so the handle-like first argument is passed
    // as empty.
    windows->terminateProcess(std::nullopt, processId);
  };
  table.getHostname = [windows](const System&) { return windows->getHostname(); };
  table.getFQDN = [windows](const System&) { return windows->getFQDN(); };
  // Windows makes no distinction here, so both name queries give the same answer.
  table.getLocalFqdn = [windows](const System&) { return windows->getFQDN(); };
  table.getKernelParams = [](const System& self) -> TextMap {
    throw NotImplementedError(fmt::format("getKernelParams not implemented on {}", self.name()));
  };
  table.getEthernetDevices = [](const System& self) -> std::vector<std::string> {
    throw NotImplementedError(fmt::format("getEthernetDevices not implemented on {}", self.name()));
  };
  table.getNetworkInterfaces = [windows](const System&) {
    std::vector<DeviceConfig> records;
    // Flattens each typed adapter record into the generic key and value form of the layer. The
    // hardware address is kept as raw bytes, and the address, mask and gateway lists become value
    // lists.
    for (const AdapterInfo& adapter : windows->getNetworkInterfaces()) {
      const auto texts = [](const std::vector<std::string>& items) {
        types::List list;
        for (const std::string& item : items) list.emplace_back(item);
        return list;
      };
      records.push_back(DeviceConfig{{"adapterName", adapter.adapter_name},
                                     {"description", adapter.description},
                                     {"address", types::Bytes(adapter.address)},
                                     {"index", std::int64_t{adapter.index}},
                                     {"ipAddresses", texts(adapter.ip_addresses)},
                                     {"ipMasks", texts(adapter.ip_masks)},
                                     {"gateways", texts(adapter.gateways)},
                                     {"dhcpEnabled", adapter.dhcp_enabled}});
    }
    return records;
  };
  table.getNetworkDeviceConfig = [](const System& self, const std::string&) -> DeviceConfig {
    throw NotImplementedError(fmt::format("getNetworkDeviceConfig not implemented on {}", self.name()));
  };
  table.getDefaultNetworkInterfaceName = [windows](const System&) {
    return windows->getDefaultNetworkInterfaceName();
  };
  table.getDHCPResult = [](const System& self, const std::string&, const std::optional<std::string>&) -> TextMap {
    throw NotImplementedError(fmt::format("getDHCPResult not implemented on {}", self.name()));
  };
  table.configureInterface = [](const System& self, const std::string&, const std::string&,
                                const std::optional<std::string>&) {
    throw NotImplementedError(fmt::format("configureInterface not implemented on {}", self.name()));
  };
  table.ifconfig = [](const System& self, const std::string&, const std::string&, const std::optional<std::string>&) {
    throw NotImplementedError(fmt::format("ifconfig not implemented on {}", self.name()));
  };
  table.getNetworkConfiguration = [](const System& self,
                                     const std::optional<std::string>&) -> NetworkConfiguration {
    throw NotImplementedError(fmt::format("getNetworkConfiguration not implemented on {}", self.name()));
  };
  table.getSystemProxySetting = [windows](const System&) { return windows->getSystemProxySetting(); };
  table.reboot = [windows](const System&, const types::Value& wait) { windows->reboot(wait); };
  // Windows has no halt of its own; the layer's `shutdown` (which calls halt) powers off.
  table.halt = [windows](const System&, const types::Value& wait) { windows->shutdown(wait); };
  table.inUEFIMode = [windows](const System&) { return windows->inUEFIMode(); };
  table.getUEFISecureBootEnabled = [windows](const System&) { return windows->getUEFISecureBootEnabled(); };
  table.getUEFISecureBootCertificates = [windows](const System&) { return windows->getUEFISecureBootCertificates(); };
  return table;
}

// Entry point for the layer: the `WinApi` object is moved into a new `WindowsSystem`, which the
// operation table then keeps alive. Passing another `WinApi` implementation changes the platform
// calls without touching the logic above.
System windows_layer(std::shared_ptr<WinApi> api) {
  return System("windows", windows_operations(std::make_shared<const WindowsSystem>(std::move(api))),
                windows_hooks());
}

}  // namespace kelm::legacy::system::windows
