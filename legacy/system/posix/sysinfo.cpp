/*
 * Works out which distribution the machine runs and its host name, address and network values.
 * Distribution combines the os-release fields with uname and the distributor, and most of the
 * is...() checks build a new one and search its name, while two of them scan the os-release lines
 * directly. The SysInfo network methods build on each other: the host name is resolved to an IPv4
 * address, and network_facts() looks for the device with that address and derives the rest from
 * its netmask. Results are computed anew on each call; only the distributor is remembered.
 */
#include "legacy/system/posix/sysinfo.hpp"

#include <netdb.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <charconv>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/system/errors.hpp"
#include "common/system/paths.hpp"
#include "common/system/platform.hpp"
#include "common/system/text_file.hpp"
#include "common/types/force.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/text.hpp"
#include "legacy/util/errors.hpp"
#include "legacy/util/host_names.hpp"

namespace kelm::legacy::system {
namespace {

using util::general_logger;

// Plain names by os-release ID; an ID not listed gives the file's NAME.
const std::map<std::string, std::string, std::less<>>& distribution_names() {
  // The checks further down, such as isRHEL() and isUbuntu(), search for parts of these names, so
  // a changed spelling here can change their answer.
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"almalinux", "AlmaLinux"},
      {"arch", "Arch Linux"},
      {"centos", "CentOS Linux"},
      {"debian", "Debian"},
      {"fedora", "Fedora Linux"},
      {"linuxmint", "Linux Mint"},
      {"ol", "Oracle Linux Server"},
      {"opensuse", "openSUSE"},
      {"opensuse-leap", "openSUSE Leap"},
      {"opensuse-tumbleweed", "openSUSE Tumbleweed"},
      {"rhel", "Red Hat Enterprise Linux"},
      {"rocky", "Rocky Linux"},
      {"sled", "SUSE Linux Enterprise Desktop"},
      {"sles", "SUSE Linux Enterprise Server"},
      {"ubuntu", "Ubuntu"},
      {"univention", "Univention Corporate Server"},
      {"zorin", "Zorin OS"},
  };
  return kNames;
}

std::map<std::string, std::string> os_release_fields() {
  // The first file that exists is used alone; fields it lacks are not filled in from the fallback.
  for (const std::string_view candidate : {kelm::system::paths::kOsRelease, kelm::system::paths::kOsReleaseFallback}) {
    if (auto text = kelm::system::read_text_file_if_exists(utils::fixed_path(candidate))) {
      return kelm::system::parse_os_release(*text);
    }
  }
  throw kelm::system::SystemError("No os-release file found");
}

// An absent field reads as empty text, so callers treat missing and empty alike.
std::string field(const std::map<std::string, std::string>& fields, const std::string& name) {
  const auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

// Prefers DISTRIB_ID from the lsb-release file and starts the program only without it. Failures of
// the program give empty text, since the distributor is optional information.
std::string lookup_distributor() {
  if (auto text = kelm::system::read_text_file_if_exists(utils::fixed_path(kelm::system::paths::kLsbRelease))) {
    const std::string id = field(kelm::system::parse_os_release(*text), "DISTRIB_ID");
    if (!id.empty()) return id;
  }
  try {
    kelm::system::ProcessOptions options;
    options.args = {"lsb_release", "-i"};
    options.stdout_mode = kelm::system::Stdio::pipe;
    options.stderr_mode = kelm::system::Stdio::null;
    options.stdin_mode = kelm::system::Stdio::null;
    kelm::system::Popen process(std::move(options));
    const auto output = process.communicate();
    if (output.exit_code != 0) return {};
    const std::string first_line(utils::split_lines(output.standard_output).empty()
                                     ? std::string_view()
                                     : utils::split_lines(output.standard_output).front());
    const auto parts = utils::split(first_line, ':');
    return parts.size() > 1 ? std::string(utils::trim(parts[1])) : std::string();
  } catch (const std::exception& failure) {
    general_logger().debug("Failed to get distributor: {}", failure.what());
    return {};
  }
}

// The distributor, looked up once per fixed-path root.
std::string distributor() {
  static std::mutex mutex;
  static std::optional<std::pair<std::string, std::string>> remembered;  // root, distributor
  const std::string root = utils::fixed_path_root();
  // The lock is held during the lookup, so threads that ask at the same time cause one lookup and
  // not several. An empty result is remembered too, and a changed root replaces the entry.
  std::lock_guard lock(mutex);
  if (!remembered || remembered->first != root) remembered.emplace(root, lookup_distributor());
  return remembered->second;
}

// Only the line is put into lower case, so the needle must already be lower case. A match in any
// line counts, not just in the name.
bool os_release_line_contains(std::string_view needle) {
  const auto text = kelm::system::read_text_file_if_exists(utils::fixed_path(kelm::system::paths::kOsRelease));
  if (!text) return false;
  for (const std::string_view line : utils::split_lines(*text)) {
    if (utils::to_lower(line).find(needle) != std::string::npos) return true;
  }
  return false;
}

// Takes exactly four whole numbers between dots: "10.0.0" and "10.0.0.x" both throw. The callers
// can therefore index 0 to 3 without checking.
std::vector<int> address_parts(const std::string& address) {
  std::vector<int> parts;
  for (const std::string& part : utils::split(address, '.')) {
    int n = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (error != std::errc() || end != part.data() + part.size()) {
      throw exceptions::ValueError(fmt::format("Bad address '{}'", address));
    }
    parts.push_back(n);
  }
  if (parts.size() != 4) throw exceptions::ValueError(fmt::format("Bad address '{}'", address));
  return parts;
}

}  // namespace

