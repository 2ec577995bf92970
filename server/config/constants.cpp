/*
 * These functions work out the host-dependent values of the configuration: the boot directory, a
 * template path built on it, and the host's name. The paths are probed again on each call, while
 * the name is looked up once and kept.
 */
#include "server/config/constants.hpp"

#include <filesystem>
#include <system_error>

#include <unistd.h>

#include "common/logging/logger.hpp"
#include "common/system/errors.hpp"
#include "common/system/hostnames.hpp"
#include "common/utils/fixed_paths.hpp"

namespace vozarerid::config {

namespace {

// The error_code overload makes a failed check count as "no directory" instead of throwing.
bool is_directory_below_root(std::string_view path) {
  std::error_code ec;
  return std::filesystem::is_directory(kelm::utils::fixed_path(path), ec);
}

}  // namespace

std::string BOOT_DIR() {
  if (!is_directory_below_root("/tftpboot") && is_directory_below_root("/var/lib/tftpboot")) return "/var/lib/tftpboot";
  return "/tftpboot";
}

std::string DEFAULT_PRODUCT_GRUB_CFG_TEMPLATE() { return BOOT_DIR() + "/kelm/kelm-linux-bootimage/grub.cfg"; }

const std::string& FQDN() {
  static const std::string fqdn = [] {
    try {
      return kelm::system::get_fqdn();
    } catch (const kelm::system::SystemError& error) {
      kelm::logging::logger().debug("{}, using the host name", error.what());
      char name[256] = {};
      // One byte is held back because gethostname need not terminate a truncated name.
      if (::gethostname(name, sizeof(name) - 1) != 0) return std::string("localhost");
      return std::string(name);
    }
  }();
  return fqdn;
}

}  // namespace vozarerid::config
