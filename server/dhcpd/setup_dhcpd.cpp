#include "server/dhcpd/setup_dhcpd.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/system/execute.hpp"
#include "common/system/privileges.hpp"
#include "common/types/force.hpp"
#include "common/utils/dhcpd_conf_syntax.hpp"
#include "server/dhcpd/dhcpd_conf.hpp"

namespace vozarerid::dhcpd {
namespace {

kelm::logging::KELMLogger& setup_logger() { return kelm::logging::get_logger("vozarerid.dhcpd"); }

constexpr std::string_view kBiosSelection = "if substring (option vendor-class-identifier, 19, 1) = \"0\"";
constexpr std::string_view kUefiSelection = "else if substring (option vendor-class-identifier, 19, 1) = \"7\"";

std::string ipv4_netmask(int prefix_length) {
  const std::uint32_t mask = prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_length);
  return fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 0xff, (mask >> 8) & 0xff, mask & 0xff);
}

std::string header_key(const std::vector<std::string>& words) {
  std::string joined;
  for (const auto& word : words) joined += word;
  return kelm::types::lower_text(joined);
}

DHCPDConfBlock& add_block(DHCPDConfBlock& parent, std::string_view header) {
  std::vector<std::string> words = kelm::utils::split_dhcpd_words(header);
  std::string type = words.front();
  return static_cast<DHCPDConfBlock&>(
      parent.add_component(std::make_unique<DHCPDConfBlock>(-1, &parent, std::move(type), std::move(words))));
}

void add_parameter(DHCPDConfBlock& block, std::string key, kelm::types::Value value) {
  block.add_component(std::make_unique<DHCPDConfParameter>(-1, &block, std::move(key), std::move(value)));
}

// Brings one group's next-server and boot-file selection in order; true when it changed.
bool configure_group(DHCPDConfBlock& group, const DHCPDControlConfig& config, const std::string& address) {
  setup_logger().info("Configuring group");
  bool changed = false;
  const kelm::types::Map inherited = group.get_parameters_hash("global");
  const kelm::types::Value* next_server = inherited.find("next-server");
  if (next_server == nullptr || kelm::types::forceString(*next_server).empty()) {
    add_parameter(group, "next-server", address);
    setup_logger().info("next-server set to {}", address);
    changed = true;
  }
  const std::string bios_end = header_key(kelm::utils::split_dhcpd_words(kBiosSelection));
  // Also the "else if" block ends with the "if" test.
  const std::string uefi_end = header_key(kelm::utils::split_dhcpd_words(kUefiSelection.substr(5)));
  bool has_selection = false;
  for (DHCPDConfBlock* block : group.get_blocks()) {
    if (block->type == "if") has_selection = true;
    const std::string key = header_key(block->settings);
    const std::string* expected = nullptr;
    if (key.ends_with(bios_end)) expected = &config.boot_filename_bios;
    if (key.ends_with(uefi_end)) expected = &config.boot_filename_uefi;
    if (expected == nullptr) continue;
    for (const auto& component : block->get_components()) {
      auto* parameter = component_as<DHCPDConfParameter>(component.get());
      if (parameter == nullptr || parameter->key != "filename") continue;
      if (parameter->value != kelm::types::Value(*expected)) {
        parameter->value = *expected;
        changed = true;
      }
    }
  }
  if (!has_selection) {
    add_parameter(add_block(group, kBiosSelection), "filename", config.boot_filename_bios);
    add_parameter(add_block(group, kUefiSelection), "filename", config.boot_filename_uefi);
    changed = true;
  }
  return changed;
}

}  // namespace

void setup_dhcpd(DhcpdControl& control, const std::string& admin_group, const PrimaryInterface& primary_interface) {
  setup_logger().info("Setup DHCPD");
  const auto config = control.config();
  if (!config->enabled) return;
  const utils::NamedIPInterface primary = primary_interface();
  const std::string address = primary.ip.text();
  DHCPDConfFile file(config->dhcpd_config_file);
  bool changed = false;
  {
    auto hold = control.lock().hold("config_update");
    file.parse();
    DHCPDConfGlobalBlock& global = file.get_global_block();
    const kelm::types::Map own = global.get_parameters_hash();
    const kelm::types::Value* host_decl_names = own.find("use-host-decl-names");
    if (host_decl_names == nullptr || host_decl_names->is_null() ||
        (host_decl_names->is_bool() && !host_decl_names->as_bool()) ||
        (host_decl_names->is_string() && host_decl_names->as_string().empty())) {
      setup_logger().notice("Enabling use-host-decl-names");
      add_parameter(global, "use-host-decl-names", true);
      changed = true;
    }
    if (global.get_blocks("subnet", true).empty()) {
      setup_logger().notice("No subnets found, adding subnet");
      add_block(global, fmt::format("subnet {} netmask {}", primary.network.address.text(),
                                    ipv4_netmask(primary.network.prefix_length)));
      changed = true;
    }
    for (DHCPDConfBlock* subnet : global.get_blocks("subnet", true)) {
      setup_logger().info("Found subnet {}/{}", subnet->settings[1], subnet->settings[3]);
      if (subnet->get_blocks("group").empty()) {
        setup_logger().notice("No groups found, adding group");
        add_block(*subnet, "group");
        changed = true;
      }
      for (DHCPDConfBlock* group : subnet->get_blocks("group")) {
        changed = configure_group(*group, *config, address) || changed;
      }
    }
    if (changed) {
      setup_logger().info("Writing DHCPD config file '{}'", file.file_path());
      file.generate();
    }
  }
  const auto gid = kelm::system::find_group_id(admin_group);
  if (!gid) throw kelm::exceptions::BackendIOError(fmt::format("Group '{}' not found", admin_group));
  if (::chown(file.file_path().c_str(), static_cast<uid_t>(-1), *gid) != 0 ||
      ::chmod(file.file_path().c_str(), 0664) != 0) {
    throw kelm::exceptions::BackendIOError(
        fmt::format("[Errno {}] {}: '{}'", errno, std::strerror(errno), file.file_path()));
  }
  if (!changed) return;
  if (config->reload_config_command.empty()) {
    setup_logger().info("DHCPD config changed, but no reload command configured");
    return;
  }
  setup_logger().info("Restarting DHCPD");
  try {
    kelm::system::execute(config->reload_config_command);
  } catch (const std::exception& error) {
    setup_logger().warning("Failed to restart DHCPD: {}", error.what());
  }
}

}  // namespace vozarerid::dhcpd
