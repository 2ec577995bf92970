/*
 * Works out whether and how the daemon controls the DHCP server. The settings start from defaults,
 * are overlaid with the keys of the settings file, and are completed with values that are
 * determined just when control is on and the file left them open. The default restart command
 * needs the systemd unit name, which is looked up once and then kept for the life of the process.
 * Unknown keys, a bad address format and missing files are logged and do not stop the reading.
 */
#include "server/dhcpd/control_config.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <mutex>
#include <optional>

#include "common/config/backend_config_file.hpp"
#include "common/logging/logger.hpp"
#include "common/system/execute.hpp"
#include "common/types/force.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/text.hpp"

namespace vozarerid::dhcpd {
namespace {

using kelm::types::Map;
using kelm::types::Value;

kelm::logging::KELMLogger& control_logger() { return kelm::logging::get_logger("vozarerid.dhcpd"); }

constexpr std::array<std::string_view, 4> kServiceNames = {"dhcpd", "isc-dhcp-server", "dhcp3-server",
                                                           "univention-dhcp"};

// Upper case is left out, so the heading line "UNIT FILE STATE ..." yields no unit name and is
// skipped.
bool is_unit_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// "<unit>[@].service <state> ..." of a listing line: the unit name and the state, or nothing for a
// line of another form.
std::optional<std::pair<std::string, std::string>> listed_service(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
  const std::size_t start = at;
  while (at < line.size() && is_unit_char(line[at])) ++at;
  if (at == start) return std::nullopt;
  std::string name(line.substr(start, at - start));
  // A template unit such as dhcpd@.service counts under its plain name; with an instance name
  // behind the @ the next check fails.
  if (at < line.size() && line[at] == '@') ++at;
  // `at` is at most the line's length here, so substr cannot throw; a line that is too short just
  // compares unequal.
  if (line.substr(at, 8) != ".service") return std::nullopt;
  at += 8;
  if (at >= line.size() || !is_blank(line[at])) return std::nullopt;
  while (at < line.size() && is_blank(line[at])) ++at;
  const std::size_t state_start = at;
  while (at < line.size() && !std::isspace(static_cast<unsigned char>(line[at]))) ++at;
  // A blank has to follow the state, so "isc-dhcp-server.service enabled" with nothing behind it
  // is not taken.
  if (at == state_start || at >= line.size() || !is_blank(line[at])) return std::nullopt;
  return std::pair{std::move(name), std::string(line.substr(state_start, at - state_start))};
}

}  // namespace

std::string DHCPDControlConfig::to_string() const {
  kelm::types::List command(reload_config_command.begin(), reload_config_command.end());
  return fmt::format(
      "DHCPDControlConfig(enabled={}, dhcpd_on_depot={}, dhcpd_config_file='{}', reload_config_command={}, "
      "fixed_address_format='{}', default_client_parameters={}, boot_filename_uefi='{}', boot_filename_bios='{}')",
      enabled, dhcpd_on_depot, dhcpd_config_file, kelm::types::repr(Value(command)), fixed_address_format,
      kelm::types::repr(Value(default_client_parameters)), boot_filename_uefi, boot_filename_bios);
}

std::string get_dhcpd_conf_location() {
  for (const char* candidate : {"/etc/dhcpd.conf", "/etc/dhcp/dhcpd.conf", "/etc/dhcp3/dhcpd.conf"}) {
    const std::string path = kelm::utils::fixed_path(candidate);
    if (std::filesystem::exists(path)) return path;
  }
  return kelm::utils::fixed_path("/etc/dhcp/dhcpd.conf");
}

std::string find_dhcpd_service_name() {
  try {
    const auto output = kelm::system::execute({"systemctl", "list-unit-files"}, {}, std::nullopt, std::nullopt, {},
                                              kelm::logging::DEBUG);
    for (const auto line : kelm::utils::split_lines(output.standard_output)) {
      const auto service = listed_service(line);
      if (!service) continue;
      const auto& [name, state] = *service;
      if (std::find(kServiceNames.begin(), kServiceNames.end(), name) == kServiceNames.end()) continue;
      // The listing's order decides: a disabled isc-dhcp-server followed by an enabled dhcpd gives
      // dhcpd. States other than these two, such as static, count as usable.
      if (state != "masked" && state != "disabled") return name;
    }
  } catch (const std::exception& error) {
    // A systemctl that cannot be started or that exits with an error ends here, so the caller gets
    // the default name instead of an exception.
    control_logger().info("Failed to get dhcpd service name: {}", error.what());
  }
  return "dhcpd";
}

// Threads that call at the same time wait for one lookup. Its result stays, the fallback included,
// so a unit enabled later is noticed only after a restart of the daemon.
std::string get_dhcpd_service_name() {
  static std::once_flag once;
  static std::string name;
  std::call_once(once, [] { name = find_dhcpd_service_name(); });
  return name;
}

std::vector<std::string> get_dhcpd_restart_command() {
  return {"sudo", "systemctl", "restart", get_dhcpd_service_name()};
}

DHCPDControlConfig read_dhcpd_control_config(const std::filesystem::path& backend_config_dir,
                                             const PrimaryAddress& primary_address) {
  DHCPDControlConfig config;
  config.dhcpd_config_file = get_dhcpd_conf_location();
  const std::filesystem::path settings_file = backend_config_dir / "dhcpd.conf";
  // These flags tell a key that the file sets, even to something empty, from one it leaves out: an
  // empty list as reloadConfigCommand stays empty instead of getting the default.
  bool sets_client_parameters = false;
  bool sets_reload_command = false;
  if (!std::filesystem::exists(settings_file)) {
    // `enabled` keeps its false default, so none of the steps that depend on it applies below.
    control_logger().error("Config file '{}' not found, DHCPD control disabled", settings_file.string());
  } else {
    // This read also completes a file that has no "enabled" key, so both the returned map and the
    // file on disk have it afterwards.
    const Map settings = kelm::config::read_backend_config_file(settings_file, true);
    for (const auto& [key, value] : settings) {
      // The file writes keys in camel case: dhcpdOnDepot is compared as dhcpd_on_depot.
      const std::string field = kelm::utils::camel_to_snake(key);
      if (field == "enabled") {
        config.enabled = kelm::types::forceBool(value);
      } else if (field == "dhcpd_on_depot") {
        config.dhcpd_on_depot = kelm::types::forceBool(value);
      } else if (field == "dhcpd_config_file") {
        config.dhcpd_config_file = kelm::types::forceString(value);
      } else if (field == "reload_config_command") {
        // A list is taken item by item, so "a b" stays one argument; a text is split into words by
        // shell rules.
        config.reload_config_command = value.is_list() ? kelm::types::forceStringList(value)
                                                       : kelm::utils::split_shell_words(kelm::types::forceString(value));
        sets_reload_command = true;
      } else if (field == "fixed_address_format") {
        // The comparison respects letter case: "fqdn" is refused, the default IP stays and the
        // reading goes on with the next key.
        if (value != Value("IP") && value != Value("FQDN")) {
          control_logger().error("Bad value {} for fixedAddressFormat, possible values are IP and FQDN",
                                 kelm::types::repr(value));
          continue;
        }
        config.fixed_address_format = value.as_string();
      } else if (field == "default_client_parameters") {
        config.default_client_parameters = kelm::types::forceDict(value);
        sets_client_parameters = true;
      } else if (field == "boot_filename_uefi") {
        config.boot_filename_uefi = kelm::types::forceString(value);
      } else if (field == "boot_filename_bios") {
        config.boot_filename_bios = kelm::types::forceString(value);
      } else {
        control_logger().error("Invalid config key {} in {}", field, settings_file.string());
      }
    }
  }
  // A map from the file replaces this default as a whole; next-server is not added to it.
  if (config.enabled && !sets_client_parameters) {
    config.default_client_parameters = Map{{"next-server", primary_address()}};
  }
  // The first call may run systemctl, which a server without DHCP control is spared.
  if (config.enabled && !sets_reload_command) config.reload_config_command = get_dhcpd_restart_command();
  // Has to follow the reading, since the file may name another path. Defaults filled in above stay
  // in the record although control goes off here.
  if (config.enabled && !std::filesystem::exists(config.dhcpd_config_file)) {
    control_logger().error(
        "DHCPD config file '{}' not found, DHCPD control disabled. DHCPD control can be disabled permanently by "
        "setting 'enabled' to False in '{}'",
        config.dhcpd_config_file, settings_file.string());
    config.enabled = false;
  }
  control_logger().info("DHCPD control config: {}", config.to_string());
  return config;
}

}  // namespace vozarerid::dhcpd
