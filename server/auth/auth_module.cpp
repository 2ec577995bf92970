#include "server/auth/auth_module.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "common/config/kelm_config.hpp"
#include "common/logging/logger.hpp"
#include "server/auth/ldap_authentication.hpp"
#include "server/auth/pam_authentication.hpp"
#include "server/config/config.hpp"

namespace vozarerid::auth {
namespace {

std::string text_setting(const kelm::types::Value& value) { return value.is_string() ? value.as_string() : std::string(); }

// From the global configuration's "ldap_auth" table.
std::shared_ptr<const AuthModule> ldap_from_config() {
  auto& config = kelm::config::kelm_config();
  const auto group_filter = text_setting(config.get("ldap_auth", "group_filter"));
  const auto member_of_rdn = config.get("ldap_auth", "use_member_of_rdn");
  return std::make_shared<LDAPAuthentication>(
      text_setting(config.get("ldap_auth", "ldap_url")), text_setting(config.get("ldap_auth", "bind_user")),
      group_filter.empty() ? std::nullopt : std::optional<std::string>(group_filter),
      member_of_rdn.is_bool() && member_of_rdn.as_bool());
}

struct ModuleState {
  std::mutex mutex;
  AuthModuleFactory ldap = ldap_from_config;
  AuthModuleFactory pam = [] { return std::make_shared<PAMAuthentication>(); };
  std::optional<std::shared_ptr<const AuthModule>> chosen;
};

ModuleState& state() {
  static ModuleState instance;
  return instance;
}

bool disabled(const std::vector<std::string>& methods, std::string_view method) {
  return std::find(methods.begin(), methods.end(), method) != methods.end();
}

std::shared_ptr<const AuthModule> choose(const AuthModuleFactory& ldap, const AuthModuleFactory& pam) {
  const auto methods = config::config().get_string_list("disabled_auth_methods");
  if (!disabled(methods, "ldap")) {
    try {
      const kelm::types::Value url = kelm::config::kelm_config().get("ldap_auth", "ldap_url");
      if (url.is_string() && !url.as_string().empty() && ldap) {
        if (auto module = ldap()) return module;
      }
    } catch (const std::exception& error) {
      kelm::logging::get_logger("vozarerid.auth").debug("LDAP authentication module not loaded: {}", error.what());
    }
  }
  if (!disabled(methods, "pam") && pam) return pam();
  return nullptr;
}

}  // namespace

bool auth_method_disabled(std::string_view method) {
  return disabled(config::config().get_string_list("disabled_auth_methods"), method);
}

void set_ldap_module_factory(AuthModuleFactory factory) {
  std::lock_guard lock(state().mutex);
  state().ldap = std::move(factory);
  state().chosen.reset();
}

void set_pam_module_factory(AuthModuleFactory factory) {
  std::lock_guard lock(state().mutex);
  state().pam = std::move(factory);
  state().chosen.reset();
}

std::shared_ptr<const AuthModule> load_auth_module() {
  std::lock_guard lock(state().mutex);
  if (!state().chosen) state().chosen = choose(state().ldap, state().pam);
  return *state().chosen;
}

void clear_auth_module_cache() {
  std::lock_guard lock(state().mutex);
  state().chosen.reset();
}

std::unique_ptr<AuthModule> get_auth_module() {
  const auto module = load_auth_module();
  return module ? module->get_instance() : nullptr;
}

}  // namespace vozarerid::auth
