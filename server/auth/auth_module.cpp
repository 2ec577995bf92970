#include "server/auth/auth_module.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "common/config/kelm_config.hpp"
#include "common/logging/logger.hpp"
#include "server/config/config.hpp"

namespace vozarerid::auth {
namespace {

struct ModuleState {
  std::mutex mutex;
  AuthModuleFactory ldap;
  AuthModuleFactory pam;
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