DistributionInformation read_distribution_information() {
  const auto fields = os_release_fields();
  const std::string id = field(fields, "ID");
  const auto known = distribution_names().find(id);
  DistributionInformation info;
  // The name comes from the table, then from NAME, then from the bare ID, so an unlisted
  // distribution still gets a name if the file has one.
  info.name = known != distribution_names().end() ? known->second : field(fields, "NAME");
  if (info.name.empty()) info.name = id;
  info.version = field(fields, "VERSION_ID");
  info.codename = field(fields, "VERSION_CODENAME");
  if (info.codename.empty()) {
    const std::string version = field(fields, "VERSION");
    // Without VERSION_CODENAME the codename is taken from the brackets: in "12 (bookworm)" they
    // stand at 3 and 12, which gives the 8 characters from position 4. With no "(" the second
    // search starts past the end and finds nothing.
    const std::size_t open = version.find('(');
    const std::size_t close = version.find(')', open);
    if (open != std::string::npos && close != std::string::npos)
      info.codename = version.substr(open + 1, close - open - 1);
  }
  return info;
}

// Information passed in replaces only the os-release part; kernel, architecture, host name and
// distributor still come from the running system.
Distribution::Distribution(std::optional<DistributionInformation> distribution_information) {
  const DistributionInformation info =
      distribution_information ? std::move(*distribution_information) : read_distribution_information();
  distribution_ = std::string(utils::trim(info.name));
  version_text_ = info.version;
  id_ = info.codename;
  struct utsname uts {};
  if (::uname(&uts) != 0) throw kelm::system::SystemError("Failed to read the system name");
  hostname_ = uts.nodename;
  kernel_ = uts.release;
  detailed_version_ = uts.version;
  arch_ = uts.machine;
  // The qualifier is needed because the member function distributor() would otherwise hide the
  // free function.
  distributor_ = system::distributor();
}

// Splits the version text into numbers: "22.04" gives 22 and 4, so the leading zero is lost. A
// part that is not wholly a number, as in "12.x", throws ValueError.
std::vector<std::int64_t> Distribution::version() const {
  std::string text = version_text_;
  // Text with an errata note is cut at its first hyphen: "6.0-0 errata1" becomes "6.0".
  if (text.find("errata") != std::string::npos) {
    text = std::string(utils::trim(text, "\""));
    text = text.substr(0, text.find('-'));
  }
  std::vector<std::int64_t> numbers;
  for (const std::string& part : utils::split(text, '.')) {
    const std::string_view digits = utils::trim(part);
    std::int64_t n = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
      throw exceptions::ValueError(fmt::format("invalid literal for int() with base 10: {}", types::quote(part)));
    }
    numbers.push_back(n);
  }
  return numbers;
}

std::string Distribution::str() const { return fmt::format("{} {} {}", distribution_, version_text_, id_); }

std::string Distribution::repr() const {
  return fmt::format("Distribution(distribution_information=('{}', '{}', '{}'))", distribution_, version_text_, id_);
}

// Looks for the name as part of the distribution's name, ignoring case. A failure, such as a
// missing os-release file, is logged for debugging and counts as no match.
bool _checkForDistribution(const std::string& name) {
  try {
    return types::lower_text(Distribution().distribution()).find(types::lower_text(name)) != std::string::npos;
  } catch (const std::exception& failure) {
    general_logger().debug("Failed to check for Distribution: {}", failure.what());
    return false;
  }
}

