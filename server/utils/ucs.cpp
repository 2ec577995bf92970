/*
 * Asks the `ucr` command for host facts and keeps each answer in one process-wide cache behind a
 * mutex. The root DN and the server role share a single lookup function, which differs only in the
 * cache slot, the registry key and the text logged on failure. Choosing the administrator builds
 * on both: the role decides whether one is needed, and the root DN completes the user's DN.
 */
#include "server/utils/ucs.hpp"


#include <mutex>

#include <fmt/format.h>

#include "common/logging/console_handler.hpp"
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

// The lock is released while the command runs, so a slow `ucr` does not block readers of the other
// slot. Two threads that both find the slot empty each run the command, and the later one
// overwrites the slot. A failure stores nothing, so the next call asks again.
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
    // A time-out passes on without the error line that other failures get.
    throw;
  } catch (const std::exception& error) {
    ucs_log().error("{}: {}", failure, error.what());
    throw;
  }
  std::lock_guard lock(cache.mutex);
  cache.*slot = value;
  return value;
}

// With user "Administrator" and root DN "dc=example,dc=org" this gives
// "uid=Administrator,cn=users,dc=example,dc=org".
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
    kelm::logging::Console console;
    console.print("To configure samba we need an UCS Administrator:");
    const std::string user = console.prompt("Enter UCS admin username", "Administrator");
    const std::string password = console.prompt("Enter UCS admin password", "", true);
    kelm::logging::secret_filter().add_secrets({password});
    // Built before the options are set: it may run `ucr` and throw, and then the options stay as
    // they were.
    std::string dn = admin_dn(user);
    options.set("admin_user", kelm::types::Value(user));
    options.set("admin_password", kelm::types::Value(password));
    return {std::move(dn), password};
  }
  std::string dn = admin_dn(admin_user.as_string());
  ucs_log().info("Using UCS Administrator {}", dn);
  const kelm::types::Value password = options.get("admin_password");
  // An administrator without a password in the options still yields the DN, with no password
  // beside it.
  return {std::move(dn), password.is_string() ? std::optional<std::string>(password.as_string()) : std::nullopt};
}

}  // namespace vozarerid::utils
