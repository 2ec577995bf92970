#include "server/utils/ucs.hpp"

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <mutex>

#include <fmt/format.h>

#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/system/errors.hpp"
#include "common/system/execute.hpp"
#include "common/system/text_file.hpp"
#include "common/utils/text.hpp"
#include "server/config/config.hpp"

namespace vozarerid::utils {

namespace {

kelm::logging::KELMLogger& ucs_log() { return kelm::logging::get_logger("vozarerid.ucs"); }

constexpr kelm::system::Seconds kUcrTimeout{10};

struct UcsCache {
  std::mutex mutex;
  std::optional<std::string> root_dn;
  std::optional<std::string> server_role;
};

UcsCache& ucs_cache() {
  static UcsCache cache;
  return cache;
}

std::string ucr_get(std::optional<std::string> UcsCache::*slot, const char* key, const char* failure) {
  UcsCache& cache = ucs_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.*slot) return *(cache.*slot);
  }
  std::string value;
  try {
    value = std::string(kelm::utils::trim(kelm::system::execute({"ucr", "get", key}, {}, kUcrTimeout).standard_output));
  } catch (const kelm::system::CommandTimeoutError&) {
    throw;
  } catch (const std::exception& error) {
    ucs_log().error("{}: {}", failure, error.what());
    throw;
  }
  std::lock_guard lock(cache.mutex);
  cache.*slot = value;
  return value;
}

std::string prompt(const std::string& question, const std::string& default_value, bool hidden) {
  std::cout << question;
  if (!default_value.empty()) std::cout << " [" << default_value << "]";
  std::cout << ": " << std::flush;
  termios saved{};
  const bool terminal = hidden && isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &silent);
  }
  std::string answer;
  std::getline(std::cin, answer);
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::cout << "\n";
  }
  return answer.empty() ? default_value : answer;
}

std::string admin_dn(const std::string& user) { return fmt::format("uid={},cn=users,{}", user, get_root_dn()); }

}  // namespace

std::string get_root_dn() { return ucr_get(&UcsCache::root_dn, "ldap/base", "Failed to get root dn"); }

std::string get_server_role() { return ucr_get(&UcsCache::server_role, "server/role", "Failed to get server role"); }

void clear_ucs_cache() {
  UcsCache& cache = ucs_cache();
  std::lock_guard lock(cache.mutex);
  cache.root_dn.reset();
  cache.server_role.reset();
}

bool is_primary_domain_controller(const std::string& role) {
  return role == "domaincontroller_prim" || role == "domaincontroller_master";
}

std::pair<std::optional<std::string>, std::optional<std::string>> get_ucs_admin_user(config::Config& options,
                                                                                     bool interactive) {
  if (is_primary_domain_controller(get_server_role())) return {std::nullopt, std::nullopt};
  const kelm::types::Value admin_user = options.get("admin_user");
  const bool given = admin_user.is_string() && !admin_user.as_string().empty();
  if (!given && !interactive) {
    ucs_log().notice("Not running on primary domain controller and no UCS Administrator given.");
    return {std::nullopt, std::nullopt};
  }
  if (!given) {
    std::cout << "To configure samba we need an UCS Administrator:\n";
    const std::string user = prompt("Enter UCS admin username", "Administrator", false);
    const std::string password = prompt("Enter UCS admin password", "", true);
    kelm::logging::secret_filter().add_secrets({password});
    std::string dn = admin_dn(user);
    options.set("admin_user", kelm::types::Value(user));
    options.set("admin_password", kelm::types::Value(password));
    return {std::move(dn), password};
  }
  std::string dn = admin_dn(admin_user.as_string());
  ucs_log().info("Using UCS Administrator {}", dn);
  const kelm::types::Value password = options.get("admin_password");
  return {std::move(dn), password.is_string() ? std::optional<std::string>(password.as_string()) : std::nullopt};
}

}  // namespace vozarerid::utils