// Rebuilds count as CentOS here, just as Zorin OS counts as Ubuntu below.
bool isCentOS() {
  return _checkForDistribution("CentOS") || _checkForDistribution("Rocky Linux") || _checkForDistribution("AlmaLinux");
}
bool isDebian() { return _checkForDistribution("Debian"); }
bool isRHEL() { return _checkForDistribution("Red Hat Enterprise Linux"); }
bool isUbuntu() { return _checkForDistribution("Ubuntu") || _checkForDistribution("Zorin OS"); }
bool isUCS() {
  return _checkForDistribution("Univention") ||
         types::lower_text(Distribution().distributor()).find("univention") != std::string::npos;
}
bool isOpenSUSE() { return os_release_line_contains("opensuse"); }
bool isSLES() { return os_release_line_contains("suse linux enterprise server"); }

std::string SysInfo::hostname() const {
  const std::string fqdn = util::getfqdn();
  // Without a dot find() gives npos, and the whole name is kept.
  return types::forceHostname(fqdn.substr(0, fqdn.find('.')));
}

std::string SysInfo::fqdn() const { return types::lower_text(util::getfqdn()); }

// Everything after the first dot: "pc1.example.org" gives "example.org". A name without a dot
// passes empty text to forceDomain.
std::string SysInfo::domainname() const {
  const std::string name = fqdn();
  const std::size_t dot = name.find('.');
  return types::forceDomain(dot == std::string::npos ? std::string() : name.substr(dot + 1));
}

std::string SysInfo::ipAddress() const {
  const std::string name = hostname();
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in and the buffer of
  // INET_ADDRSTRLEN right. The socket type keeps an address from being returned once for each
  // type.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The first address found is the one used, also when the name has several.
  if (const int error = ::getaddrinfo(name.c_str(), nullptr, &hints, &found); error != 0 || found == nullptr) {
    throw kelm::system::SystemError(fmt::format("Failed to resolve '{}': {}", name, ::gai_strerror(error)));
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  ::freeaddrinfo(found);
  return types::forceIpAddress(std::string(text));
}

NetworkFacts network_facts(const System& system, const std::string& ipAddress) {
  NetworkFacts facts;
  facts.netmask = "255.255.255.0";
  for (const std::string& device : system.getEthernetDevices()) {
    const DeviceConfig config = system.getNetworkDeviceConfig(device);
    const types::Value* configured = config.find("ipAddress");
    if (configured == nullptr || !configured->is_string()) continue;
    const std::string& text = configured->as_string();
    if (text.empty() || text.rfind("127", 0) == 0 || text.rfind("169", 0) == 0 || text != ipAddress) continue;
    const types::Value* hardware = config.find("hardwareAddress");
    const types::Value* mask = config.find("netmask");
    facts.hardwareAddress = types::forceHardwareAddress(hardware != nullptr ? *hardware : types::Value());
    facts.netmask = types::forceNetmask(mask != nullptr ? *mask : types::Value());
    // The first matching device decides.
    break;
  }
  const auto address = address_parts(ipAddress);
  const auto mask = address_parts(facts.netmask);
  facts.broadcast = fmt::format("{}.{}.{}.{}", address[0] | (mask[0] ^ 255), address[1] | (mask[1] ^ 255),
                                address[2] | (mask[2] ^ 255), address[3] | (mask[3] ^ 255));
  // Masking clears the host bits: in the same example 6 & 252 = 4 gives the subnet 10.1.4.0.
  facts.subnet = fmt::format("{}.{}.{}.{}", address[0] & mask[0], address[1] & mask[1], address[2] & mask[2],
                             address[3] & mask[3]);
  return facts;
}

// This method and the three below each resolve the address and query the devices again, so their
// values can differ if the network changes between calls.
std::optional<std::string> SysInfo::hardwareAddress() const {
  return network_facts(system_, ipAddress()).hardwareAddress;
}
std::string SysInfo::netmask() const { return network_facts(system_, ipAddress()).netmask; }
std::string SysInfo::broadcast() const { return network_facts(system_, ipAddress()).broadcast; }
std::string SysInfo::subnet() const { return network_facts(system_, ipAddress()).subnet; }

}  // namespace kelm::legacy::system
