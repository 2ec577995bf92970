// Network facts and interface control of the POSIX layer: host names, the kernel command line,
// Ethernet devices and their configuration, DHCP lease values, interface addresses, reboot and
// halt. Every other operation is reached through the layer's table.

#include <sys/socket.h>

#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/system/hostnames.hpp"
#include "common/system/network.hpp"
#include "common/system/paths.hpp"
#include "common/system/process.hpp"
#include "common/system/text_file.hpp"
#include "common/types/force.hpp"
#include "common/types/patterns.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/text.hpp"
#include "legacy/system/posix/posix.hpp"
#include "legacy/util/errors.hpp"
#include "legacy/util/host_names.hpp"

namespace kelm::legacy::system {
namespace {

using types::Value;
using util::general_logger;
using utils::to_lower;
using utils::trim;

// Runs a program found by `which` with its arguments, no shell, and returns its output lines.
std::vector<std::string> run_program(const System& self, const std::string& program, std::vector<std::string> args) {
  // The path found by which takes the place of argv[0]; with the shell off, arguments such as a
  // device name reach the program unparsed.
  args.insert(args.begin(), self.which(program));
  ExecuteOptions options;
  options.shell = false;
  return self.execute(args, options).lines;
}

// A whole number written in hexadecimal, with blanks around and a "0x" allowed.
std::uint64_t parse_hex_number(std::string_view text) {
  text = trim(text);
  // std::from_chars with base 16 does not accept a "0x" prefix, so it goes first. A lone "0x"
  // becomes empty and is rejected below.
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // The whole text must be used up: "12g" stops at the g and throws, as does a number too large
  // for 64 bits.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw exceptions::ValueError(fmt::format("Not a hexadecimal number: '{}'", text));
  }
  return value;
}

// One hardware id of a network device (the vendor or the device id), from sysfs or else from
// udevadm; no value when neither gives one. A virtio device's type becomes its device id.
struct IdSource {
  const char* sysfs_file;  // below /sys/class/net/<device>/device/
  const char* udev_key;
  const char* name;        // "vendor" or "device", in the log
  std::string (*force)(const Value&);
};

// Tries sysfs first and udevadm second. Both results pass through written, so the virtio shift,
// the four-digit form and the check by source.force are the same for either. Failures are logged
// at debug level and never reach the caller.
std::optional<std::string> hardware_id(const System& self, const std::string& device, const IdSource& source,
                                       bool virtio) {
  auto written = [&](std::uint64_t number) {
    // A virtio type of 1 becomes 1 + 4095 = 4096, which is written as "1000"; type 2 becomes
    // "1001".
    if (virtio) number += 4095;
    const std::string id = source.force(Value(fmt::format("{:04x}", number)));
    general_logger().notice("device {} {} ID is {}", device, source.name, id);
    return id;
  };
  try {
    const std::string path = fmt::format("/sys/class/net/{}/device/{}", device, source.sysfs_file);
    // The conversion is inside the try as well, so a file with unusable content leads to udevadm
    // just as a missing one does.
    return written(parse_hex_number(kelm::system::read_text_file(utils::fixed_path(path))));
  } catch (const std::exception&) {
    general_logger().debug("Failed to get {} id for network device {}, trying alternative", source.name, device);
  }
  try {
    for (const auto& line : run_program(self, "udevadm", {"info", "/sys/class/net/" + device})) {
      // The first line that contains the key decides. If it has no equals sign, the loop ends and
      // the throw below leads to the empty result.
      if (line.find(source.udev_key) == std::string::npos) continue;
      const auto equals = line.find('=');
      if (equals == std::string::npos) break;
      const std::string_view rest = std::string_view(line).substr(equals + 1);
      // The value ends at a second equals sign if there is one; otherwise find gives npos and
      // substr takes the rest.
      return written(parse_hex_number(rest.substr(0, rest.find('='))));
    }
    throw kelm::system::SystemError("no such line");
  } catch (const std::exception&) {
    general_logger().debug("Alternative failed, no {} ID for device {} found", source.name, device);
  }
  return std::nullopt;
}

// The value of a leases line: the text between its first pair of double quotes, trimmed.
std::string quoted(const std::string& line) {
  // An empty pair of quotes gives an empty string, while a missing or unclosed quote throws. The
  // search for the closing quote starts behind the opening one so that it cannot find the same
  // character again.
  const auto open = line.find('"');
  const auto close = open == std::string::npos ? std::string::npos : line.find('"', open + 1);
  if (close == std::string::npos) throw exceptions::ValueError(fmt::format("No quoted value in '{}'", line));
  return std::string(trim(std::string_view(line).substr(open + 1, close - open - 1)));
}

// The rest of a line after its n-th blank.
std::string after_blank(const std::string& line, int n) {
  std::size_t position = 0;
  for (int i = 0; i < n; ++i) {
    position = line.find(' ', position);
    if (position == std::string::npos) throw exceptions::ValueError(fmt::format("No value in '{}'", line));
    ++position;
  }
  return line.substr(position);
}

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// The first dotted part of an IPv4 address is one of the blocks that never identify the host.
bool restricted_block(const std::string& address) {
  // Only the first part is compared, so the rest of the address plays no role; a text without a
  // dot is compared whole.
  const std::string first = address.substr(0, address.find('.'));
  return first == "127" || first == "169";
}

// Always returns four numbers, which the subnet arithmetic relies on: "10.1" gives 10, 1, 0, 0. A
// part that does not start with a number counts as 0, and parts after the fourth are dropped.
std::vector<int> dotted_parts(const std::string& address) {
  std::vector<int> parts;
  for (const auto& part : utils::split(address, '.')) {
    int value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    parts.push_back(value);
  }
  parts.resize(4);
  return parts;
}

// Accepts the pointer that a config's find returns: a null pointer and a null entry both give no
// value, so callers need only one check.
std::optional<std::string> text_of(const Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// Shared body of reboot and halt, which differ in the shutdown flag and in the hooks called. The
// callbacks handed to run_hooked are, in order, the action, the pre hook, the post hook and the
// error hook.
void power_off(const System& self, const Value& wait, bool reboot) {
  const std::int64_t forced = types::forceInt(wait);
  const char* flag = reboot ? "-r" : "-h";
  run_hooked<SystemSpecificHook>(
      self.hooks(), forced,
      [&](std::int64_t seconds) {
        // A command line of found paths and numbers, each quoted for the shell.
        std::string line = kelm::system::command_text({self.which("shutdown"), flag, "now"});
        // The delay is part of the shell line: with 5 seconds it is sleep 5, then "; ", then
        // shutdown. The semicolon needs a shell, so shell is not switched off here as it is in
        // run_program.
        if (seconds > 0) {
          line = kelm::system::command_text({self.which("sleep"), std::to_string(seconds)}) + "; " + line;
        }
        ExecuteOptions options;
        // The command is started without waiting for it, so the true below means that the line was
        // handed over, not that the shutdown succeeded.
        options.nowait = true;
        self.execute(line, options);
        return true;
      },
      [&](SystemSpecificHook& hook, std::int64_t seconds) {
        return reboot ? hook.pre_reboot(seconds) : hook.pre_halt(seconds);
      },
      [&](SystemSpecificHook& hook, std::int64_t seconds, bool done) {
        if (reboot) hook.post_reboot(seconds);
        else hook.post_halt(seconds);
        return done;
      },
      [&](SystemSpecificHook& hook, std::int64_t seconds, const std::exception& failure) {
        if (reboot) hook.error_reboot(seconds, failure);
        else hook.error_halt(seconds, failure);
      });
}

}  // namespace

namespace posix {

std::string getHostname(const System& /*self*/) { return types::forceHostname(Value(kelm::system::get_hostname())); }

std::string getFQDN(const System& /*self*/) { return kelm::system::qualified_host_name(); }

// Unlike getFQDN, passes the name through forceHostId. getNetworkConfiguration resolves this name
// when it is given no address.
std::string getLocalFqdn(const System& /*self*/) { return types::forceHostId(Value(util::getfqdn())); }

// Splits the line at white space and each word at the equals sign. "BOOT_IMAGE=/vmlinuz quiet"
// gives boot_image with "/vmlinuz" and quiet with an empty string: keys are lowered, values keep
// their case. A repeated key keeps its last value.
TextMap parse_kernel_command_line(std::string_view line) {
  TextMap params;
  for (const auto& word : kelm::system::split_whitespace(line)) {
    const auto parts = utils::split(word, '=');
    params[to_lower(trim(parts[0]))] = parts.size() > 1 ? std::string(trim(parts[1])) : std::string();
  }
  return params;
}

TextMap getKernelParams(const System& /*self*/) {
  general_logger().debug("Reading /proc/cmdline");
  std::string text;
  try {
    text = kelm::system::read_text_file(utils::fixed_path(kelm::system::paths::kProcCmdline));
  } catch (const std::exception& error) {
    // Read failures of whatever type become a util::IOError, so callers have one type to handle.
    throw util::IOError(fmt::format("Error reading '/proc/cmdline': {}", error.what()));
  }
  // Only the first line is parsed; without a newline, find gives npos and the whole text is used.
  return parse_kernel_command_line(trim(std::string_view(text).substr(0, text.find('\n'))));
}

// Lists the names in the order of /proc/net/dev, choosing them by prefix alone: eth0 and br0 are
// taken, lo and wlan0 are not. A failure to read the file reaches the caller.
std::vector<std::string> getEthernetDevices(const System& /*self*/) {
  static constexpr std::string_view kPrefixes[] = {"eth", "ens", "eno", "tr", "br", "enp", "enx"};
  std::vector<std::string> devices;
  const std::string text = kelm::system::read_text_file(utils::fixed_path(kelm::system::paths::kProcNetDev));
  for (const auto& raw : utils::split_lines(text)) {
    const std::string_view line = trim(raw);
    const auto colon = line.find(':');
    // The heading lines of /proc/net/dev have no colon and are skipped here.
    if (colon == std::string_view::npos) continue;
    const std::string name(trim(line.substr(0, colon)));
    for (std::string_view prefix : kPrefixes) {
      if (starts_with(name, prefix)) {
        general_logger().info("Found ethernet device: '{}'", name);
        devices.push_back(name);
        // One matching prefix is enough; going on could add a name twice if prefixes overlap.
        break;
      }
    }
  }
  return devices;
}

// Both steps go through self and thus the layer's table, not directly to the functions of this
// namespace. An exception for one device ends the whole listing.
std::vector<DeviceConfig> getNetworkInterfaces(const System& self) {
  std::vector<DeviceConfig> configs;
  for (const auto& device : self.getEthernetDevices()) configs.push_back(self.getNetworkDeviceConfig(device));
  return configs;
}

// Gathers the facts from three places: the interface addresses, the output of "ip route" and the
// hardware ids. A fact that is not found stays null.
DeviceConfig getNetworkDeviceConfig(const System& self, const std::string& device) {
  if (device.empty()) throw exceptions::ValueError("No device given");
  DeviceConfig config;
  config["device"] = device;
  // Each key exists from the start, so a reader can tell an unknown fact by its null value.
  for (const char* key : {"hardwareAddress", "ipAddress", "broadcast", "netmask", "gateway", "vendorId", "deviceId"}) {
    config[key] = Value();
  }
  try {
    // If a device has several IPv4 addresses, the last one listed stays, together with its own
    // broadcast and netmask. A failure in this block is only logged, and the entries not yet set
    // stay null.
    for (const auto& address : kelm::system::get_interface_addresses()) {
      if (address.name != device || address.family != AF_INET) continue;
      config["ipAddress"] = address.address;
      config["broadcast"] = address.broadcast ? Value(*address.broadcast) : Value();
      config["netmask"] = address.netmask ? Value(*address.netmask) : Value();
    }
    for (const auto& link : kelm::system::get_link_addresses()) {
      if (link.name == device) config["hardwareAddress"] = link.mac_address;
    }
  } catch (const std::exception&) {
    general_logger().warning("Failed to get address info for device {}", device);
  }

  static const types::Pattern kRoute(R"(via\s(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})\sdev\s(\S+)\s*)",
                                     types::PatternMode::search);
  // This call is outside the try above, so a failure to run ip reaches the caller.
  for (const auto& line : run_program(self, "ip", {"route"})) {
    const std::string lowered = to_lower(trim(line));
    types::MatchGroups groups;
    // The line was lowered before matching, so the device name must be lowered too, or a name with
    // capitals would never match.
    if (kRoute.match(lowered, groups) && groups[2] == to_lower(device)) {
      config["gateway"] = types::forceIPAddress(Value(groups[1]));
    }
  }

  static const IdSource kVendor{"vendor", "VENDOR_ID", "vendor", types::forceHardwareVendorId};
  static const IdSource kDevice{"device", "MODEL_ID", "device", types::forceHardwareDeviceId};
  if (auto vendor = hardware_id(self, device, kVendor, false)) config["vendorId"] = *vendor;
  // The vendor must be looked up before the device, because its id decides whether the device
  // number is shifted. Without a vendor id the comparison is false and the number stays as read.
  const bool virtio = text_of(config.find("vendorId")) == "1AF4";
  if (auto id = hardware_id(self, device, kDevice, virtio)) config["deviceId"] = *id;
  return config;
}

// Returns the first device, in the order of getNetworkInterfaces, that has a gateway. All
// configurations are collected before the first is tested, so the call costs a full listing even
// if the first device matches.
std::optional<std::string> getDefaultNetworkInterfaceName(const System& self) {
  for (const auto& config : self.getNetworkInterfaces()) {
    const auto gateway = text_of(config.find("gateway"));
    if (gateway && !gateway->empty()) {
      const std::string device = *text_of(config.find("device"));
      general_logger().info("Default network interface found: {}", device);
      return device;
    }
  }
  general_logger().info("Default network interface not found");
  return std::nullopt;
}

// Walks through the leases with the last seen interface as its only state. Entries are written
// straight to values, so a later lease for the device overwrites an earlier one key by key, and
// what was read before an exception remains with the caller.
void parse_dhcp_leases(std::string_view text, const std::string& device, TextMap& values) {
  std::optional<std::string> interface;
  for (const auto& raw : utils::split_lines(text)) {
    std::string_view trimmed = trim(raw);
    if (!trimmed.empty() && trimmed.back() == ';') trimmed = trim(trimmed.substr(0, trimmed.size() - 1));
    const std::string line(trimmed);
    if (starts_with(line, "interface ")) {
      interface = quoted(line);
      continue;
    }
    // Until the first interface line the optional is empty and differs from each device name, so
    // those lines are skipped as well.
    if (interface != device) continue;
    // Stores one value under several names, a short one and the one used in the leases file, so
    // that callers can ask for either.
    auto set = [&](std::initializer_list<const char*> keys, const std::string& value) {
      for (const char* key : keys) values[key] = value;
    };
    // The blank at the end of each prefix matters: without it "option domain-name" would also
    // catch the domain-name-servers lines and look for quotes there.
    if (starts_with(line, "filename ")) set({"bootfile", "filename"}, quoted(line));
    else if (starts_with(line, "option domain-name ")) set({"domain", "domain-name"}, quoted(line));
    else if (starts_with(line, "option domain-name-servers ")) set({"nameservers", "domain-name-servers"}, after_blank(line, 2));
    else if (starts_with(line, "fixed-address ")) set({"ip", "fixed-address"}, after_blank(line, 1));
    else if (starts_with(line, "option host-name ")) set({"hostname", "host-name"}, quoted(line));
    else if (starts_with(line, "option subnet-mask ")) set({"netmask", "subnet-mask"}, after_blank(line, 2));
    else if (starts_with(line, "option routers ")) set({"gateways", "routers"}, after_blank(line, 2));
    else if (starts_with(line, "option netbios-name-servers ")) set({"netbios-name-servers"}, after_blank(line, 2));
    else if (starts_with(line, "option dhcp-server-identifier ")) set({"bootserver", "dhcp-server-identifier"}, after_blank(line, 2));
    else if (starts_with(line, "renew ")) set({"renew"}, after_blank(line, 1));
    else if (starts_with(line, "rebind ")) set({"rebind"}, after_blank(line, 1));
    else if (starts_with(line, "expire ")) set({"expire"}, after_blank(line, 1));
  }
}

// Reads the leases file if it exists and asks pump only if it does not. An existing file that says
// nothing about the device gives an empty map without trying pump. Read and parse errors are
// logged, and the values found up to then are returned.
TextMap getDHCPResult(const System& self, const std::string& device, const std::optional<std::string>& leasesFile) {
  if (device.empty()) throw exceptions::ValueError("No device given");
  const std::string file = leasesFile ? *leasesFile : utils::fixed_path(DHCLIENT_LEASES_FILE);
  TextMap values;
  if (kelm::system::is_regular_file(file)) {
    try {
      parse_dhcp_leases(kelm::system::read_text_file(file), device, values);
    } catch (const std::exception& error) {
      general_logger().warning("{}", error.what());
    }
    return values;
  }
  general_logger().debug("Leases file {} does not exist.", file);
  general_logger().debug("Trying to use pump for getting dhclient info.");
  try {
    for (const auto& raw : run_program(self, "pump", {"-s", "-i", device})) {
      const std::string line(trim(raw));
      auto parts = utils::split(line, ':');
      std::string key;
      std::string value_part;
      if (parts.size() >= 2) {
        key = parts[0];
        value_part = parts[1];
      } else if (starts_with(line, "Boot server") || starts_with(line, "Next server")) {
        key = line.substr(0, 11);
        const auto words = kelm::system::split_whitespace(line);
        if (words.size() < 3) throw exceptions::ValueError(fmt::format("No value in '{}'", line));
        value_part = words[2];
      } else {
        continue;
      }
      // Blanks leave the key before it is lowered, so "Boot server" is stored as "bootserver", the
      // same name the leases parser uses.
      std::erase_if(key, [](char c) { return c == ' ' || c == '\t'; });
      const auto words = kelm::system::split_whitespace(value_part);
      if (words.empty()) throw exceptions::ValueError(fmt::format("No value in '{}'", line));
      values[to_lower(key)] = words[0];
    }
  } catch (const std::exception& error) {
    general_logger().warning("{}", error.what());
  }
  return values;
}

// Address and netmask are checked before a program is looked up or run, so an invalid value
// changes nothing on the system. ifconfig is preferred, and ip is used if it is not found.
void configureInterface(const System& self, const std::string& device, const std::string& address,
                        const std::optional<std::string>& netmask) {
  const std::string ip = types::forceIPAddress(Value(address));
  const std::optional<std::string> mask = netmask ? std::optional(types::forceNetmask(Value(*netmask))) : std::nullopt;
  std::vector<std::string> args = {device, ip};
  std::string program = "ifconfig";
  try {
    program = self.which("ifconfig");
  } catch (const util::CommandNotFoundException&) {
    // An empty program name marks that ifconfig is missing and selects the ip command below; other
    // exceptions pass through to the caller.
    program.clear();
  }
  ExecuteOptions options;
  options.shell = false;
  if (!program.empty()) {
    std::vector<std::string> command = {program, device, ip};
    if (mask) command.insert(command.end(), {"netmask", *mask});
    self.execute(command, options);
    return;
  }
  // Here the mask follows the address after a slash instead of being an argument of its own;
  // without a mask the bare address is passed.
  self.execute(std::vector<std::string>{self.which("ip"), "address", "add", mask ? ip + "/" + *mask : ip, "dev", device},
               options);
}

// Calls through self, so it uses whatever configureInterface the layer's table holds.
void ifconfig(const System& self, const std::string& device, const std::string& address,
              const std::optional<std::string>& netmask) {
  general_logger().warning("Method 'ifconfig' is deprecated. Use 'configureInterface' instead!");
  self.configureInterface(device, address, netmask);
}

// Settles on one address, looks for the Ethernet device that carries it, and computes subnet and
// broadcast from address and netmask. The address is the given one, else the one the local name
// resolves to, else that of the first usable device.
NetworkConfiguration getNetworkConfiguration(const System& self, const std::optional<std::string>& ipAddress) {
  NetworkConfiguration config;
  for (const char* key : {"hardwareAddress", "ipAddress", "broadcast", "subnet"}) config[key] = "";
  std::optional<std::string> fqdn;
  std::optional<std::string> address = ipAddress;
  if (!address) {
    try {
      fqdn = self.getLocalFqdn();
      address = kelm::system::resolve_ipv4(*fqdn);
      if (!address) throw kelm::system::SystemError(fmt::format("Failed to resolve '{}'", *fqdn));
    } catch (const std::exception& error) {
      general_logger().warning("Failed to get ip address: {}", error.what());
      // When the name cannot be resolved, the devices are not searched and the entries stay empty
      // strings.
      return config;
    }
  }
  if (restricted_block(*address)) {
    general_logger().info("Not using IP {} because of restricted network block.", *address);
    address.reset();
  }
  std::optional<std::string> netmask;
  for (const auto& device : self.getEthernetDevices()) {
    const DeviceConfig device_config = self.getNetworkDeviceConfig(device);
    const auto device_address = text_of(device_config.find("ipAddress"));
    if (!device_address || restricted_block(*device_address)) continue;
    // With no address left, the first device outside the restricted blocks supplies it and so
    // matches in the next test.
    if (!address) address = device_address;
    if (*device_address == *address) {
      netmask = text_of(device_config.find("netmask"));
      config["hardwareAddress"] = *device_config.find("hardwareAddress");
      break;
    }
  }
  if (!address) {
    general_logger().warning("Failed to get a valid ip address for fqdn {}", fqdn ? "'" + *fqdn + "'" : "None");
    // Null instead of an empty string: no device offered a usable address either.
    config["ipAddress"] = Value();
    return config;
  }
  config["ipAddress"] = *address;
  // Used when no device carries the address or the matching one has no netmask. In the first case
  // hardwareAddress also stays empty.
  config["netmask"] = netmask.value_or("255.255.255.0");
  const auto ip_parts = dotted_parts(*address);
  const auto mask_parts = dotted_parts(config["netmask"].as_string());
  std::vector<std::string> subnet;
  std::vector<std::string> broadcast;
  for (std::size_t i = 0; i < 4; ++i) {
    subnet.push_back(std::to_string(ip_parts[i] & mask_parts[i]));
    broadcast.push_back(std::to_string(ip_parts[i] | (mask_parts[i] ^ 255)));
  }
  config["subnet"] = fmt::format("{}", fmt::join(subnet, "."));
  config["broadcast"] = fmt::format("{}", fmt::join(broadcast, "."));
  return config;
}

std::optional<std::string> getSystemProxySetting(const System& /*self*/) {
  general_logger().notice("Not Implemented yet");
  return std::nullopt;
}

void reboot(const System& self, const Value& wait) { power_off(self, wait, true); }

void halt(const System& self, const Value& wait) { power_off(self, wait, false); }

}  // namespace posix
}  // namespace kelm::legacy::system
